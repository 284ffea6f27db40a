#!/bin/bash
# Runs the fuzz game (tests/fuzz) with many seeds side by side, tells faults
# from the stops the engine documents, and keeps the smallest game directory
# that reproduces each fault. With -F it fuzzes the image and sound loaders
# with mutants of the files in tests/filefuzz/seeds instead (tests/file_fuzz);
# with -F -D it sets the engine's refusals of module mutants against what
# plain SDL_mixer does with them (tools/game-music.sh).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<EOF
usage: tools/fuzz.sh [-F [-D [-E EXTS] [-R RATES]] [-S SEEDDIR] [-P SECONDS] [-l LIBDIR] [-M PLAYER]]
                     [-b BUILD | -x TARNWICK] [-e EMULATOR]
                     [-s FIRST_SEED] [-n SEEDS] [-d SECONDS] [-j JOBS] [-c CALLS] [-t TIMEOUT]
                     [-o OUTDIR] [-q]
  -F           files mode: mutants of the seed files in tests/filefuzz/seeds
               go to the image and sound loaders (program BUILD/tests/file_fuzz,
               or the one -x names); -c is then the mutants of each seed file
               per seed (default 50), -t the seconds one file may take
               (default 10 plus half of -P), and faults are kept in
               OUTDIR/files; files that were slow without a fault (loads over
               2 s, or playing over 2 s plus a tenth of the audio played) are
               kept in OUTDIR/files/slow and do not count as faults
  -D           files mode, differential: writes -c mutants (default 50) of
               each seed file of the formats of -E per seed (-s, -n; default
               one seed) into OUTDIR/files/diff/mutants, beside the seeds
               themselves, and plays each there through tools/game-music.sh
               with the instrumented libraries, at each rate of -R, through
               the engine's checks, and through plain SDL_mixer where the
               engine does not play it clean; prints how many the engine
               refused where the library faults or plays clean, and passed
               where it faults or plays clean, and lists the wrong refusals
               and missed faults (results in OUTDIR/files/diff/out)
  -E EXTS      with -D: the formats, by extension, comma-separated
               (default it,xm,imf)
  -R RATES     with -D: the output rates, comma-separated (default
               11025,22050,44100,48000)
  -S SEEDDIR   files mode: the seed files of this directory instead
  -P SECONDS   files mode: seconds of audio music plays at most (default 60)
  -l LIBDIR    files mode: the instrumented libraries of
               tools/build-sanitized-libs.sh in LIBDIR (default: build-libs/lib
               of the repository, when they are built there); a sanitizer
               build of the native architecture loads them instead of the
               system's, any other build the system's; -l '' never; with
               them, Timidity plays MIDI with 8-bit copies of its patches
               (written once into OUTDIR/files/timidity-8bit by
               tools/make-timidity-8bit.py), since the instrumented
               SDL_mixer stops at its one-byte write past every 16-bit patch
  -M PLAYER    files mode: MIDI plays through this player of SDL_mixer:
               timidity (as where no sound font is installed) or fluidsynth;
               default: the one the mixer opens
  -b BUILD     build directory whose tarnwick runs (default: build-asan)
  -x TARNWICK  the program itself (instead of -b)
  -e EMULATOR  runs the program under this one (qemu-i386 for a 32-bit build)
  -s SEED      first seed (default 1); seeds count up from it
  -n SEEDS     number of seeds (default: as many as the time allows)
  -d SECONDS   start no run after this many seconds (default: 60 without -n,
               no limit with it; 0: no limit)
  -j JOBS      runs side by side (default: number of processors)
  -c CALLS     calls per run (default 20000)
  -t TIMEOUT   seconds one run may take (default 300); a run that times out
               is run again alone before it counts as a hang
  -o OUTDIR    results (default: fuzz-out); faults are kept in OUTDIR/faults
  -q           print only faults and the summary
Example: tools/fuzz.sh -d 600 -j 8          (ten minutes on eight processors)
         tools/fuzz.sh -F -d 600 -j 8       (the same for the file loaders)
         tools/fuzz.sh -F -D -c 100 -j 6    (100 mutants of each IT, XM and IMF seed
                                             against plain SDL_mixer at four rates)
Exit status: 0 when no fault was found, 1 when one was, 2 on a usage error.
EOF
}

