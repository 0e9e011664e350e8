#!/usr/bin/env bash
# Paired benchmark of dupehunt against jdupes, fdupes and rdfind, and against
# the floor: the least work an exact finder must do on a tree (floor.c of the
# shared folder beside the clone, built here as bench/floor).
#
#   bench/run.sh [DUPEHUNT]
#
# For every shape, the tools run in turn, round by round (dupehunt, jdupes,
# fdupes, rdfind, then the other way round in the next round), so that every
# dupehunt run has a jdupes run next to it under the same load. Each run is
# the whole process under bench/timed.c (GNU time's figures, its wall time to
# the millisecond): wall time, user + system CPU and peak resident memory.
# The report gives the median of the rounds, the ratio of
# dupehunt's median wall time to jdupes's, and checks that every tool
# reported the same groups.
#
#   warm  one untimed round first fills the page cache, then RUNS rounds
#   cold  the page cache is dropped (sync; echo 3 >/proc/sys/vm/drop_caches)
#         before every run of every tool; needs root and a writable
#         /proc/sys, else the cold runs are skipped with the reason printed
#
# Settings (environment):
#   DUPEHUNT     the program (default: build/dupehunt); also the argument
#   SHAPES       shapes run warm (default "distinct mixed bigfiles tiny200
#                headtail250 headtail500 headtail1000 headtail2000"); any
#                corpus of make_corpus.py
#   COLD_SHAPES  shapes run cold (default "mixed bigfiles"; "" for none)
#   RUNS         timed rounds per shape and mode (default 3)
#   READERS      reader counts to run dupehunt at, e.g. "auto 1 2 8": each
#                becomes a tool of its own, dupehunt@N, run with
#                DUPEHUNT_READERS=N ("auto" leaves it unset). Default "auto",
#                shown as plain dupehunt.
#   PEERS        the other tools (default "jdupes fdupes rdfind"; duff and
#                rmlint also work); jdupes must be among them
#   FLOOR_THREADS  the floor's reader threads, each a tool of its own,
#                floor@N (default "2 16"; "" for no floor). It reports no
#                groups, so its runs are not checked.
#   FLOOR_SRC    the floor's source (default ../shared/floor/floor.c beside
#                the clone); built with cc -O2 -pthread into bench/floor
#   CAP          seconds after which a run is stopped (default 300; 0 for
#                none). A stopped run counts as CAP seconds, is marked with
#                ">" and a note, and its groups are not checked.
#   SCALE        corpus size factor (default 1; 0.1 for a quick run)
#   BENCH_DIR    where the corpora are made and kept between runs (default
#                ${TMPDIR:-/tmp}/dupehunt-bench-SCALE)
#   RESULTS      where the raw times and the report go (default
#                BENCH_DIR/results-DATE-TIME)
#
# Every tool only reports (nothing is deleted or linked), follows no symbolic
# link and passes over empty files. Every tool runs without a terminal, as
# from cron (setsid, before the clock starts), so dupehunt's console output
# costs nothing; every tool writes its report to a file. Installs the peers with apt-get when missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-${DUPEHUNT:-$here/../build/dupehunt}}")
scale=${SCALE:-1}
shapes=${SHAPES-distinct mixed bigfiles tiny200 headtail250 headtail500 headtail1000 headtail2000}
cold_shapes=${COLD_SHAPES-mixed bigfiles}
runs=${RUNS:-3}
readers=${READERS:-auto}
peers=${PEERS:-jdupes fdupes rdfind}
floor_threads=${FLOOR_THREADS-2 16}
floor_src=${FLOOR_SRC:-$here/../../shared/floor/floor.c}
floor=$here/floor
cap=${CAP:-300}
base=${BENCH_DIR:-${TMPDIR:-/tmp}/dupehunt-bench-$scale}
results=${RESULTS:-$base/results-$(date +%Y%m%d-%H%M%S)}

