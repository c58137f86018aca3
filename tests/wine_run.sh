#!/bin/sh
# Starts a Windows test program under wine: "$@" is wine's command line
# (tests/CMakeLists.txt). On a busy machine wine itself sometimes fails to
# start the program: a non-zero status within a fraction of a second and
# not a byte on standard output, where every test program first prints
# GoogleTest's "Running main()" line (and a listing its tests). Only then is
# it started again, twice at most, saying so on standard error; a program
# that printed anything, whatever it then did, is never run again.
out="$(mktemp)" || exit 1
err="$(mktemp)" || exit 1
try=1
while :; do
    "$@" > "$out" 2> "$err"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$try" -ge 3 ]; then
        break
    fi
    echo "wine_run.sh: wine ended with status $status before the program printed anything; starting it again" >&2
    cat "$err" >&2
    try=$((try + 1))
done
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
