#!/bin/sh
# The suite's last test (tests/CMakeLists.txt): lists each skipped test with
# its reason, from the log the tests append to, then empties the log.
# CTest shows a passing test's output only with -V, so the list also goes to
# CTest's own output, its parent's standard output, when that is a terminal
# or a pipe (a file could be written over at CTest's own offset).
log="$1"
if [ -s "$log" ]; then
    summary="$(printf 'Skipped, with the reason (%s):\n' "$(wc -l < "$log")"; sort "$log" | sed 's/^/    /')"
else
    summary="No test skipped."
fi
echo "$summary"
parent="/proc/$PPID/fd/1"
if [ -p "$parent" ] || [ -c "$parent" ]; then
    echo "$summary" >> "$parent" 2>/dev/null || true
fi
rm -f "$log"