if [ ! -x "$program" ]; then
  echo "run.sh: no program at $program (build it first, or name it)" >&2
  exit 1
fi
case " $peers " in *" jdupes "*) ;; *) echo "run.sh: PEERS must include jdupes" >&2; exit 1 ;; esac

missing=()
for p in $peers; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -n "$floor_threads" ]; then
  if [ ! -r "$floor_src" ]; then
    echo "run.sh: no floor source at $floor_src (set FLOOR_SRC, or FLOOR_THREADS= for none)" >&2
    exit 1
  fi
  if [ ! -x "$floor" ] || [ "$floor_src" -nt "$floor" ]; then
    cc -O2 -pthread "$floor_src" -o "$floor"
  fi
fi
timed=$here/timed
if [ ! -x "$timed" ] || [ "$here/timed.c" -nt "$timed" ]; then
  cc -O2 "$here/timed.c" -o "$timed"
fi

# The tools of a round: one dupehunt per reader count, then the peers and
# the floor.
tools=()
if [ "$readers" = auto ]; then
  tools+=(dupehunt)
else
  for r in $readers; do tools+=("dupehunt@$r"); done
fi
for p in $peers; do tools+=("$p"); done
for n in $floor_threads; do tools+=("floor@$n"); done

mkdir -p "$base" "$results"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
raw=$results/times.tsv
printf 'shape\tmode\ttool\tround\twall_s\tuser_s\tsys_s\tpeak_kib\tstatus\tload1\n' >"$raw"

# Can the page cache be dropped? Says why not on standard error.
can_drop() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root (uid $(id -u))"
    return 1
  fi
  local err
  if ! err=$( (sync && echo 3 >/proc/sys/vm/drop_caches) 2>&1); then
    echo "writing /proc/sys/vm/drop_caches refused: ${err:-error}"
    return 1
  fi
}

cold_reason=""
if [ -n "$cold_shapes" ] && ! cold_reason=$(can_drop); then
  echo "NOTE: cold runs skipped: $cold_reason" | tee -a "$results/notes.txt"
  cold_shapes=""
fi

all_shapes=$(printf '%s\n' $shapes $cold_shapes | awk '!seen[$0]++' | tr '\n' ' ')
SCALE=$scale "$here/make_corpus.py" "$base" $all_shapes

# The command of tool on tree, its report going to $work/out.
command_of() {
  local tool=$1 tree=$2 out=$work/out
  case $tool in
    dupehunt | dupehunt@*) echo "$program $tree /L=$out" ;;
    fdupes) echo "fdupes -r -n -q -o name $tree >$out" ;;
    jdupes) echo "jdupes -r -q $tree >$out" ;;
    rdfind) echo "rdfind -ignoreempty true -followsymlinks false -makehardlinks false -makesymlinks false -deleteduplicates false -outputname $out $tree >/dev/null" ;;
    duff) echo "duff -r -a -P -z $tree >$out" ;;
    rmlint) echo "rmlint -T df --no-followlinks -o fdupes:$out $tree >/dev/null" ;;
    floor@*) echo "$floor $tree ${tool#floor@} >$out" ;;
  esac
}

load1() { cut -d' ' -f1 /proc/loadavg; }

