#!/bin/sh
# The suite's last test (tests/CMakeLists.txt): lists each skipped test with
# its reason, from the log the tests append to, then empties the log.
# CTest shows a passing test's output only with -V, so the list also goes to
# CTest's own output, its parent's standard output, where writing there
# cannot overwrite CTest's lines: a terminal, a pipe, or a file opened for
# appending (a file opened otherwise is written at CTest's own offset), and
# where this user may open it (not a pipe another user made, as in
# `runuser ... | less` run by root). Elsewhere it is in CTest's log.
log="$1"
if [ -s "$log" ]; then
    summary="$(printf 'Skipped, with the reason (%s):\n' "$(wc -l < "$log")"; sort "$log" | sed 's/^/    /')"
else
    summary="No test skipped."
fi
echo "$summary"
parent="/proc/$PPID/fd/1"
appending() {  # the O_APPEND bit (02000) of the parent's descriptor 1
    flags="$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$PPID/fdinfo/1" 2>/dev/null)"
    [ -n "$flags" ] && [ $(( 0$flags & 02000 )) -ne 0 ]
}
if [ -p "$parent" ] || [ -c "$parent" ] || { [ -f "$parent" ] && appending; }; then
    echo "$summary" >> "$parent" 2>/dev/null || true
fi
rm -f "$log"
