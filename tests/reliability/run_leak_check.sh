#!/usr/bin/env bash
# run_leak_check.sh <valgrind> <suppressions> <expected records> <host> <library>
# Runs the host under memcheck. Fails on any memory error, on any leak that is
# not an identifier record, and when the number of suppressed records is not
# the number of names the host registered.
set -euo pipefail
valgrind="$1" supp="$2" expected="$3" host="$4" library="$5"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
"$valgrind" --tool=memcheck --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --keep-debuginfo=yes -v --num-callers=40 \
  --suppressions="$supp" --log-file="$log" "$host" "$library" || status=$?
cat "$log"
if [[ $status -ne 0 ]]; then
  echo "leak check: host or memcheck failed (exit $status)" >&2
  exit 1
fi
# The identifier records' own suppression, counted apart from the loader's.
blocks="$(sed -n 's/.*used_suppression:.* identifier-records-live-for-the-process .*suppressed: [0-9,]* bytes in \([0-9,]*\) blocks.*/\1/p' "$log" | tr -d ,)"
if [[ "$blocks" != "$expected" ]]; then
  echo "leak check: ${blocks:-no} blocks left as identifier records, expected $expected" >&2
  exit 1
fi
for kind in "indirectly lost" "possibly lost" "still reachable"; do
  if grep -E "$kind: [1-9]" "$log" >/dev/null; then
    echo "leak check: $kind memory left" >&2
    exit 1
  fi
done
echo "leak check: clean; $expected identifier records kept for the process, nothing else"
