#!/usr/bin/env bash
# run_leak_check.sh <valgrind> <suppressions> <expected records> <host> <library> [hooks]
# Runs the host under memcheck. Fails on any memory error, on any leak that is
# not an identifier record, and when the number of suppressed records is not
# the number of names the host registered. With "hooks" (a library built with
# the tool hooks) memcheck also sees the pooled blocks the host leaves for the
# unload, as leaks of the host; they must be exactly the ones it says it left.
set -euo pipefail
valgrind="$1" supp="$2" expected="$3" host="$4" library="$5" hooks="${6:-}"
log="$(mktemp)"
out="$(mktemp)"
trap 'rm -f "$log" "$out"' EXIT
status=0
"$valgrind" --tool=memcheck --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --keep-debuginfo=yes -v --num-callers=40 \
  --suppressions="$supp" --log-file="$log" "$host" "$library" >"$out" || status=$?
cat "$out" "$log"
if [[ $hooks == hooks ]]; then
  left="$(sed -n 's/^leak host: \([0-9]*\) pooled blocks left for the unload.*/\1/p' "$out")"
  expected=$((expected + ${left:-0}))
fi
if [[ $status -ne 0 ]]; then
  echo "leak check: host or memcheck failed (exit $status)" >&2
  exit 1
fi
# The identifier records' own suppression and, with the hooks, the pooled
# blocks left for the unload, counted apart from the loader's.
blocks="$(sed -n -E 's/.*used_suppression:.* (identifier-records-live-for-the-process|pooled-blocks-left-for-the-unload) .*suppressed: [0-9,]* bytes in ([0-9,]*) blocks.*/\2/p' "$log" |
  tr -d , | awk '{n += $1} END {if (NR) print n}')"
if [[ "$blocks" != "$expected" ]]; then
  echo "leak check: ${blocks:-no} blocks suppressed (identifier records and, with the hooks," \
    "pooled blocks left for the unload), expected $expected" >&2
  exit 1
fi
for kind in "indirectly lost" "possibly lost" "still reachable"; do
  if grep -E "$kind: [1-9]" "$log" >/dev/null; then
    echo "leak check: $kind memory left" >&2
    exit 1
  fi
done
if [[ $hooks == hooks ]]; then
  echo "leak check: clean; identifier records and the ${left:-0} pooled blocks left for the unload" \
    "($expected), nothing else"
else
  echo "leak check: clean; $expected identifier records kept for the process, nothing else"
fi
