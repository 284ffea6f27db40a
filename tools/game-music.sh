#!/bin/bash
# Plays the music that Debian's games ship (modules, MIDI, MP3), or the files
# of a directory (-d), through the engine's checks and through plain
# SDL_mixer, with the instrumented libraries, counts where the engine's
# refusals meet the library's faults, and lists each file where the two
# disagree. Not run by CI: it installs packages and plays for a long while.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)

# Games' packages with music in a format the engine checks: XM, IT, S3M and
# MOD modules (powermanga's .zik files are XMs), MIDI and MP3.
packages="fb-music-high heroes-sound-tracks criticalmass-data vodovod gltron
openttd-openmsx tecnoballz-data powermanga-data pingus-data asc-music"

usage() {
    cat <<EOF
usage: tools/game-music.sh [-d DIR]... [-r RATES] [-b BUILD | -x FILE_FUZZ] [-l LIBDIR] [-j JOBS]
                           [-P SECONDS] [-t TIMEOUT] [-o OUTDIR] [-n] [-k] [-q] [-s]
  -d DIR       the music files in DIR (by extension, or by content) instead
               of the games' packages; installs nothing; may be given more
               than once (the files are then named DIRNAME.FILE)
  -r RATES     the output rates, comma-separated (default 22050,44100; any
               from 8000 to 192000)
  -b BUILD     sanitizer build whose tests/file_fuzz plays the files
               (default: build-asan)
  -x FILE_FUZZ the program itself (instead of -b)
  -l LIBDIR    the instrumented libraries of tools/build-sanitized-libs.sh
               (default: build-libs/lib of this checkout, or of the main
               worktree of its repository when this one has none)
  -j JOBS      plays side by side (default 3)
  -P SECONDS   audio one play mixes at most (default 1200); music plays to
               its end twice, as eapi.PlayMusic plays it, within that
  -t TIMEOUT   seconds one play may take (default 1800)
  -o OUTDIR    results (default: game-music-out): the table in
               OUTDIR/table.txt, each play's output in OUTDIR/logs
  -n           install nothing (the packages are there already)
  -k           keep the verdicts of an earlier run in OUTDIR, and play only
               what it left out
  -q           play through plain SDL_mixer only what the engine refuses or
               faults on (where it plays clean, the libraries played the file
               already; the table says "not played")
  -s           print the counts and the findings, not the table (it is still
               written to OUTDIR/table.txt)
Each file plays at each rate, MIDI through FluidSynth and through Timidity,
once through the engine's checks and once through SDL_mixer alone. Every
play counts as one of: refused by the engine where plain SDL_mixer faults
(right), refused where it plays clean (a wrong refusal), refused where
SDL_mixer refuses it too, passed where it faults (a missed fault), passed
and clean.
Packages: $(echo $packages)
Exit status: 0 without a wrong refusal or a missed fault, 1 otherwise,
2 on a usage or set-up error.
EOF
}

build=$root/build-asan fuzz= libs= jobs=3 play=1200 timeout=1800 out=game-music-out install=1 keep= quick=0
dirs=() rates="22050 44100" brief=0
while getopts "d:r:b:x:l:j:P:t:o:nkqsh" opt; do
    case $opt in
    d) dirs+=("$OPTARG") install=0 ;;
    r) rates=${OPTARG//,/ } ;;
    b) build=$OPTARG ;;
    x) fuzz=$OPTARG ;;
    l) libs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    P) play=$OPTARG ;;
    t) timeout=$OPTARG ;;
    o) out=$OPTARG ;;
    n) install=0 ;;
    k) keep=1 ;;
    q) quick=1 ;;
    s) brief=1 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || { usage >&2; exit 2; }
say() { echo "game-music: $*"; }
fail() { echo "game-music: $*" >&2; exit 2; }
for rate in $rates; do
    [[ $rate =~ ^[0-9]+$ ]] && [ "$rate" -ge 8000 ] && [ "$rate" -le 192000 ] || fail "not a rate: $rate"
done
for d in "${dirs[@]}"; do [ -d "$d" ] || fail "no directory $d"; done