build=$root/build-asan tarnwick= first=1 seeds=0 duration=-1 jobs=$(nproc 2>/dev/null || echo 2)
calls= limit= out=fuzz-out quiet=0 emu= files=0 seed_dir=$root/tests/filefuzz/seeds
play=60 san_libs=$root/build-libs/lib player= diff=0 exts=it,xm,imf rates=11025,22050,44100,48000
while getopts "FDE:R:S:P:l:M:b:x:e:s:n:d:j:c:t:o:qh" opt; do
    case $opt in
    F) files=1 ;;
    D) diff=1 ;;
    E) exts=$OPTARG ;;
    R) rates=$OPTARG ;;
    S) seed_dir=$OPTARG ;;
    P) play=$OPTARG ;;
    l) san_libs=$OPTARG ;;
    M) player=$OPTARG ;;
    b) build=$OPTARG ;;
    x) tarnwick=$OPTARG ;;
    e) emu=$OPTARG ;;
    s) first=$OPTARG ;;
    n) seeds=$OPTARG ;;
    d) duration=$OPTARG ;;
    j) jobs=$OPTARG ;;
    c) calls=$OPTARG ;;
    t) limit=$OPTARG ;;
    o) out=$OPTARG ;;
    q) quiet=1 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
[ "$duration" -lt 0 ] && { [ "$seeds" -gt 0 ] && duration=0 || duration=60; }
if [ "$files" = 1 ]; then
    : "${calls:=50}" "${limit:=$((10 + play / 2))}"
    [ -n "$tarnwick" ] || tarnwick=$build/tests/file_fuzz
else
    : "${calls:=20000}" "${limit:=300}"
    [ -n "$tarnwick" ] || tarnwick=$build/tarnwick
fi
if [ ! -x "$tarnwick" ]; then
    echo "no program at $tarnwick (build it, or name it with -b or -x)" >&2
    exit 2
fi
tarnwick=$(cd "$(dirname "$tarnwick")" && pwd)/$(basename "$tarnwick")
if [ "$files" = 1 ]; then
    [ -d "$seed_dir" ] || { echo "no seed directory $seed_dir" >&2; exit 2; }
    seed_dir=$(cd "$seed_dir" && pwd)
    mkdir -p "$out/files/runs" || exit 2
else mkdir -p "$out/runs" "$out/faults" || exit 2; fi
out=$(cd "$out" && pwd)

say() { [ "$quiet" = 1 ] || echo "$@"; }

