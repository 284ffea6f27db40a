#!/bin/sh
# Runs the real tarnwick on one test game directory and checks its exit status,
# standard error and standard output against the directory's "expect" file.
#
# usage: run_script_test.sh TARNWICK TESTDIR WORKROOT EAPI_LUA DEFAULT_CONFIG [EMULATOR]
#
# "expect" lines:
#   exit N | exit abort    the exit status (default 0)
#   args WORDS             command line (default: -L @GAME@); @GAME@ is the game copy
#   env NAME=VALUE         extra environment
#   timeout SECONDS        default 300 (far past what a loaded machine takes)
#   no-eapi                do not add the engine's eapi.lua to the game
#   fixture FILE           copy tests/fixtures/FILE into the game
#   fifo FILE              make FILE in the game a FIFO that no one writes
#   = TEXT                 a line of standard error, exactly
#   ~ REGEX                a line of standard error matching an awk regex
#   ! TEXT                 a line that must not appear
#   out TEXT               a line of standard output (a file here), exactly
# "=" and "~" lines must be found in the order given, and so must "out" lines.
set -u
tarnwick=$1 testdir=$2 workroot=$3 eapi=$4 defcfg=$5 emu=${6:-}
expect=$testdir/expect
if [ -z "${DISPLAY:-}" ]; then
    echo "DISPLAY is not set: script tests run the real program under an X server (tools/run-tests.sh starts one)"
    exit 1
fi
work=$workroot/$(basename "$testdir")
game=$work/game

rm -rf "$work" && mkdir -p "$game" || exit 2
cp -R "$testdir"/. "$game"/ && rm -f "$game/expect"
# A test's own config.lua may start from the shared one with dofile("default-config.lua").
cp "$defcfg" "$game/default-config.lua"
# Helpers that test scripts load with dofile("testlib.lua").
cp "$(dirname "$defcfg")/testlib.lua" "$game/testlib.lua"
[ -f "$game/config.lua" ] || cp "$defcfg" "$game/config.lua"
if ! grep -qx 'no-eapi' "$expect" && [ -f "$eapi" ] && [ ! -f "$game/eapi.lua" ]; then
    cp "$eapi" "$game/"
fi

for f in $(sed -n 's/^fixture //p' "$expect"); do
    cp "$(dirname "$defcfg")/../fixtures/$f" "$game/" || exit 2
done

for f in $(sed -n 's/^fifo //p' "$expect"); do
    rm -f "$game/$f" && mkfifo "$game/$f" || exit 2
done

want_exit=$(sed -n 's/^exit //p' "$expect" | tail -n 1)
want_exit=${want_exit:-0}
[ "$want_exit" = abort ] && want_exit=134
limit=$(sed -n 's/^timeout //p' "$expect" | tail -n 1)
limit=${limit:-300}
if grep -q '^args' "$expect"; then
    args=$(sed -n 's/^args *//p' "$expect" | tail -n 1)
else
    args="-L @GAME@"
fi
args=$(printf '%s' "$args" | sed "s|@GAME@|$game|g")

export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy
sed -n 's/^env //p' "$expect" > "$work/env"
while IFS= read -r assignment; do
    export "$assignment"
done < "$work/env"

# shellcheck disable=SC2086 # the words of $args and $emu are meant to split
(cd "$work" && exec timeout -k 5 "$limit" $emu "$tarnwick" $args) >"$work/stdout" 2>"$work/stderr"
rc=$?

fail=0
if [ "$rc" != "$want_exit" ]; then
    echo "exit status $rc, expected $want_exit"
    fail=1
fi
# check_lines EXPECTED OUTPUT: the "=", "~" and "!" lines of EXPECTED against OUTPUT.
check_lines() {
awk '
FNR == NR {
    if ($0 ~ /^[=~] /) { n++; kind[n] = substr($0, 1, 1); pat[n] = substr($0, 3) }
    else if ($0 ~ /^! /) { m++; neg[m] = substr($0, 3) }
    next
}
{ line[++count] = $0 }
END {
    i = 1
    for (k = 1; k <= count && i <= n; k++)
        if ((kind[i] == "=" && line[k] == pat[i]) || (kind[i] == "~" && line[k] ~ pat[i]))
            i++
    if (i <= n) { print "missing line (in order): " kind[i] " " pat[i]; bad = 1 }
    for (j = 1; j <= m; j++)
        for (k = 1; k <= count; k++)
            if (line[k] == neg[j]) { print "unexpected line: " neg[j]; bad = 1 }
    exit bad
}' "$1" "$2"
}
check_lines "$expect" "$work/stderr" || fail=1
sed -n 's/^out /= /p' "$expect" >"$work/expect-stdout"
if [ -s "$work/expect-stdout" ]; then
    check_lines "$work/expect-stdout" "$work/stdout" || { echo "(in standard output)"; fail=1; }
fi

if [ "$fail" != 0 ]; then
    echo "--- standard error of: $emu $tarnwick $args"
    cat "$work/stderr"
    if [ -s "$work/expect-stdout" ]; then
        echo "--- standard output"
        cat "$work/stdout"
    fi
fi
exit "$fail"