fuzz=${fuzz:-$build/tests/file_fuzz}
[ -x "$fuzz" ] || fail "no $fuzz: build the sanitizer build first"
fuzz=$(cd "$(dirname "$fuzz")" && pwd)/${fuzz##*/} # each play runs in the logs' directory
if [ -z "$libs" ]; then
    libs=$root/build-libs/lib
    common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)
    [ -f "$libs/libSDL_mixer-1.2.so.0" ] || [ -z "$common" ] || libs=$(dirname "$common")/build-libs/lib
fi
[ -f "$libs/libSDL_mixer-1.2.so.0" ] || fail "no instrumented libraries in $libs (tools/build-sanitized-libs.sh)"
libs=$(cd "$libs" && pwd)
"$fuzz" -h 2>&1 | grep -q -- ' -p ' || fail "$fuzz has no -p: rebuild it"

if [ "$install" = 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 \
        --no-install-recommends $packages >/dev/null || fail "apt-get install failed"
fi

mkdir -p "$out" || fail "cannot make $out"
out=$(cd "$out" && pwd)
rm -rf "$out/files" "$out/cases"
[ -n "$keep" ] || rm -rf "$out/logs"
mkdir -p "$out/files" "$out/logs"

# The music files: by extension (every module format MikMod reads), and by
# content for names the loaders would not take as music, linked under the
# extension of what they hold.
music_ext='mod|xm|s3m|it|669|amf|apun|dsm|far|gdm|imf|med|mtm|okt|stm|stx|ult|umx|uni|mid|midi|kar|mp3'
skip_ext='png|jpg|jpeg|gif|bmp|pcx|tga|xpm|svg|wav|ogg|flac|voc|txt|html|xml|lua|py|po|mo|ttf|otf|gz|css|cfg|conf|desktop|sprite|scm|font|1'
kind_of() {
    case $(file -b "$1") in
    *"Fasttracker II module"*) echo xm ;;
    *"Impulse Tracker module"*) echo it ;;
    *"ScreamTracker III"*) echo s3m ;;
    *"Protracker module"* | *"4-channel"*module*) echo mod ;;
    *"Standard MIDI"*) echo mid ;;
    *"MPEG ADTS, layer III"* | *"Audio file with ID3"*) echo mp3 ;;
    esac
}
# link_music FILE NAME: FILE linked as NAME when it is music: by its
# extension, or under the extension of what it holds.
link_music() {
    local base=${1##*/} ext kind
    ext=${base##*.}
    [ "$ext" = "$base" ] && ext=
    ext=${ext,,}
    if [[ $ext =~ ^($music_ext)$ ]]; then
        ln -sf "$1" "$out/files/${2// /_}"
    elif [[ ! $ext =~ ^($skip_ext)$ ]]; then
        kind=$(kind_of "$1")
        [ -n "$kind" ] && ln -sf "$1" "$out/files/${2// /_}.$kind"
    fi
}
if [ "${#dirs[@]}" -gt 0 ]; then
    for d in "${dirs[@]}"; do
        d=$(cd "$d" && pwd)
        prefix=
        [ "${#dirs[@]}" -gt 1 ] && prefix=${d##*/}.
        while IFS= read -r f; do
            link_music "$f" "$prefix${f##*/}"
        done < <(find "$d" -maxdepth 1 \( -type f -o -type l \) | sort)
    done
else
    missing=
    for p in $packages; do
        if ! dpkg -s "$p" >/dev/null 2>&1; then
            missing="$missing $p"
            continue
        fi
        while IFS= read -r f; do
            [ -f "$f" ] && [ ! -L "$f" ] || continue
            link_music "$f" "$p.${f##*/}"
        done < <(dpkg -L "$p")
    done
    [ -z "$missing" ] || say "not installed, left out:$missing"
fi

# MIDI's players: FluidSynth where SDL_mixer's default sound font is, and
# Timidity (with a sound font that cannot be found, SDL_mixer takes it).
players=
if ls "$out/files" | grep -q -i -E '\.(mid|midi|kar)$'; then
    [ -e /usr/share/sounds/sf3/default-GM.sf3 ] && players=fluidsynth
    { [ -e /etc/timidity.cfg ] || [ -e /etc/timidity/freepats.cfg ]; } && players="$players timidity"
    [ -n "$players" ] || say "neither MIDI player is installed: MIDI files are left out"
fi
tim8=
if [[ $players == *timidity* ]]; then
    tim8=$out/timidity-8bit
    [ -f "$tim8/timidity.cfg" ] || python3 "$root/tools/make-timidity-8bit.py" "$tim8" > /dev/null ||
        { say "no 8-bit copy of Timidity's patches: its plays stop in the patch loader"; tim8=; }
fi

cases=$out/cases
: > "$cases"
for f in "$out/files"/*; do
    [ -e "$f" ] || continue
    name=${f##*/}
    case ${name,,} in
    *.mid | *.midi | *.kar) ps=$players ;;
    *) ps=- ;;
    esac
    for rate in $rates; do
        for p in $ps; do
            for mode in engine plain; do
                echo "$name $rate $p $mode" >> "$cases"
            done
        done
    done
