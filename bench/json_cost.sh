#!/usr/bin/env bash
# The cost of the JSON report (/J=): one build on one tree, run with and
# without /J= in pairs, warm, and the median of the ratios.
#
#   bench/json_cost.sh [DUPEHUNT]
#
# Each round runs both commands once under hyperfine, the one with /J= first
# in odd rounds and second in even ones, so that each pair meets the same
# load; one untimed round first fills the page cache. Both runs write the
# log (/L=), as a run from cron would; the run with /J= writes the report
# too. dupehunt runs without a terminal (setsid, standard input from
# /dev/null), so its console costs nothing. The report gives, for wall time
# and for user + system CPU time, the median of each command and the median
# of the rounds' ratios (with /J= over without) with their quartiles, and the
# load average seen before each round. The logs of the two runs of a round must be the same,
# byte for byte.
#
# Settings (environment):
#   DUPEHUNT   the program (default: build/dupehunt); also the argument
#   SHAPE      the corpus of make_corpus.py (default mixed: about 100,000
#              files at SCALE=1)
#   SCALE      corpus size factor (default 1)
#   RUNS       timed rounds (default 10)
#   BENCH_DIR  where the corpus is made and kept between runs (default
#              ${TMPDIR:-/tmp}/dupehunt-bench-SCALE, as bench/run.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-${DUPEHUNT:-$here/../build/dupehunt}}")
shape=${SHAPE:-mixed}
scale=${SCALE:-1}
runs=${RUNS:-10}
base=${BENCH_DIR:-${TMPDIR:-/tmp}/dupehunt-bench-$scale}

if [ ! -x "$program" ]; then
  echo "json_cost.sh: no program at $program (build it first, or name it)" >&2
  exit 1
fi
for tool in hyperfine python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "json_cost.sh: $tool is missing (Debian package $tool)" >&2
    exit 1
  fi
done

mkdir -p "$base"
SCALE=$scale "$here/make_corpus.py" "$base" "$shape"
tree=$base/$shape

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
run="env TEMP=$work/tmp setsid -w $program $tree"
declare -A command=([plain]="$run /L=$work/plain.log </dev/null"
  [json]="$run /L=$work/json.log /J=$work/report.json </dev/null")
declare -A clean=([plain]="rm -f $work/plain.log" [json]="rm -f $work/json.log $work/report.json")

# One round: both commands once, in the order given; the times in
# $work/round.json.
round() {
  hyperfine --style none --runs 1 --export-json "$work/round.json" \
    --prepare "${clean[$1]}" --prepare "${clean[$2]}" \
    --command-name "$1" "${command[$1]}" --command-name "$2" "${command[$2]}" >/dev/null
  if ! cmp -s "$work/plain.log" "$work/json.log"; then
    echo "json_cost.sh: the logs with and without /J= differ" >&2
    exit 1
  fi
}

echo "== $shape at SCALE=$scale ($(find "$tree" -type f | wc -l) files), $runs rounds, $program" >&2
round plain json
report_bytes=$(stat -c %s "$work/report.json")
log_bytes=$(stat -c %s "$work/json.log")
: >"$work/times.tsv"
for ((r = 1; r <= runs; r++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ((r % 2)); then round json plain; else round plain json; fi
  python3 - "$work/round.json" "$r" "$load" >>"$work/times.tsv" <<'EOF'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
p, j = times["plain"], times["json"]
print(sys.argv[2], sys.argv[3], p["times"][0], p["user"] + p["system"],
      j["times"][0], j["user"] + j["system"], sep="\t")
EOF
  echo "round $r: load $load, $(tail -n 1 "$work/times.tsv" | cut -f3-)" >&2
done

python3 - "$work/times.tsv" "$report_bytes" "$log_bytes" <<'EOF'
import statistics, sys
rows = [line.split("\t") for line in open(sys.argv[1]).read().splitlines()]
load = [float(r[1]) for r in rows]
col = lambda k: [float(r[k]) for r in rows]
print("rounds %d, load average (1 min) before a round: %.2f to %.2f (median %.2f)"
      % (len(rows), min(load), max(load), statistics.median(load)))
print("report %s bytes, log %s bytes" % (sys.argv[2], sys.argv[3]))
print("%-8s %12s %12s %13s %20s" % ("", "without /J=", "with /J=", "median ratio",
                                    "ratios' quartiles"))
for name, a, b in (("wall s", 2, 4), ("CPU s", 3, 5)):
    ratios = [y / x for x, y in zip(col(a), col(b))]
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    print("%-8s %12.3f %12.3f %13.4f %9.4f to %.4f" % (
        name, statistics.median(col(a)), statistics.median(col(b)), statistics.median(ratios),
        q[0], q[2]))
EOF
