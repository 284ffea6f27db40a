# Sourced by the test, benchmark and fuzz scripts. start_xvfb DIR starts a
# headless X server (its display number and log in DIR), exports DISPLAY and
# leaves the server's process id in $xvfb. The server runs with -noreset:
# without it the server resets whenever its last client leaves, and a program
# that connects just then fails to open the display.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$1/display" 2>"$1/xvfb.log" &
    xvfb=$!
    while [ ! -s "$1/display" ]; do
        kill -0 "$xvfb" 2>/dev/null || { cat "$1/xvfb.log" >&2; return 1; }
        sleep 0.05
    done
    DISPLAY=:$(head -n 1 "$1/display")
    export DISPLAY
}