done
nfiles=$(ls "$out/files" | wc -l)
say "$nfiles files, $(wc -l < "$cases") plays, $jobs side by side, with the libraries of $libs"

# play_one NAME RATE PLAYER MODE: one play; its verdict goes to
# logs/NAME.RATE.PLAYER.MODE.verdict, the program's output beside it.
play_one() {
    local name=$1 rate=$2 player=$3 mode=$4 base log line v frame where
    base=$out/logs/$name.$rate.$player.$mode log=$base.log
    [ -n "$keep" ] && [ -s "$base.verdict" ] && ! grep -q "^not played" "$base.verdict" && return
    local flags=(-u)
    [ "$mode" = plain ] && flags+=(-p)
    local env=()
    # Timidity plays through 8-bit copies of its patches: the instrumented
    # SDL_mixer stops at its one-byte write past every 16-bit patch (room
    # that glibc always leaves, so harmless with the system's library)
    # before any event of the song plays.
    [ "$player" = timidity ] && flags+=(-M timidity) && [ -n "$tim8" ] && env=(TIMIDITY_CFG="$tim8/timidity.cfg")
    [ "$player" = fluidsynth ] && flags+=(-M fluidsynth) &&
        env=(SDL_FORCE_SOUNDFONTS=1 SDL_SOUNDFONTS=/usr/share/sounds/sf3/default-GM.sf3)
    # Timidity reads timidity.cfg from the working directory first.
    (cd "$out/logs" && env "${env[@]}" LD_LIBRARY_PATH="$libs" ASAN_OPTIONS=detect_leaks=0 \
        UBSAN_OPTIONS=print_stacktrace=1 "$fuzz" -m "$play" -R "$rate" "${flags[@]}" -r "$timeout" \
        "$out/files/$name") > "$log" 2>&1
    line=$(grep -a -m 1 -F "$out/files/$name at $rate Hz: " "$log")
    line=${line#"$out/files/$name at $rate Hz: "}
    case $line in
    "loaded, played "*)
        v=${line#loaded, }
        v="plays: ${v%% (slow*}"
        [ "${line#*played }" = "$play.0 s" ] && v="$v (the limit)"
        ;;
    refused*)
        v=${line#refused}
        [[ $v == " (slow: "* ]] && v=${v#*)}
        v=${v#: }
        v="refused: ${v#"\`$out/files/$name\`: "}"
        ;;
    fault:*)
        # The sanitizer's first line, and the function it names first.
        v="FAULT: $(printf '%s' "${line#fault: }" | sed -E 's/==[0-9]+==//; s/ at pc 0x[0-9a-f]+ bp 0x[0-9a-f]+ sp 0x[0-9a-f]+//')"
        frame=$(grep -a -m 1 -E '^ *#0 ' "$log" | sed -E 's/^ *#0 0x[0-9a-f]+ in //')
        [ -n "$frame" ] && v="$v (in $frame)"
        # How far outside the block ASan found the access.
        where=$(grep -a -m 1 -o -E 'is located [0-9]+ bytes (to the (left|right) of|inside of) [0-9]+-byte region' "$log")
        [ -n "$where" ] && v="$v, $where"
        ;;
    *) v="FAULT: no verdict: $(grep -a -m 1 . "$log")" ;;
    esac
    echo "$v" > "$base.verdict"
}
export -f play_one
export out fuzz libs play timeout keep tim8
# The engine's plays first, then plain SDL_mixer's (with -q only where the
# engine does not play clean).
grep ' engine$' "$cases" | xargs -P "$jobs" -L 1 bash -c 'play_one "$@"' _
while read -r name rate player mode; do
    [ "$mode" = plain ] || continue
    if [ "$quick" = 1 ] && [[ $(cat "$out/logs/$name.$rate.$player.engine.verdict" 2>/dev/null) == plays* ]]; then
        v=$out/logs/$name.$rate.$player.plain.verdict
        # An earlier run's plain verdict stays.
        [ -s "$v" ] && ! grep -q '^not played' "$v" || echo "not played (-q): the engine played it clean" > "$v"
        continue
    fi
    echo "$name $rate $player $mode"
done < "$cases" | xargs -P "$jobs" -L 1 bash -c 'play_one "$@"' _

# The table, the counts of the four outcomes, and the lists of what disagrees.
# The engine refused a play where its verdict is a refusal of its own (not
# SDL_mixer's, which it passes on once its checks passed); a passed play
# faults where it faulted through the engine or plainly.
table=$out/table.txt
disagree=$out/disagree.txt
agree=$out/refusals.txt
counts=$out/counts.txt
: > "$disagree"
: > "$agree"
declare -A n
plays=0 plain_plays=0
{
    printf '| file | rate | player | engine | plain |\n|---|---|---|---|---|\n'
    while read -r name rate player mode; do
        [ "$mode" = engine ] || continue
        b=$out/logs/$name.$rate.$player
        e=$(cat "$b.engine.verdict" 2>/dev/null || echo "FAULT: not run")
        p=$(cat "$b.plain.verdict" 2>/dev/null || echo "FAULT: not run")
        printf '| %s | %s | %s | %s | %s |\n' "$name" "$rate" "$player" "$e" "$p"
        at="$name at $rate Hz"
        [ "$player" = - ] || at="$at, player $player"
        case $e in
        "refused: SDL_mixer cannot load it"*) engine=passed ;;
        refused*) engine=refused ;;
        *) engine=passed ;;
        esac
        case $engine/$p in
        refused/FAULT*) kind=right; echo "$at: the engine: ${e#refused: }; plain $p" >> "$agree" ;;
        refused/refused*) kind=both ;;
        refused/*) kind=wrong; echo "wrong refusal: $at: the engine: ${e#refused: }; plain SDL_mixer ${p%%:*}: ${p#*: }" >> "$disagree" ;;
        */FAULT*) kind=missed; echo "missed fault: $at: the engine ${e%%:*}: ${e#*: }; plain $p" >> "$disagree" ;;
        *)
            if [[ $e == FAULT* ]]; then
                kind=missed
                echo "missed fault: $at: through the engine's checks $e; plain ${p%%:*}: ${p#*: }" >> "$disagree"
            else
                kind=clean
                [[ $e == plays* && $p == refused* ]] &&
                    echo "played clean by the engine, refused by plain SDL_mixer: $at: plain $p" >> "$disagree"
                [[ $e == refused* ]] && n[$rate.unloaded]=$(( ${n[$rate.unloaded]:-0} + 1 )) &&
                    n[all.unloaded]=$(( ${n[all.unloaded]:-0} + 1 ))
            fi
            ;;
        esac
        n[$rate.$kind]=$(( ${n[$rate.$kind]:-0} + 1 )) n[all.$kind]=$(( ${n[all.$kind]:-0} + 1 ))
        [[ $p == "not played"* ]] || plain_plays=$((plain_plays + 1))
        plays=$((plays + 1))
    done < "$cases"
} > "$table"
{
    for r in $rates all; do
        [ "$r" = all ] && label="all rates" || label="$r Hz"
        printf '%s: refused+faults %d, refused+clean %d (wrong refusals), passed+faults %d (missed faults), passed+clean %d (SDL_mixer refuses %d of them); refused by both %d\n' \
            "$label" "${n[$r.right]:-0}" "${n[$r.wrong]:-0}" "${n[$r.missed]:-0}" "${n[$r.clean]:-0}" "${n[$r.unloaded]:-0}" \
            "${n[$r.both]:-0}"
    done
    echo "plain SDL_mixer played $plain_plays of the $plays plays"
} > "$counts"
[ "$brief" = 1 ] || { cat "$table"; echo; }
[ -s "$agree" ] && say "$(wc -l < "$agree") refusals where plain SDL_mixer faults, each with its first sanitizer line, are in $agree"
cat "$counts"
if [ -s "$disagree" ]; then
    cat "$disagree"
    say "$(wc -l < "$disagree") findings; the table is in $table, each play's output in $out/logs"
    exit 1
fi
say "no wrong refusal and no missed fault; the table is in $table"
exit 0
