#!/usr/bin/env bash
# Checks that two builds write the same log, byte for byte, on each tree:
# each tree is run by both with 1 and 8 readers and with the number the
# program chooses (DUPEHUNT_READERS unset), and every log is compared (cmp)
# with the first build's log at the same setting and with the first build's
# log with 1 reader. A run must end with exit code 0.
#
#   bench/same_logs.sh BEFORE AFTER TREE...
#
# Not part of CI: the trees are the benchmark's (bench/make_corpus.py).
set -euo pipefail

before=$(realpath "${1:?usage: same_logs.sh BEFORE AFTER TREE...}")
after=$(realpath "${2:?usage: same_logs.sh BEFORE AFTER TREE...}")
shift 2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/same_logs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/temp"

status=0
for tree in "$@"; do
  name=$(basename "$tree")
  for readers in 1 8 auto; do
    for build in before after; do
      log=$scratch/$name-$build-$readers.log
      program=$before
      [ "$build" = after ] && program=$after
      if [ "$readers" = auto ]; then
        env -u DUPEHUNT_READERS TEMP="$scratch/temp" "$program" "$tree" "/L=$log" \
          >/dev/null 2>&1 </dev/null || { echo "FAIL $name $build auto: exit code $?"; status=1; }
      else
        DUPEHUNT_READERS=$readers TEMP="$scratch/temp" "$program" "$tree" "/L=$log" \
          >/dev/null 2>&1 </dev/null ||
          { echo "FAIL $name $build $readers: exit code $?"; status=1; }
      fi
    done
    if cmp -s "$scratch/$name-before-$readers.log" "$scratch/$name-after-$readers.log" &&
      cmp -s "$scratch/$name-before-1.log" "$scratch/$name-after-$readers.log"; then
      echo "same  $name readers=$readers ($(wc -c <"$scratch/$name-after-$readers.log") bytes," \
        "$(sha256sum <"$scratch/$name-after-$readers.log" | cut -c1-16))"
    else
      echo "DIFFERENT  $name readers=$readers"
      status=1
    fi
  done
done
exit $status