# run_seeds FUNCTION: FUNCTION SEED for seeds from $first on, $jobs at a time,
# until $seeds have run or $duration seconds have passed.
run_seeds() {
    local start pids alive p  # seed and n stay for the summaries
    start=$(date +%s)
    seed=$first n=0 pids=()
    while :; do
        [ "$seeds" -gt 0 ] && [ "$n" -ge "$seeds" ] && break
        [ "$duration" -gt 0 ] && [ $(( $(date +%s) - start )) -ge "$duration" ] && break
        if [ "${#pids[@]}" -ge "$jobs" ]; then
            wait -n "${pids[@]}"
            alive=()
            for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
            pids=("${alive[@]}")
            continue
        fi
        "$1" "$seed" &
        pids+=($!)
        seed=$((seed + 1)) n=$((n + 1))
    done
    [ "${#pids[@]}" -gt 0 ] && wait "${pids[@]}"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# --- files mode ----------------------------------------------------------------

# use_san_libs: whether the instrumented libraries in $san_libs are there and
# the program can load them: they need ASan's runtime, and they are built for
# this machine's architecture only (not for a 32-bit build or an emulator).
use_san_libs() {
    [ -n "$san_libs" ] && [ -z "$emu" ] && [ -f "$san_libs/libSDL_mixer-1.2.so.0" ] || return 1
    [ "$(od -A n -t u1 -j 4 -N 1 "$tarnwick" | tr -d ' ')" = 2 ] &&
        [ "$(od -A n -t u1 -j 4 -N 1 "$san_libs/libSDL_mixer-1.2.so.0" | tr -d ' ')" = 2 ] &&
        LD_LIBRARY_PATH= ldd "$tarnwick" 2>/dev/null | grep -q 'libasan\.so'
}

# file_signature LOG HOW EXT: a fault's kind and first frames, without
# addresses and numbers, so that one fault found many times is kept once.
file_signature() {
    { printf '%s %s\n' "$2" "$3"
      grep -a -m 1 -o -E 'ERROR: [A-Za-z]+Sanitizer: [a-z-]+|runtime error: .*|Assertion .*' "$1"
      grep -a -E '^ *#[0-9]+ ' "$1" | grep -a -o -E ' in [^ ]+' | head -n 3
    } 2>/dev/null | sed -E 's/0x[0-9a-f]+/ADDR/g; s/[0-9]+/N/g' | cksum | cut -d ' ' -f 1
}

# files_seed SEED: one run of file_fuzz; its faults stay in runs/seed-N/faults.
files_seed() {
    local dir=$out/files/runs/seed-$1
    rm -rf "$dir" && mkdir -p "$dir"
    # shellcheck disable=SC2086 # an emulator may come with its own words
    $emu "$tarnwick" -m "$play" $player_opt "$seed_dir" "$1" "$calls" "$limit" "$dir/faults" >"$dir/out" 2>"$dir/err"
    echo $? > "$dir/rc"
    [ "$quiet" = 1 ] || grep -a -E '^(fault|slow): ' "$dir/out"
}

# keep_file_fault FILE: one mutant that faulted, kept in files/SIGNATURE (the
# smallest of those with the same signature); prints what became of it.
keep_file_fault() {
    local f=$1 name how ext dest old reason
    name=$(basename "$f") ext=${f##*.}
    how=${name%.*} how=${how##*.}
    dest=$out/files/$(file_signature "$f.log" "$how" "$ext")
    if [ -d "$dest" ]; then
        echo $(( $(cat "$dest/count") + 1 )) > "$dest/count"
        old=$(find "$dest" -maxdepth 1 -type f -name "*.$ext" | head -n 1)
        if [ -n "$old" ] && [ "$(stat -c %s "$old")" -le "$(stat -c %s "$f")" ]; then
            say "fault ($name, known as $dest): $(cat "$dest/reason")"
            return
        fi
        rm -f "$old" "$old.log"
    else
        mkdir -p "$dest" && echo 1 > "$dest/count"
    fi
    cp "$f" "$f.log" "$dest/"
    reason=$(grep -a -m 1 -E 'ERROR: [A-Za-z]+Sanitizer|runtime error:|Assertion' "$f.log" | sed 's/^==[0-9]*==//')
    [ "$how" = timeout ] && how="hang: no end within $limit s, also alone"
    echo "${reason:-$how}" > "$dest/reason"
    echo "fault ($name, kept in $dest): $(cat "$dest/reason")"
}

# The differential mode: the mutants are written, then played by
# tools/game-music.sh, which holds the plays, the verdicts and the counts.
if [ "$files" = 1 ] && [ "$diff" = 1 ]; then
    [ "$seeds" -gt 0 ] || seeds=1
    dir=$out/files/diff
    rmdir "$out/files/runs" 2>/dev/null
    rm -rf "$dir/seeds" "$dir/mutants" && mkdir -p "$dir/seeds" || exit 2
    for f in "$seed_dir"/*; do
        ext=${f##*/} ext=${ext##*.}
        [[ ,${exts,,}, == *",${ext,,},"* ]] && [ -f "$f" ] && ln -s "$f" "$dir/seeds/"
    done
    [ -n "$(ls "$dir/seeds")" ] || { echo "no seed files of $exts in $seed_dir" >&2; exit 2; }
    # shellcheck disable=SC2086 # an emulator may come with its own words
    $emu "$tarnwick" -w "$dir/seeds" "$first" "$calls" "$dir/mutants" "$seeds" || exit 2
    cp -P "$dir"/seeds/* "$dir/mutants/"
    gm=("$root/tools/game-music.sh" -q -s -d "$dir/mutants" -r "$rates" -x "$tarnwick" -j "$jobs" -P "$play"
        -t "$limit" -o "$dir/out")
    [ -f "$san_libs/libSDL_mixer-1.2.so.0" ] && gm+=(-l "$san_libs")
    "${gm[@]}"
    exit
fi

if [ "$files" = 1 ]; then
    libs_note=
    if use_san_libs; then
        san_libs=$(cd "$san_libs" && pwd)
        export LD_LIBRARY_PATH=$san_libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
        libs_note=" with the instrumented libraries of $san_libs"
        say "files: the instrumented libraries of $san_libs ($(cd "$san_libs" && ls lib*.so.[0-9]* | grep -v '\.so\.[0-9]*\.' | tr '\n' ' ' | sed 's/ $//')) load instead of the system's"
        tim8=$out/files/timidity-8bit
        if [ -f "$tim8/timidity.cfg" ] || python3 "$root/tools/make-timidity-8bit.py" "$tim8" >/dev/null; then
            export TIMIDITY_CFG=$tim8/timidity.cfg
            libs_note="$libs_note (Timidity with 8-bit patches)"
        else
            say "files: no 8-bit copy of Timidity's patches: Timidity's runs stop in its patch loader"
        fi
    fi
    player_opt=
    if [ -n "$player" ]; then
        player_opt="-M $player"
        libs_note="$libs_note, MIDI through $player"
    fi
    run_seeds files_seed

    tried=0 refused=0 loaded=0 slow=0 faults=0 errors=0
    : > "$out/files/formats.tmp"
    for dir in "$out"/files/runs/seed-*; do
        [ -f "$dir/rc" ] || continue
        s=${dir##*seed-}
        counts=$(sed -n 's/.*files tried \([0-9]*\) refused \([0-9]*\) loaded \([0-9]*\) slow [0-9]* faults [0-9]*$/\1 \2 \3/p' "$dir/out")
        if [ -z "$counts" ] || [ "$(cat "$dir/rc")" = 2 ]; then
            errors=$((errors + 1))
            echo "seed $s: file_fuzz failed (status $(cat "$dir/rc")): $(head -c 500 "$dir/err")" >&2
        fi
        read -r t r l <<<"${counts:-0 0 0}"
        tried=$((tried + t)) refused=$((refused + r)) loaded=$((loaded + l))
        sed -n 's/^file_fuzz: format \([^:]*\): tried \([0-9]*\) .*/\1 \2/p' "$dir/out" >> "$out/files/formats.tmp"
        for f in "$dir"/faults/*; do
            case $f in *.log | */\*) continue ;; esac
            if [ "${f%.slow.*}" != "$f" ]; then
                # Kept to be looked at; not a fault, as sanitizers and
                # emulators are slow by themselves.
                slow=$((slow + 1))
                mkdir -p "$out/files/slow" && mv "$f" "$f.log" "$out/files/slow/"
                grep -a "^slow: .* -> $f\$" "$dir/out" | sed 's/ -> .*//' >> "$out/files/slow/list.txt"
                continue
            fi
            if [ "${f%.timeout.*}" != "$f" ]; then
                # Alone this time, so a crowded machine is not taken for a hang,
                # at the rate it timed out at; once a kind of hang is kept, a
                # file of it runs again only if it is smaller (each costs the
                # whole timeout).
                at=$(basename "$f" | sed -n 's/.*\.r\([0-9]*\)\.timeout\.[^.]*$/-R \1/p')
                known=$out/files/$(file_signature "$f.log" timeout "${f##*.}")
                if [ -f "$known/reason" ] && old=$(find "$known" -maxdepth 1 -type f -name "*.${f##*.}" | head -n 1) &&
                    [ -n "$old" ] && [ "$(stat -c %s "$old")" -le "$(stat -c %s "$f")" ]; then
                    faults=$((faults + 1))
                    keep_file_fault "$f"
                    continue
                fi
                say "seed $s: $(basename "$f") timed out; running it again alone"
                # shellcheck disable=SC2086
                if again=$($emu "$tarnwick" -m "$play" $player_opt $at -r "$limit" "$f" 2>&1); then
                    say "  not a hang: $again"
                    continue
                fi
                printf 'alone: %s\n' "$again" >> "$f.log"
            fi
            faults=$((faults + 1))
            keep_file_fault "$f"
        done
        rm -rf "$dir"
    done
    kinds=$(find "$out/files" -mindepth 1 -maxdepth 1 -type d ! -name runs ! -name slow ! -name timidity-8bit | wc -l)
    summary="files: seeds $n (from $first)$libs_note, music up to $play s: files tried $tried, refused $refused, loaded $loaded; $faults faults ($kinds kinds kept in $out/files)"
    [ "$slow" -gt 0 ] && summary="$summary; $slow slow (kept in $out/files/slow)"
    [ "$errors" -gt 0 ] && summary="$summary; $errors runs failed"
    per_format="files tried per format: $(awk '{ n[$1] += $2 } END { for (e in n) printf "%s %d\n", e, n[e] }' "$out/files/formats.tmp" |
        sort | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')"
    rm -f "$out/files/formats.tmp"
    echo "$summary"
    [ "$quiet" = 1 ] || echo "$per_format"
    printf '%s\n%s\n' "$summary" "$per_format" >> "$out/files/summary.txt"
    rmdir "$out/files/runs" 2>/dev/null
    [ "$faults" = 0 ] && [ "$errors" = 0 ]
    exit
fi

# --- eapi mode -------------------------------------------------------------------

# One X server for all runs unless one is given.
if [ -z "${DISPLAY:-}" ]; then
    . "$root/tools/xvfb.sh"
    xvfb=
    trap 'kill $xvfb 2>/dev/null' EXIT
    start_xvfb "$out" || exit 2
fi

# Many runs side by side slow Mesa's rasteriser down: one thread each.
export LP_NUM_THREADS=1 SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy

# make_game DIR SEED CALLS TRACE: a copy of the fuzz game with its parameters.
make_game() {
    rm -rf "$1" && mkdir -p "$1" && cp -R "$root/tests/fuzz/." "$1/" && cp "$root/eapi.lua" "$1/" &&
        cp "$root/tests/fixtures/tone-2s.ogg" "$1/sound.ogg" &&
        cp "$root/tests/scripts/default-config.lua" "$1/"
    printf 'return {seed = %s, calls = %s, trace = %s}\n' "$2" "$3" "$4" > "$1/script/fuzz-params.lua"
}

# run_game DIR: runs it; the exit status and standard error land beside it.
run_game() {
    # shellcheck disable=SC2086 # an emulator may come with its own words
    { (cd "$1/.." && exec timeout -k 5 "$limit" $emu "$tarnwick" -L "$1") >/dev/null 2>"$1/../stderr"; } 2>/dev/null
    echo $? > "$1/../rc"
}

# classify RUNDIR: prints "pass", "stop REASON", "timeout" or "fault REASON".
classify() {
    local rc err line
    rc=$(cat "$1/rc") err=$1/stderr
    line=$(grep -a -m 1 -E 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|UndefinedBehaviorSanitizer' "$err")
    [ -n "$line" ] && { echo "fault $line"; return; }
    line=$(grep -a -m 1 -E "Assertion .* failed\.$" "$err" | grep -a -v '^Assertion failed in' | grep -a -v '^\[')
    [ -n "$line" ] && { echo "fault $line"; return; }
    case $rc in
    0)
        if grep -a -q '^fuzz: done' "$err"; then echo pass
        elif grep -a -q '^User script called Quit()' "$err"; then echo "stop Quit"
        else echo "fault exit status 0 before the end of the run"; fi ;;
    124 | 137) echo timeout ;;
    134)
        # Stops the engine documents for script input that it cannot survive.
        # The fuzzer also hands raw ids to the __ operations; one that names a
        # data value makes eapi.lua call a non-function: a script error, which
        # ends the program with its "[Lua]" line as every script error does.
        script_error="\\[Lua\\] eapi\\.lua:[0-9]+: attempt to call local 'fn'"
        line=$(grep -a -m 1 -E "$script_error"'|is outside partitioned space|\[MEM\] Pool .* out of memory|Invalid animation type|^\[ERROR\] not implemented|Invalid shape type|\[uthash\]|Could not load sound|Could not load music|Out of audio channels|Playing sound failed' "$err")
        if [ -n "$line" ]; then echo "stop $line"
        else echo "fault abort: $(grep -a -m 1 '^\[ERROR\]' "$err")"; fi ;;
    1)
        # A Lua error where no protected call is active ends with status 1.
        if grep -a -q 'PANIC: unprotected error' "$err"; then echo "stop $(grep -a -m 1 PANIC "$err")"
        else echo "fault exit status 1: $(grep -a -m 1 '^\[ERROR\]' "$err")"; fi ;;
    *) echo "fault exit status $rc" ;;
    esac
}