# One run of tool on shape; appends a line to the raw times and keeps the
# canonical groups of the run in $work/groups.SHAPE.MODE.TOOL.
run_one() {
  local shape=$1 mode=$2 tool=$3 round=$4 cmd limit="" status=ok
  cmd=$(command_of "$tool" "$base/$shape")
  [ "$cap" = 0 ] || limit="timeout $cap"
  rm -f "$work/out" "$work/t"
  if [ "$mode" = cold ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
  local l=$(load1)
  # Every tool without a terminal, as from cron, its environment set in the
  # shell: what is timed is the tool alone, under timeout. timed runs inside
  # the shell, so its peak is that of the tool, not of bash.
  local environment="unset DUPEHUNT_READERS;"
  case $tool in
    dupehunt | dupehunt@auto) environment+=" export TEMP=$work/tmp;" ;;
    dupehunt@*) environment+=" export TEMP=$work/tmp DUPEHUNT_READERS=${tool#dupehunt@};" ;;
  esac
  (cd "$work" && setsid -w bash -c "$environment exec $timed $work/t $limit $cmd") 2>/dev/null || true
  local w u s m x
  read -r w u s m x < <(tail -n 1 "$work/t")
  if [ "$x" = 124 ] && [ -n "$limit" ]; then
    status=capped
    echo "NOTE: $tool on $shape ($mode, round $round) stopped after $cap s (CAP)" | tee -a "$results/notes.txt" >&2
  elif [ "$x" != 0 ]; then
    status=exit$x
    echo "NOTE: $tool on $shape ($mode, round $round) exited with $x" | tee -a "$results/notes.txt" >&2
  fi
  if [ "$round" != warmup ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$shape" "$mode" "$tool" "$round" "$w" "$u" "$s" "$m" "$status" "$l" >>"$raw"
  fi
  local g=$work/groups.$shape.$mode.$tool
  if [ "$status" = ok ] && [ "${tool%@*}" != floor ]; then
    local kind=${tool%@*}
    "$here/groups.py" "$kind" "$work/out" >"$g.new"
    if [ -f "$g" ] && ! cmp -s "$g" "$g.new"; then
      echo "WARNING: $tool on $shape ($mode) reported other groups in round $round" | tee -a "$results/notes.txt" >&2
    fi
    mv "$g.new" "$g"
  fi
}

# RUNS rounds of every tool on shape, alternating the order.
rounds() {
  local shape=$1 mode=$2 r order t
  echo "== $shape $mode: load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  if [ "$mode" = warm ]; then
    for t in "${tools[@]}"; do run_one "$shape" "$mode" "$t" warmup; done
  fi
  for ((r = 1; r <= runs; r++)); do
    if ((r % 2)); then order=("${tools[@]}"); else order=($(printf '%s\n' "${tools[@]}" | tac)); fi
    for t in "${order[@]}"; do run_one "$shape" "$mode" "$t" "$r"; done
  done
  # Every tool against the first one that finished.
  local reference="" t g
  for t in "${tools[@]}"; do
    [ "${t%@*}" != floor ] || continue
    g=$work/groups.$shape.$mode.$t
    [ -f "$g" ] || { echo -e "$shape\t$mode\t$t\t-\tnot checked (no finished run)" >>"$results/groups.tsv"; continue; }
    if [ -z "$reference" ]; then
      reference=$g
      echo -e "$shape\t$mode\t$t\t$(wc -l <"$g")\tsame" >>"$results/groups.tsv"
    elif cmp -s "$reference" "$g"; then
      echo -e "$shape\t$mode\t$t\t$(wc -l <"$g")\tsame" >>"$results/groups.tsv"
    else
      echo -e "$shape\t$mode\t$t\t$(wc -l <"$g")\tDIFFERENT" >>"$results/groups.tsv"
    fi
  done
}

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, $(uname -sr)"
  echo "dupehunt: $program"
  for p in $peers; do echo "$p: $(dpkg-query -W -f='${Version}' "$p")"; done
  if [ -n "$floor_threads" ]; then
    floor_sum=$(sha256sum "$floor_src" | cut -c1-12)
    echo "floor: $floor_src (sha256 $floor_sum...), threads $floor_threads"
  fi
  echo "SCALE=$scale RUNS=$runs READERS=\"$readers\" CAP=$cap"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$results/about.txt"
: >"$results/groups.tsv"

for shape in $shapes; do rounds "$shape" warm; done
for shape in $cold_shapes; do rounds "$shape" cold; done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/about.txt"

"$here/report.py" "$results" | tee "$results/report.md"
echo "(raw times, groups and notes: $results)"
