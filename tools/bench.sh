#!/bin/sh
# Builds the benchmarks in build64, runs each several times under a headless X
# server and prints one table: every figure as the median over the runs, next
# to its limit and the ratio between them. BENCH_RUNS sets the number of runs
# (default 5), BENCH_LOAD_PAIRS the pairs of loads of each file (default 9). Timings are only as quiet as the machine: on a shared machine
# read the medians, not single runs.
set -eu
cd "$(dirname "$0")/.."
runs=${BENCH_RUNS:-5}
jobs=$(nproc 2>/dev/null || echo 2)
b=build64/bench

cmake -S . -B build64 -G Ninja >/dev/null
cmake --build build64 -j "$jobs" --target tarnwick example bench_scene bare_gl frame_bench \
    run_measure world_bench callback_bench load_bench >/dev/null

. tools/xvfb.sh
tmp=$(mktemp -d)
xvfb=
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
start_xvfb "$tmp" || exit 1
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy GALLIUM_DRIVER=${GALLIUM_DRIVER:-llvmpipe}

median() { # numbers on standard input, one a line
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a";
        else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Each run prints "frame_ms N" per window of frames; the figure is the median
# of all windows of all runs. An empty file means the scene could not be built.
# The programs take turns in every round, so that each meets the same load.
frames() { # output file, program and arguments...
    out=$1; shift
    "$@" 3 150 2>/dev/null | awk '$1 == "frame_ms" { print $2 }' >>"$out" || true
}
round=0
while [ $round -lt "$runs" ]; do
    for cams in 1 4; do
        for mode in each one body; do
            frames "$tmp/bare.$mode.$cams" $b/bare_gl $mode $cams
        done
        for scene in static bodies setvel luastep; do
            frames "$tmp/frame.$scene.$cams" $b/frame_bench "$PWD/$b/scene" $scene $cams
        done
    done
    round=$((round + 1))
done

# Google Benchmark's own repetitions (it gives medians from two on); medians
# of CPU time in microseconds: the code is single-threaded, and on a shared
# machine CPU time leaves out the waits for a free core.
reps=$runs
[ "$reps" -ge 2 ] || reps=2
gbench() { # program, output file
    "$1" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
        --benchmark_format=csv 2>/dev/null |
        awk -F, '$1 ~ /_median"$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1);
            t = $4; if ($5 == "ns") t /= 1000; if ($5 == "ms") t *= 1000; print $1, t }' >"$2"
}
gbench $b/world_bench "$tmp/world"
gbench $b/callback_bench "$tmp/callback"
us() { awk -v n="$2" '$1 == n { print $2 }' "$1"; }

# Start-up: the example game until its first frame's world steps, where a
# timer of its own ends it; peak memory: the same game quitting after 2 s.
game=$tmp/game
cp -r build64/example "$game"
cp "$game/script/first.lua" "$tmp/first.lua"
measure() { # seconds before quitting, output prefix
    cat "$tmp/first.lua" >"$game/script/first.lua"
    printf '\nlocal w = eapi.NewWorld("quit", 10, {l = -1, r = 1, b = -1, t = 1}, 1)\neapi.AddTimer(w, %s, eapi.Quit)\n' \
        "$1" >>"$game/script/first.lua"
    : >"$2.ms"; : >"$2.kb"
    i=0
    while [ $i -lt "$runs" ]; do
        $b/run_measure build64/tarnwick -L "$game" 2>/dev/null >"$tmp/m" || true
        awk '$1 == "wall_ms" { print $2 }' "$tmp/m" >>"$2.ms"
        awk '$1 == "peak_kb" { print $2 }' "$tmp/m" >>"$2.kb"
        i=$((i + 1))
    done
}
measure 0 "$tmp/start"
measure 2 "$tmp/run"
: >"$tmp/bare.ms"; : >"$tmp/bare.kb"
i=0
while [ $i -lt "$runs" ]; do
    $b/run_measure $b/bare_gl one 1 1 1 >"$tmp/m" 2>/dev/null || true
    awk '$1 == "wall_ms" { print $2 }' "$tmp/m" >>"$tmp/bare.ms"
    awk '$1 == "peak_kb" { print $2 }' "$tmp/m" >>"$tmp/bare.kb"
    i=$((i + 1))
