#!/usr/bin/env bash
# What the outputs cost: the peak memory and wall time of a run with each
# output on, for two builds of dupehunt in pairs (BEFORE, AFTER), on two
# trees:
#   one_set  300,000 files in 30 directories, one size set of 294,000
#            one-byte files (four contents: four groups of 73,500) and 6,000
#            files of other sizes (bench/make_one_set.py, as address_space.sh);
#   half     COUNT files of 8 to 200 bytes, the last half copies of the first
#            (groups of two; bench/make_many.c).
# Each tree is run plain, with /D=, /J=, /D= and /J=, and (one_set only: the
# reclaim links the copies, so the tree is made again for each run; it may
# end with exit code 6) /R=link, under bench/timed.c: wall time and peak resident memory. Each
# pair runs BEFORE then AFTER in odd rounds and the other way in even ones,
# warm (one untimed plain run of each build first). Every run must end with
# exit code 0, and the two builds' logs, delete lists and console lines must
# be the same, byte for byte. The report gives each run's figures, the
# ratios AFTER/BEFORE, each run's memory against the plain run's budget
# (64 MiB + 24 bytes a file) and the time of /D= over the plain run's.
#
#   bench/outputs.sh BEFORE AFTER
#
# Settings (environment):
#   COUNT      files of the half tree (default 1000000)
#   ROUNDS     timed rounds (default 2)
#   BENCH_DIR  where the trees are made and kept (default
#              ${TMPDIR:-/tmp}/dupehunt-outputs); the reclaim's trees are
#              removed after each run
#
# Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
before=$(realpath "${1:?usage: outputs.sh BEFORE AFTER}")
after=$(realpath "${2:?usage: outputs.sh BEFORE AFTER}")
count=${COUNT:-1000000}
rounds=${ROUNDS:-2}
base=${BENCH_DIR:-${TMPDIR:-/tmp}/dupehunt-outputs}

for program in "$before" "$after"; do
  [ -x "$program" ] || { echo "outputs.sh: no program at $program" >&2; exit 1; }
done
mkdir -p "$base"
scratch=$(mktemp -d "$base/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cc -O2 "$here/timed.c" -o "$scratch/timed"
cc -O2 "$here/make_many.c" -o "$scratch/make_many"

make_one_set() {
  python3 "$here/make_one_set.py" "$1"
}

[ -d "$base/one_set" ] || { echo "== making $base/one_set"; make_one_set "$base/one_set.new" &&
  mv "$base/one_set.new" "$base/one_set"; }
[ -d "$base/half-$count" ] || { echo "== making $base/half-$count";
  rm -rf "$base/half-$count.new"; "$scratch/make_many" "$base/half-$count.new" "$count" half &&
  mv "$base/half-$count.new" "$base/half-$count"; }

# run LABEL PROGRAM TREE MODE: one timed run; its figures appended to results.
run() {
  local label=$1 program=$2 tree=$3 mode=$4 out=$scratch/$1
  rm -f "$out".*
  local args=("$tree" "/L=$out.log")
  case $mode in
    plain) ;;
    D) args+=("/D=$out.list") ;;
    J) args+=("/J=$out.json") ;;
    DJ) args+=("/D=$out.list" "/J=$out.json") ;;
    R) args+=("/R=link") ;;
  esac
  setsid "$scratch/timed" "$out.time" "$program" "${args[@]}" </dev/null >"$out.out" 2>"$out.err"
  read -r wall user sys rss code <"$out.time"
  # The reclaim may leave copies (exit code 6): ext4 takes at most 65,000
  # links to a file, fewer than a group of one_set holds.
  [ "$code" -eq 0 ] || { [ "$mode" = R ] && [ "$code" -eq 6 ]; } ||
    { echo "outputs.sh: $label ended with $code" >&2; tail -5 "$out.err" >&2; exit 1; }
  echo "$label $wall $rss" >>"$scratch/results"
}

# same B A WHAT: the runs with outputs B and A wrote the same log, list and
# console lines (but the list's temporary name).
same() {
  cmp -s "$1.log" "$2.log" || { echo "outputs.sh: logs differ ($3)" >&2; exit 1; }
  if [ -e "$1.list" ] || [ -e "$2.list" ]; then
    cmp -s "$1.list" "$2.list" || { echo "outputs.sh: lists differ ($3)" >&2; exit 1; }
  fi
  diff <(tr -d '\r' <"$1.err" | sed "s|$1|X|g") <(tr -d '\r' <"$2.err" | sed "s|$2|X|g") \
    >/dev/null || { echo "outputs.sh: console lines differ ($3)" >&2; exit 1; }
}

: >"$scratch/results"
for tree in one_set "half-$count"; do
  files=$(find "$base/$tree" -type f | wc -l)
  echo "$tree files $files" >>"$scratch/results"
  run warm "$before" "$base/$tree" plain
  run warm "$after" "$base/$tree" plain
  for mode in plain D J DJ; do
    for ((r = 1; r <= rounds; r++)); do
      order="b a"; ((r % 2)) || order="a b"
      for who in $order; do
        program=$before; [ "$who" = a ] && program=$after
        run "$who" "$program" "$base/$tree" "$mode"
        sed -i "\$s/^$who /$who $tree $mode /" "$scratch/results"
      done
      same "$scratch/b" "$scratch/a" "$tree $mode"
    done
  done
done
# The reclaim, on a tree made again for each run.
for ((r = 1; r <= rounds; r++)); do
  for who in b a; do
    program=$before; [ "$who" = a ] && program=$after
    rm -rf "$base/reclaim"; make_one_set "$base/reclaim"
    run "$who" "$program" "$base/reclaim" R
    sed -i "\$s/^$who /$who one_set R /" "$scratch/results"
  done
  rm -rf "$base/reclaim"
done

python3 - "$scratch/results" <<'PY'
import statistics, sys
runs, files = {}, {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[1] == "files":
        files[f[0]] = int(f[2]); continue
    if f[0] == "warm":
        continue
    who, tree, mode, wall, rss = f[0], f[1], f[2], float(f[3]), int(f[4])
    runs.setdefault((tree, mode), {}).setdefault(who, []).append((wall, rss))
names = {"plain": "plain", "D": "/D=", "J": "/J=", "DJ": "/D= /J=", "R": "/R=link"}
print("| tree | run | before s | after s | after/before s | before MiB | after MiB | after/before MiB | budget MiB | after/plain s |")
print("|---|---|---|---|---|---|---|---|---|---|")
for (tree, mode), by in runs.items():
    n = files[tree]
    med = lambda who, k: statistics.median(x[k] for x in by[who])
    bw, aw = med("b", 0), med("a", 0)
    bm, am = med("b", 1) / 1024, med("a", 1) / 1024
    budget = 64 + 24 * n / 2**20
    plain = runs.get((tree, "plain"), {}).get("a")
    vs = aw / statistics.median(x[0] for x in plain) if plain else float("nan")
    print(f"| {tree} | {names[mode]} | {bw:.2f} | {aw:.2f} | {aw / bw:.2f} | {bm:.0f} | {am:.0f} | {am / bm:.2f} | {budget:.0f} | {vs:.2f} |")
PY
