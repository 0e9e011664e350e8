#!/usr/bin/env bash
# The reclaim's cost and gain: on a generated tree of groups of copies, on a
# fresh XFS made on a loop device, how long dupehunt takes with /R=clone and
# with /R=link beyond the same run without them (the search alone, warm
# cache both times), and how much space the file system got back.
#
#   bench/reclaim.sh [DUPEHUNT]
#
# Settings (environment):
#   GROUP_COUNT  groups of copies (default 200)
#   COPIES   files per group (default 4: one kept, three replaced)
#   SIZE     bytes per file (default 1048576)
#   RUNS     rounds per mode (default 3); the median is reported
#   JDUPES   path of jdupes (default: jdupes on PATH, if any): its -L (link)
#            and -B (dedupe) runs on a fresh tree are timed beside ours
#
# 100,000 files: GROUP_COUNT=25000 COPIES=4 SIZE=4096 RUNS=1 bench/reclaim.sh
#
# Needs root (losetup, mount) and xfsprogs; every copy is written by its own
# write, so that no copy shares blocks before the run (cp and cat would
# share them on XFS). The image lives under TMPDIR and is removed after.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-${DUPEHUNT:-$here/../build/dupehunt}}")
groups=${GROUP_COUNT:-200}
copies=${COPIES:-4}
size=${SIZE:-1048576}
runs=${RUNS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/dupehunt-reclaim-XXXXXX")
loop=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

need=$(( groups * copies * size / 1048576 * 2 + 400 ))
truncate -s "${need}M" "$work/image"
mkfs.xfs -q "$work/image"
loop=$(losetup -f --show "$work/image")
mkdir "$work/mnt"
mount "$loop" "$work/mnt"
tree=$work/mnt/tree

jdupes=${JDUPES:-$(command -v jdupes || true)}

make_tree() {
  rm -rf "$tree"
  python3 - "$tree" "$groups" "$copies" "$size" <<'PY'
import os, sys
tree, groups, copies, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for c in range(copies):
    os.makedirs(f"{tree}/c{c}", exist_ok=True)
for g in range(groups):
    one = os.urandom(size)
    for c in range(copies):
        with open(f"{tree}/c{c}/g{g}", "wb") as f:
            f.write(one)
PY
  sync -f "$work/mnt"
}

free_bytes() {
  sync -f "$work/mnt"
  stat -f -c '%f %S' "$work/mnt" | awk '{ print $1 * $2 }'
}

# Seconds of one run of the finder on the tree with the given options.
run_seconds() {
  local start end
  start=$(date +%s.%N)
  setsid "$program" "$tree" "$@" </dev/null >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# Seconds of one jdupes run over the tree with the given options.
jdupes_seconds() {
  local start end
  start=$(date +%s.%N)
  "$jdupes" -r -q "$@" "$tree" </dev/null >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Each round makes a fresh tree, runs the search alone (which changes
# nothing and leaves the files in the page cache), then the same run with
# the reclaim: the difference is the reclaim's time.
echo "tree: $groups groups of $copies copies of $size bytes on XFS ($need MiB image)"
printf '%-8s %12s %12s %16s %14s %16s\n' mode "search (s)" "reclaim (s)" "freed (bytes)" \
  "jdupes (s)" "jdupes freed"
for mode in clone link; do
  searches=()
  reclaims=()
  peers=()
  freed=0
  peerFreed=0
  for ((r = 0; r < runs; r++)); do
    make_tree
    search=$(run_seconds)
    before=$(free_bytes)
    whole=$(run_seconds "/R=$mode")
    after=$(free_bytes)
    searches+=("$search")
    reclaims+=("$(echo "$whole - $search" | bc)")
    freed=$((after - before))
    if [ -n "$jdupes" ]; then
      make_tree
      jdupes_seconds >/dev/null # the same warm cache as ours
      before=$(free_bytes)
      peers+=("$(jdupes_seconds "$([ "$mode" = link ] && echo -L || echo -B)")")
      after=$(free_bytes)
      peerFreed=$((after - before))
    else
      peers+=(0)
    fi
  done
  printf '%-8s %12.3f %12.3f %16d %14.3f %16d\n' "$mode" \
    "$(printf '%s\n' "${searches[@]}" | median)" "$(printf '%s\n' "${reclaims[@]}" | median)" \
    "$freed" "$(printf '%s\n' "${peers[@]}" | median)" "$peerFreed"
done
echo "waste: $(( groups * (copies - 1) * size )) bytes"
