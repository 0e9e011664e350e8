#!/usr/bin/env bash
# How a run grows with the number of files: trees of COUNTS files (default
# 1, 3 and 10 million), each once with empty files and once with small ones
# (8 to 200 bytes, a tenth of them copies of others), 100 files a directory
# under directories of 100 each. For every tree dupehunt runs once under GNU
# time (wall time, CPU time, peak memory: in MiB and in bytes a file), its
# temporary file's largest size is sampled while it runs, and it must end
# with exit code 0, a log whose summary counts the tree's files, and no
# temporary file left. jdupes
# runs beside it unless it takes longer than CAP seconds (stopped then, and
# shown as ">CAP").
#
#   bench/scale.sh [DUPEHUNT]
#
# Settings (environment):
#   COUNTS    numbers of files (default "1000000 3000000 10000000")
#   KINDS     "empty small" (default), or one of them
#   BENCH_DIR where the trees are made (default ${TMPDIR:-/tmp}/dupehunt-scale);
#             each tree is removed once measured unless KEEP=1; a tree being
#             made when the script is stopped is removed, KEEP or not (half a
#             tree would be taken for a whole one by the next run)
#   COLD      1: the page cache is dropped before each run of each tool (needs
#             root); default: the tree as it was left by its making
#   CAP       seconds after which jdupes is stopped (default 900; 0: not run)
#
# A tree of 10 million small files takes about 40 GB (a block a file) and
# 10 million inodes. Needs GNU time (package time) and jdupes, and builds the
# tree maker with cc; installs the first two with apt-get when missing. Not
# part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-${DUPEHUNT:-$here/../build/dupehunt}}")
counts=${COUNTS:-1000000 3000000 10000000}
kinds=${KINDS:-empty small}
base=${BENCH_DIR:-${TMPDIR:-/tmp}/dupehunt-scale}
cap=${CAP:-900}

[ -x "$program" ] || { echo "scale.sh: no program at $program" >&2; exit 1; }
missing=()
for p in time jdupes; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y "${missing[@]}" >/dev/null
fi

mkdir -p "$base"
scratch=$(mktemp -d "$base/run.XXXXXX")
current=""
# What runs now (the tree's maker or a tool), in a process group of its own:
# stopped with the script, before the tree it works on is removed.
child=""
stop_child() {
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    # The rest of its group (the program under GNU time) ends as well.
    while kill -0 -- "-$child" 2>/dev/null; do sleep 0.1; done
  fi
  child=""
}
trap 'stop_child; rm -rf "$scratch"; [ -z "$current" ] || rm -rf "$current"' EXIT
trap 'exit 130' INT TERM
drop_cache() {
  [ "${COLD:-0}" = 1 ] || return 0
  sync && echo 3 >/proc/sys/vm/drop_caches
}
if [ "${COLD:-0}" = 1 ] && [ ! -w /proc/sys/vm/drop_caches ]; then
  echo "scale.sh: COLD=1 needs to write /proc/sys/vm/drop_caches (root, a writable /proc/sys)" >&2
  exit 1
fi

# make_tree DIR COUNT KIND: COUNT files, 100 a directory, d<top>/d<leaf>/f<n>
# (make_many.c beside this script, built here as bench/make_many).
maker=$here/make_many
if [ ! -x "$maker" ] || [ "$here/make_many.c" -nt "$maker" ]; then
  cc -O2 -o "$maker" "$here/make_many.c"
fi
make_tree() {
  setsid -w "$maker" "$1" "$2" "$3" &
  child=$!
  wait "$child"
  child=""
}

printf '%-8s %-6s %10s %10s %12s %12s %14s %10s %10s %5s\n' files kind "wall s" "cpu s" "peak MiB" "B a file" "temp file MB" "jdupes s" "jdupes MiB" "load"
for count in $counts; do
  for kind in $kinds; do
    tree=$base/tree-$kind-$count
    if [ ! -d "$tree" ]; then
      echo "== making $tree" >&2
      current=$tree
      make_tree "$tree" "$count" "$kind"
    fi
    current=$tree
    [ "${KEEP:-0}" != 1 ] || current=""
    temp=$scratch/temp
    rm -rf "$temp" "$scratch/log" && mkdir -p "$temp"
    sync
    drop_cache
    load=$(cut -d' ' -f1 /proc/loadavg)
    # The temporary file's size, sampled twice a second while the run lasts.
    TEMP=$temp TMP=$temp setsid -w /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" \
      "$program" "$tree" "/L=$scratch/log" >"$scratch/out" 2>&1 </dev/null &
    child=$!
    largest=0
    while kill -0 "$child" 2>/dev/null; do
      for f in "$temp"/*; do
        [ -f "$f" ] || continue
        s=$(stat -c %s "$f" 2>/dev/null || echo 0)
        [ "$s" -gt "$largest" ] && largest=$s
      done
      sleep 0.5
    done
    set +e
    wait "$child"
    code=$?
    set -e
    child=""
    read -r wall user sys peak <"$scratch/time"
    status=ok
    [ "$code" -eq 0 ] || status="exit code $code"
    tr -d '\r' <"$scratch/log" | grep -q "^  Total files\.*${count}\$" || status="$status; total not $count"
    [ -z "$(ls -A "$temp")" ] || status="$status; temporary file left"
    jwall=-; jpeak=-
    if [ "$cap" != 0 ]; then
      drop_cache
      setsid -w /usr/bin/time -f '%e %M' -o "$scratch/jtime" timeout "$cap" jdupes -r -q "$tree" \
        >/dev/null 2>&1 </dev/null &
      child=$!
      set +e
      wait "$child"
      jcode=$?
      set -e
      child=""
      if [ "$jcode" -eq 124 ]; then
        jwall=">$cap"
      else
        read -r jwall jpeak <"$scratch/jtime"
        jpeak=$(awk -v k="$jpeak" 'BEGIN { printf "%.1f", k / 1024 }')
      fi
    fi
    awk -v n="$count" -v k="$kind" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" \
      -v t="$largest" -v jw="$jwall" -v jp="$jpeak" -v l="$load" -v st="$status" 'BEGIN {
        printf "%-8d %-6s %10.2f %10.2f %12.1f %12.1f %14.1f %10s %10s %5s  %s\n",
          n, k, w, u + s, p / 1024, p * 1024 / n, t / 1e6, jw, jp, l, st }'
    if [ "${KEEP:-0}" != 1 ]; then
      rm -rf "$tree"
      current=""
    fi
  done
done