calls_of() { # calls made by the run in RUNDIR
    sed -n 's/^fuzz: done calls \([0-9]*\).*/\1/p; s/^fuzz: calls \([0-9]*\)$/\1/p' "$1/stderr" | tail -n 1
}

signature() { # a fault's reason without addresses and numbers
    printf '%s' "$1" | sed -E 's/0x[0-9a-f]+/ADDR/g; s/[0-9]+/N/g' | cksum | cut -d ' ' -f 1
}

# run_seed SEED: one run; its verdict goes to runs/seed-N/verdict.
run_seed() {
    local dir=$out/runs/seed-$1
    make_game "$dir/game" "$1" "$calls" false
    run_game "$dir/game"
    classify "$dir" > "$dir/verdict"
}

# reproduces SEED CALLS SIG: whether a run with that budget hits the fault
# again (two tries, since frame timing varies from run to run).
reproduces() {
    local dir=$out/runs/probe v
    for _ in 1 2; do
        make_game "$dir/game" "$1" "$2" false
        run_game "$dir/game"
        v=$(classify "$dir")
        case $v in fault*) [ "$(signature "${v#fault }")" = "$3" ] && return 0 ;; esac
    done
    return 1
}

# keep_fault SEED VERDICT: the smallest budget that still reproduces the
# fault, kept with its log and the trace of its last calls.
keep_fault() {
    local seed=$1 reason=${2#fault } sig hi lo mid dest
    sig=$(signature "$reason")
    hi=$(calls_of "$out/runs/seed-$seed")
    hi=$(( ${hi:-0} + 1000 ))
    [ "$hi" -gt "$calls" ] && hi=$calls
    lo=0
    if reproduces "$seed" "$hi" "$sig"; then
        while [ $((hi - lo)) -gt 1 ]; do
            mid=$(( (lo + hi) / 2 ))
            if reproduces "$seed" "$mid" "$sig"; then hi=$mid; else lo=$mid; fi
        done
    else
        hi=$calls
    fi
    dest=$out/faults/$sig
    if [ -f "$dest/calls" ] && [ "$(cat "$dest/calls")" -le "$hi" ]; then
        echo "fault (seed $seed, known as $dest): $reason"
        return
    fi
    rm -rf "$dest" && mkdir -p "$dest"
    make_game "$dest/game" "$seed" "$hi" true
    run_game "$dest/game"
    mv "$dest/stderr" "$dest/stderr.txt"
    rm -f "$dest/rc"
    grep -a '^fuzz: call ' "$dest/stderr.txt" | tail -n 100 > "$dest/last-calls.txt"
    sed -i 's/trace = true/trace = false/' "$dest/game/script/fuzz-params.lua"
    echo "$hi" > "$dest/calls"
    echo "$reason" > "$dest/reason"
    echo "fault (seed $seed, $hi calls, kept in $dest): $reason"
}

run_seeds run_seed

total=0 passed=0 stopped=0 faults=0
for dir in "$out"/runs/seed-*; do
    [ -f "$dir/verdict" ] || continue
    s=${dir##*seed-}
    v=$(cat "$dir/verdict")
    if [ "$v" = timeout ]; then
        # Alone this time, so a crowded machine is not taken for a hang.
        say "seed $s timed out; running it again alone"
        run_game "$dir/game"
        v=$(classify "$dir")
        [ "$v" = timeout ] && v="fault hang: no end within $limit s, also alone"
    fi
    c=$(calls_of "$dir")
    total=$((total + ${c:-0}))
    case $v in
    pass) passed=$((passed + 1)); rm -rf "$dir" ;;
    stop*) stopped=$((stopped + 1)); say "seed $s stopped after ${c:-0} calls: ${v#stop }"; rm -rf "$dir" ;;
    fault*) faults=$((faults + 1)); keep_fault "$s" "$v" ;;
    esac
done
rm -rf "$out/runs/probe"
summary="seeds $n (from $first): $passed ran to the end, $stopped reached a documented stop, $faults faults; $total calls"
echo "$summary"
echo "$summary" >> "$out/summary.txt"
[ "$faults" = 0 ]