done

# Loads: the engine's checked load of a large file of each format beside the
# plain SDL call, in pairs of fresh processes, each load in the CPU time of
# its thread (see bench/load_bench.cpp); the figure is the median of the
# pairs' ratios. The files are written here: 4000x3000 images, 5 minutes of
# 44.1 kHz stereo sound.
pairs=${BENCH_LOAD_PAIRS:-9}
lb=$b/load_bench
files=$tmp/load
mkdir "$files"
$lb make "$files" 4000 3000 300
for f in image.ppm image.tga image.bmp noise.png smooth.png image.jpg image.tif image.webp image.gif \
    image.pcx image.xpm image.xv; do
    $lb image "$files/$f" "$pairs" >"$tmp/load.$f" 2>/dev/null || true
done
$lb sound "$files/sound.wav" "$pairs" >"$tmp/sound.wav" 2>/dev/null || true
$lb sound "$files/sound.flac" "$pairs" >"$tmp/sound.flac" 2>/dev/null || true
$lb sound "$files/sound.ogg" "$pairs" >"$tmp/sound.ogg" 2>/dev/null || true
for f in sound.wav sound.aiff sound.ogg sound.flac sound.mod; do
    $lb music "$files/$f" "$pairs" >"$tmp/music.$f" 2>/dev/null || true
done
$lb flac "$files/sound.flac" "$pairs" >"$tmp/flac" 2>/dev/null || true
rm -rf "$files"

# --- the table ---------------------------------------------------------------
row() { # figure, value, unit, limit, limit's name, goal ratio (- for none)
    awk -v f="$1" -v v="$2" -v u="$3" -v l="$4" -v ln="$5" -v g="$6" 'BEGIN {
        if (v == "n/a" || v == "") { printf "%-50s %12s %-5s %12s  %-26s %7s %6s  %s\n", f, "n/a", "", "", ln, "", "", "not built"; exit }
        r = (l == "-" || l == "n/a" || l == 0) ? "" : sprintf("%.2f", v / l)
        verdict = (g == "-" || r == "") ? "" : (v / l <= g ? "ok" : "MISSED")
        printf "%-50s %12.3f %-5s %12s  %-26s %7s %6s  %s\n", f, v, u, l, ln, r, (g == "-" ? "" : "<=" g), verdict }'
}
m() { median <"$1"; }
# A load_bench result: figure, its output, limit's name, goal ratio (- for none).
load_row() {
    awk -v f="$1" -v ln="$3" -v g="$4" '$1 == "ratio" { r = $2; v = $4; l = $6 } END {
        if (r == "") { printf "%-50s %12s %-5s %12s  %-26s %7s %6s  %s\n", f, "n/a", "", "", ln, "", "", "failed"; exit }
        verdict = g == "-" ? "" : (r <= g ? "ok" : "MISSED")
        printf "%-50s %12.3f %-5s %12.3f  %-26s %7.2f %6s  %s\n", f, v, "ms", l, ln, r, (g == "-" ? "" : "<=" g), verdict }' "$2"
}

