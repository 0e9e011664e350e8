#!/usr/bin/env bash
# Address space in proportion to use: runs `dupehunt TREE /D=LIST /J=REPORT`
# under `ulimit -v` (1,000,000 KiB by default) over a tree of 300,000 files
# in 30 directories, one size set of 294,000 one-byte files (four contents,
# so four groups) and 6,000 files of other sizes, with 16 readers (the most
# threads a run starts on a large machine: every thread is given the chance
# to reserve its own allocator arena). Checks exit code 0, `Total: 300000
# file(s)`, a list of 299,396 names and a JSON report. Before the C library's
# arenas were bounded (M_ARENA_MAX, set by the platform layer) the same run
# needed more than 600,000 KiB on a 2-processor machine and ended with exit
# code 110 at 1,000,000 KiB on larger ones (a 64 MiB reservation an arena,
# 8 arenas a processor).
#
#   bench/address_space.sh [DUPEHUNT [TREE]]
#
#   DUPEHUNT  the program (default: build/dupehunt)
#   TREE      a tree made earlier by this script (default: a fresh one under
#             ${TMPDIR:-/tmp}, removed afterwards; making it takes about 40 s
#             on ext4, the run as long again when the tree is cold)
#   LIMIT     the address space in KiB (default 1000000)
#
# Not part of CI: too slow for a test.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../build/dupehunt}
tree=${2:-}
limit=${LIMIT:-1000000}

[ -x "$program" ] || { echo "address_space.sh: no program at $program" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/address_space.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if [ -z "$tree" ]; then
  tree=$scratch/tree
  echo "== making 300000 files under $tree"
  python3 "$here/make_one_set.py" "$tree"
fi

echo "== dupehunt under ulimit -v $limit"
set +e
(
  ulimit -v "$limit"
  DUPEHUNT_READERS=16 "$program" "$tree" "/D=$scratch/list.txt" "/J=$scratch/report.json" \
    </dev/null >"$scratch/out" 2>"$scratch/err"
)
code=$?
set -e
tr -d '\r' <"$scratch/err" | grep -E '^(Total|Listed|Fatal)' || true
cat "$scratch/out"
names=$(grep -c . "$scratch/list.txt" 2>/dev/null || echo 0)
echo "exit code $code, $names names listed"
[ "$code" -eq 0 ] && grep -q 'Total: 300000 file(s)' "$scratch/err" && [ "$names" -eq 299396 ] &&
  [ -s "$scratch/report.json" ] || { echo "address_space.sh: FAILED" >&2; exit 1; }
echo "address_space.sh: passed"