printf '%-50s %12s %-5s %12s  %-26s %7s %6s\n' figure median unit limit "limit is" ratio goal
printf '%s\n' "-------------------------------------------------------------------------------------------------------------------------"
for cams in 1 4; do
    each=$(m "$tmp/bare.each.$cams"); one=$(m "$tmp/bare.one.$cams")
    row "bare GL, a draw call per tile, $cams cam" "$each" ms "$one" "bare GL, one draw call" -
    row "bare GL, one draw call for all, $cams cam" "$one" ms - "" -
    body=$(m "$tmp/bare.body.$cams")
    row "bare GL, a call and a translation a tile, $cams cam" "$body" ms "$each" "bare GL, a call per tile" -
    # Each scene against the bare program with its draw calls: unmoving tiles
    # of the root body are one call each, a tile of its own body adds the
    # body's translation.
    row "frame: static, $cams cam" "$(m "$tmp/frame.static.$cams")" ms "$each" "bare GL, a call per tile" 1.1
    for scene in bodies setvel luastep; do
        row "frame: $scene, $cams cam" "$(m "$tmp/frame.$scene.$cams")" ms "$body" "bare GL, call + translation" 1.1
    done
done
two_ms=2000
row "step: 5000 bodies, built-in motion" "$(us "$tmp/world" BM_step_bodies)" us $two_ms "2 ms" 1
row "step: 5000 shapes, 1000 pairs" "$(us "$tmp/world" BM_step_shapes)" us $two_ms "2 ms" 1
row "step: all of the above" "$(us "$tmp/world" BM_step_all)" us $two_ms "2 ms" 1
pass=$(awk -v a="$(us "$tmp/world" BM_step_shapes)" -v b="$(us "$tmp/world" BM_step_shapes_without_handlers)" 'BEGIN { print a - b }')
row "collision pass (step with - without it)" "$pass" us "$(us "$tmp/world" BM_grid_lookups)" "its grid lookups alone" 2
bare=$(us "$tmp/callback" BM_step_bare_pcall)
row "callback: empty step function, __CallFunc" "$(us "$tmp/callback" BM_step_through_callfunc)" us "$bare" "bare lua_pcall" 1.5
row "callback: the same with data" "$(us "$tmp/callback" BM_step_through_callfunc_with_data)" us "$bare" "bare lua_pcall" 1.5
row "callback: SetPos step function, __CallFunc" "$(us "$tmp/callback" BM_move_through_callfunc)" us \
    "$(us "$tmp/callback" BM_move_bare_pcall)" "bare lua_pcall" 1.5
for f in "PPM image.ppm" "TGA, run-length image.tga" "BMP, 24-bit image.bmp" "PNG of noise noise.png" \
    "PNG, well compressed smooth.png" "JPEG image.jpg" "TIFF, uncompressed image.tif" "WEBP image.webp" \
    "GIF image.gif" "PCX, run-length image.pcx" "XPM image.xpm" "XV image.xv"; do
    load_row "image load: ${f% *}, 4000x3000" "$tmp/load.${f##* }" "IMG_Load" 1.1
done
load_row "sound load: WAV, 5 min" "$tmp/sound.wav" "Mix_LoadWAV" 1.1
# The FLAC walk restores every sample, about the work of libFLAC's decode.
load_row "sound load: FLAC, 5 min" "$tmp/sound.flac" "Mix_LoadWAV" 1.5
# The Ogg walk reads every page and the first bytes of every packet.
load_row "sound load: Ogg Vorbis, 5 min" "$tmp/sound.ogg" "Mix_LoadWAV" 1.1
for f in "WAV sound.wav" "AIFF sound.aiff" "Ogg Vorbis sound.ogg" "FLAC sound.flac" "MOD sound.mod"; do
    load_row "music start: ${f% *}, 5 min" "$tmp/music.${f##* }" "Mix_LoadMUS (no goal)" -
done
load_row "music start: FLAC, 5 min" "$tmp/flac" "full libFLAC decode" 0.1
row "start-up of the example game" "$(m "$tmp/start.ms")" ms "$(m "$tmp/bare.ms")" "bare GL start-up (no goal)" -
row "peak memory of the example game (2 s)" "$(m "$tmp/run.kb")" KiB "$(m "$tmp/bare.kb")" "bare GL's (no goal)" -
echo "($runs runs each; frame figures are wall milliseconds per frame over 3 windows of 150 frames per run;"
echo " step, callback and load figures are CPU time; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
