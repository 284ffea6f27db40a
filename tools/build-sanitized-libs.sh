#!/bin/bash
# Builds ASan+UBSan-instrumented copies of the libraries the engine decodes
# with, from Debian's own source packages of the versions installed, so that
# the sanitizer build sees faults inside them and not only the crashes they
# happen to cause. tools/fuzz.sh -F (and so the file fuzz tests of a
# -DTARNWICK_SANITIZE=ON build) load them from build-libs/lib when they are
# there. Not needed by CI. Made for Debian 12 (x86-64): SDL_mixer 1.2.12-17,
# libmikmod 3.3.11.1-7, libmad 0.15.1b-10.1, libFLAC 1.4.2+ds-2, libogg 1.3.5-3,
# libvorbis 1.3.7-1, SDL_image 1.2.12-13.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<EOF
usage: tools/build-sanitized-libs.sh [-p PREFIX] [-w WORKDIR] [-s SRCDIR] [-j JOBS] [-n]
  -p PREFIX   install into PREFIX (default: build-libs in the repository,
              which git ignores); the libraries land in PREFIX/lib
  -w WORKDIR  sources and build trees (default: PREFIX/work)
  -s SRCDIR   take the unpacked source packages from SRCDIR (directories
              named as apt-get source names them) instead of apt-get source
  -j JOBS     parallel make jobs (default 3)
  -n          install no build dependencies and add no deb-src entry (as a
              user who is not root, when they are there already)
It adds a deb-src entry beside the system's deb entries when there is none,
installs the build dependencies by name (never apt-get build-dep, which swaps
out the JACK library SDL links while it runs) and fetches the sources (apt-get
source). The instrumented SDL_mixer must list the same decoders as the
system's; the script compares the two lists and fails when they differ. Libraries whose source cannot be had are skipped, and the
end says which. Use them with a sanitizer build only:
  LD_LIBRARY_PATH=PREFIX/lib build-asan/tests/file_fuzz -r 60 FILE...
Exit status: 0 when SDL_mixer and libmikmod were built, 1 otherwise.
EOF
}

prefix=$root/build-libs work= src_dir= jobs=3 no_root=0
while getopts "p:w:s:j:nh" opt; do
    case $opt in
    p) prefix=$OPTARG ;;
    w) work=$OPTARG ;;
    s) src_dir=$OPTARG ;;
    j) jobs=$OPTARG ;;
    n) no_root=1 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
mkdir -p "$prefix" || exit 2
prefix=$(cd "$prefix" && pwd)
: "${work:=$prefix/work}"
mkdir -p "$work" || exit 2
work=$(cd "$work" && pwd)
[ -n "$src_dir" ] && src_dir=$(cd "$src_dir" && pwd)

apt=/etc/apt
say() { echo "build-sanitized-libs: $*"; }
fail() { say "$*" >&2; exit 1; }

# The engine's sanitizer flags (CMakeLists.txt, TARNWICK_SANITIZE), less
# -fno-sanitize-recover: a library's UBSan report is printed and the program
# goes on, so one report does not hide the ones after it (the file fuzz
# counts each). Less shifts: libmikmod shifts negative samples into the sign
# bit on every file, and rates and bits by 32 or more, which x86 takes
# modulo 32 (the engine's checks count on that); and less the null checks
# of arguments, for SDL_mixer's players copy 0 bytes from no buffer at a
# stream's end. GCC links the shared ASan runtime, which the engine's
# programs load first.
san="-fsanitize=address,undefined,float-cast-overflow"
cflags="$san -fno-sanitize=shift,nonnull-attribute -fno-omit-frame-pointer -g -O1"
# Configure's test programs are instrumented too; their leaks are no concern.
export ASAN_OPTIONS=detect_leaks=0

skipped=() built=()
log_of() { echo "$work/$1.log"; }

# --- sources -------------------------------------------------------------------

# add_deb_src: a deb-src entry for every deb entry of this release, when
# there is none (apt-get source and build-dep need one).
add_deb_src() {
    local codename files
    if grep -qs -E '^[[:space:]]*Types:.*deb-src' "$apt"/sources.list.d/*.sources ||
        grep -qs -E '^[[:space:]]*deb-src[[:space:]]' "$apt"/sources.list "$apt"/sources.list.d/*.list; then
        return 0
    fi
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || fail "cannot tell this system's release from /etc/os-release"
    # deb822 stanzas of this release (not those of other vendors' archives)
    # become deb-src stanzas in a file of their own.
    files=$(grep -l -s -E "^[[:space:]]*Suites:.*\\b$codename\\b" "$apt"/sources.list.d/*.sources)
    if [ -n "$files" ]; then
        # shellcheck disable=SC2086 # one name a word
        awk -v rel="$codename" '
            function flush() { if (keep && stanza != "") printf "%s\n", stanza; stanza = ""; keep = 0 }
            /^[[:space:]]*$/ { flush(); next }
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1; else deb = 0
                                    $0 = "Types: deb-src" }
            /^[[:space:]]*Suites:/ { if ($0 ~ ("[[:space:]]" rel "([[:space:]-]|$)")) suite = 1; else suite = 0 }
            { stanza = stanza $0 "\n"; keep = deb && suite }
            END { flush() }' $files > "$apt"/sources.list.d/tarnwick-deb-src.sources
    fi
    grep -h -s -E "^[[:space:]]*deb[[:space:]].*[[:space:]]$codename([[:space:]-]|$)" "$apt"/sources.list "$apt"/sources.list.d/*.list |
        sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' > "$apt"/sources.list.d/tarnwick-deb-src.list
    [ -s "$apt"/sources.list.d/tarnwick-deb-src.list ] || rm -f "$apt"/sources.list.d/tarnwick-deb-src.list
    [ -s "$apt"/sources.list.d/tarnwick-deb-src.sources ] || rm -f "$apt"/sources.list.d/tarnwick-deb-src.sources
    ls "$apt"/sources.list.d/tarnwick-deb-src.* >/dev/null 2>&1 ||
        fail "no deb entry of $codename found to add a deb-src entry beside"
    say "added $(ls "$apt"/sources.list.d/tarnwick-deb-src.* | tr "\n" " ")beside the deb entries"
}

# source_version BINARY: the source version of an installed binary package.
source_version() {
    dpkg-query -W -f '${source:Version}' "$1:$(dpkg --print-architecture)" 2>/dev/null
}

# fetch SOURCE BINARY: unpacks the source package of the installed BINARY
# into $work and prints its directory; fails when it cannot be had.
fetch() {
    local pkg=$1 version dir
    version=$(source_version "$2")
    [ -n "$version" ] || { say "$2 is not installed" >&2; return 1; }
    # apt-get source names it PACKAGE-UPSTREAM (no epoch, no Debian revision).
    dir=${version#*:} dir=$pkg-${dir%-*}
    if [ -n "$src_dir" ]; then
        [ -d "$src_dir/$dir" ] || { say "no $src_dir/$dir" >&2; return 1; }
        rm -rf "${work:?}/$dir" && cp -a "$src_dir/$dir" "$work/" || return 1
    else
        rm -rf "${work:?}/$dir"
        # apt-get source unpacks with the package's patches applied.
        (cd "$work" && apt-get source -q "$pkg=$version") >> "$(log_of fetch)" 2>&1 || {
            say "apt-get source $pkg=$version failed: $(grep -a -E '^E: ' "$(log_of fetch)" | tail -n 1)" >&2
            # Some mirrors serve the upstream tarball but not Debian's diff:
            # only libmad may then be built from the bare upstream tree (the
            # end warns), the others' Debian patches change what they do.
            local orig
            orig=$(ls "$work/${pkg}_${dir#"$pkg"-}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1)
            [ "$pkg" = libmad ] && [ -n "$orig" ] || return 1
            rm -rf "${work:?}/$dir" && tar -x -C "$work" -f "$orig" || return 1
            say "unpacked $orig without Debian's patches" >&2
        }
    fi
    [ -d "$work/$dir" ] || { say "apt-get source made no $work/$dir" >&2; return 1; }
    echo "$work/$dir"
}

# instrumented LIB: whether PREFIX/lib/LIB loads ASan's runtime.
instrumented() {
    objdump -p "$prefix/lib/$1" 2>/dev/null | grep -q 'NEEDED *libasan\.so'
}

# --- the libraries ---------------------------------------------------------------

# libmikmod, configured as debian/rules configures it.
build_mikmod() {
    local dir log
    dir=$(fetch libmikmod libmikmod3) || return 1
    log=$(log_of libmikmod)
    mkdir -p "$dir/build" && cd "$dir/build" || return 1
    { CFLAGS="$cflags" LDFLAGS="$san" ../configure --prefix="$prefix" --libdir="$prefix/lib" \
        --disable-static --disable-esd --enable-openal --enable-alsa --enable-sdl --enable-sdl2 &&
        make -j"$jobs" && make install; } > "$log" 2>&1 || { say "libmikmod failed; see $log" >&2; return 1; }
    instrumented libmikmod.so.3 || { say "libmikmod.so.3 is not instrumented; see $log" >&2; return 1; }
}

# libmad, as debian/rules builds it for amd64: Debian's amd64-64bit.diff
# picks the 64-bit fixed-point multiply there, which upstream's configure
# leaves to the default. Debian's patches come with its source package; a
# bare upstream tree (-s, without debian/) still builds, and the end says so.
build_mad() {
    local dir log
    dir=$(fetch libmad libmad0) || return 1
    log=$(log_of libmad)
    mkdir -p "$dir/build" && cd "$dir/build" || return 1
    # Less signed overflow: its fixed-point synthesis and IMDCT wrap on the
    # loud samples of any damaged frame (a tenth of random mutants of the
    # seeds), which no check short of decoding could tell; ASan and the rest
    # of UBSan stay.
    # This libtool drops -fsanitize from LDFLAGS: -XCClinker hands it on.
    { CFLAGS="$cflags -fno-sanitize=signed-integer-overflow" LDFLAGS="$san" ../configure --prefix="$prefix" \
        --libdir="$prefix/lib" --disable-static --enable-fpm=64bit &&
        make -j"$jobs" LDFLAGS="-XCClinker $san" && make install; } > "$log" 2>&1 ||
        { say "libmad failed; see $log" >&2; return 1; }
    instrumented libmad.so.0 || { say "libmad.so.0 is not instrumented; see $log" >&2; return 1; }
}

# libogg, as debian/rules builds it (configure's defaults).
build_ogg() {
    local dir log
    dir=$(fetch libogg libogg0) || return 1
    log=$(log_of libogg)
    mkdir -p "$dir/build" && cd "$dir/build" || return 1
    { CFLAGS="$cflags" LDFLAGS="$san" ../configure --prefix="$prefix" --libdir="$prefix/lib" --disable-static &&
        make -j"$jobs" -C src LDFLAGS="-XCClinker $san" && make -C src install && make -C include install &&
        make install-pkgconfigDATA; } > "$log" 2>&1 || { say "libogg failed; see $log" >&2; return 1; }
    instrumented libogg.so.0 || { say "libogg.so.0 is not instrumented; see $log" >&2; return 1; }
}

# libvorbis with libvorbisfile, as debian/rules configures it, against the
# libogg above (found by pkg-config in PREFIX).
build_vorbis() {
    local dir log
    dir=$(fetch libvorbis libvorbis0a) || return 1
    log=$(log_of libvorbis)
    [ -f "$prefix/lib/libogg.so.0" ] || { say "libvorbis needs the instrumented libogg" >&2; return 1; }
    cd "$dir" || return 1
    { autoreconf -i -f -I m4 && mkdir -p build && cd build &&
        PKG_CONFIG_PATH=$prefix/lib/pkgconfig CFLAGS="$cflags" LDFLAGS="$san -L$prefix/lib" \
        ../configure --prefix="$prefix" --libdir="$prefix/lib" --disable-static --with-pic \
            --with-ogg="$prefix" &&
        make -j"$jobs" -C lib LDFLAGS="-XCClinker $san -L$prefix/lib" && make -C lib install &&
        make -C include install; } > "$log" 2>&1 || { say "libvorbis failed; see $log" >&2; return 1; }
    instrumented libvorbis.so.0 && instrumented libvorbisfile.so.3 &&
        objdump -p "$prefix/lib/libvorbisfile.so.3" | grep -q 'NEEDED *libvorbis\.so\.0' ||
        { say "libvorbis.so.0 or libvorbisfile.so.3 is not instrumented; see $log" >&2; return 1; }
}

# SDL_mixer, configured as debian/rules configures it: every decoder linked,
# none loaded with dlopen, libmad for MP3; against the libmikmod, libmad,
# libogg and libvorbisfile above (found again by their SONAMEs in PREFIX/lib
# when it is loaded).
build_mixer() {
    local dir log
    dir=$(fetch sdl-mixer1.2 libsdl-mixer1.2) || return 1
    log=$(log_of sdl-mixer)
    cd "$dir" || return 1
    # As dh_autoreconf does: Debian's patches change configure.in.
    { AUTOMAKE="automake --foreign" autoreconf -f -i &&
        mkdir -p build && cd build &&
        PATH=$prefix/bin:$PATH CFLAGS="$cflags -pipe -Wall" \
        CPPFLAGS="-I$prefix/include "'-DMIX_INIT_SOUNDFONT_PATHS=\"/usr/share/sounds/sf3/default-GM.sf3\"' \
        LDFLAGS="$san -L$prefix/lib -Wl,--no-undefined -Wl,-Bsymbolic -Wl,--as-needed" \
        ../configure --prefix="$prefix" --libdir="$prefix/lib" --disable-static \
            --enable-music-cmd --enable-music-wave --enable-music-mod --enable-music-ogg \
            --disable-music-mp3 --enable-music-mp3-mad-gpl \
            --enable-music-timidity-midi --enable-music-native-midi \
            --disable-music-mod-shared --disable-music-ogg-shared --disable-music-mp3-shared \
            --disable-music-flac-shared --disable-music-fluidsynth-shared &&
        # The library only: its two sample players are not linked with ASan.
        make -j"$jobs" build/libSDL_mixer.la && make install-hdrs install-lib; } > "$log" 2>&1 ||
        { say "SDL_mixer failed; see $log" >&2; return 1; }
    grep -q -- '-DMOD_MUSIC' "$dir/build/Makefile" && ! grep -q -- '-DMOD_DYNAMIC' "$dir/build/Makefile" ||
        { say "SDL_mixer was configured without a linked libmikmod; see $log" >&2; return 1; }
    # The decoder lists name FluidSynth only where a sound font is installed:
    # without one they match whether it was built in or not.
    grep -q -- '-DUSE_FLUIDSYNTH_MIDI' "$dir/build/Makefile" && ! grep -q -- '-DFLUIDSYNTH_DYNAMIC' "$dir/build/Makefile" &&
        grep -q -- '-DUSE_TIMIDITY_MIDI' "$dir/build/Makefile" ||
        { say "SDL_mixer was configured without a linked FluidSynth or without Timidity; see $log" >&2; return 1; }
    objdump -p "$prefix/lib/libSDL_mixer-1.2.so.0" | grep -q 'NEEDED *libmikmod\.so\.3' &&
        objdump -p "$prefix/lib/libSDL_mixer-1.2.so.0" | grep -q 'NEEDED *libfluidsynth\.so\.' &&
        objdump -p "$prefix/lib/libSDL_mixer-1.2.so.0" | grep -q 'NEEDED *libmad\.so\.0' &&
        objdump -p "$prefix/lib/libSDL_mixer-1.2.so.0" | grep -q 'NEEDED *libvorbisfile\.so\.3' &&
        instrumented libSDL_mixer-1.2.so.0 || { say "libSDL_mixer-1.2.so.0 is not right; see $log" >&2; return 1; }
    same_decoders
}

# decoders [LIBDIR]: the chunk and music decoders that SDL_mixer lists once
# the mixer is open, with the system's library or the one in LIBDIR.
decoders() {
    local probe=$work/decoders
    [ -x "$probe" ] || printf '%s\n' '#include <SDL.h>' '#include <SDL_mixer.h>' \
        '#include <stdio.h>' 'int main(int c, char **v) { (void)c; (void)v;' \
        ' if (SDL_Init(SDL_INIT_AUDIO) || Mix_OpenAudio(22050, AUDIO_S16SYS, 2, 1024)) return 1;' \
        ' for (int i = 0; i < Mix_GetNumChunkDecoders(); i++) printf("chunk %s\n", Mix_GetChunkDecoder(i));' \
        ' for (int i = 0; i < Mix_GetNumMusicDecoders(); i++) printf("music %s\n", Mix_GetMusicDecoder(i));' \
        ' Mix_CloseAudio(); SDL_Quit(); return 0; }' |
        gcc -x c - -o "$probe" $(sdl-config --cflags) -lSDL_mixer $(sdl-config --libs) || return 1
    if [ -n "${1:-}" ]; then
        LD_PRELOAD=$(gcc -print-file-name=libasan.so) LD_LIBRARY_PATH=$1 \
            SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=0 "$probe"
    else
        SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=0 "$probe"
    fi
}

# same_decoders: fails, showing both lists, where the instrumented SDL_mixer
# would decode a format otherwise than the system's (as without FluidSynth).
same_decoders() {
    local ours theirs
    theirs=$(decoders) || { say "the decoder probe fails with the system's SDL_mixer" >&2; return 1; }
    ours=$(decoders "$prefix/lib") || { say "the decoder probe fails with the instrumented SDL_mixer" >&2; return 1; }
    [ "$ours" = "$theirs" ] && return 0
    say "the instrumented SDL_mixer's decoders differ from the system's:" >&2
    diff <(echo "$theirs") <(echo "$ours") | sed -n 's/^[<>]/  &/p' >&2
    return 1
}

# libFLAC alone (no tools, no C++ library), as debian/rules configures it.
build_flac() {
    local dir log
    dir=$(fetch flac libflac12) || return 1
    log=$(log_of flac)
    mkdir -p "$dir/build" && cd "$dir/build" || return 1
    # This libtool drops -fsanitize from LDFLAGS: -XCClinker hands it on.
    { CFLAGS="$cflags" LDFLAGS="$san" ../configure --prefix="$prefix" --libdir="$prefix/lib" \
        --disable-static --disable-rpath --disable-xmms-plugin --disable-altivec --enable-sse \
        --disable-programs --disable-examples --disable-cpplibs --disable-doxygen-docs &&
        make -j"$jobs" -C src/libFLAC LDFLAGS="-XCClinker $san" && make -C src/libFLAC install; } > "$log" 2>&1 ||
        { say "libFLAC failed; see $log" >&2; return 1; }
    instrumented libFLAC.so.12 || { say "libFLAC.so.12 is not instrumented; see $log" >&2; return 1; }
}

# SDL_image: tried, so that the day its source can be had the end says so.
build_image() {
    fetch sdl-image1.2 libsdl-image1.2 > /dev/null || return 1
    say "SDL_image's source is there, but this script does not build it yet" >&2
    return 1
}

# --- main --------------------------------------------------------------------------

[ "$(uname -m)" = x86_64 ] || fail "builds for x86-64 only (this is $(uname -m))"
if [ "$no_root" = 0 ]; then
    [ "$(id -u)" = 0 ] || fail "needs root to add a deb-src entry and install build dependencies (or -n)"
    add_deb_src
    # The build dependencies of both source packages, named one by one: apt-get
    # build-dep would pick JACK 1 for libfluidsynth-dev and swap out the JACK 2
    # library that SDL links (every SDL program fails to start meanwhile), take
    # the 32-bit SDL_mixer with it, and at the end leave no libfluidsynth-dev,
    # so SDL_mixer would build without its FluidSynth player.
    say "apt-get update and install of the build dependencies (log: $(log_of apt))"
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends \
        dpkg-dev autoconf automake libtool texinfo libjack-jackd2-dev \
        libasound2-dev libopenal-dev libpulse-dev libsdl2-dev libsdl1.2-dev \
        libflac-dev libfluidsynth-dev libmad0-dev libmodplug-dev libmikmod-dev libogg-dev \
        libvorbis-dev libsmpeg-dev; } > "$(log_of apt)" 2>&1 || fail "apt-get failed; see $(log_of apt)"
fi

for lib in mikmod mad ogg vorbis mixer flac image; do
    case $lib in
    mikmod) name="libmikmod $(source_version libmikmod3)" ;;
    mad) name="libmad $(source_version libmad0)" ;;
    ogg) name="libogg $(source_version libogg0)" ;;
    vorbis) name="libvorbis $(source_version libvorbis0a)" ;;
    mixer) name="SDL_mixer $(source_version libsdl-mixer1.2)" ;;
    flac) name="libFLAC $(source_version libflac12)" ;;
    image) name="SDL_image $(source_version libsdl-image1.2)" ;;
    esac
    say "building $name"
    if (build_$lib); then built+=("$name"); else skipped+=("$name"); fi
    # SDL_mixer needs the instrumented libmikmod.
    [ "$lib" = mikmod ] && [ "${#built[@]}" = 0 ] && fail "libmikmod failed: SDL_mixer is not built either"
done
rm -f "$prefix"/lib/*.la

say "built into $prefix/lib: ${built[*]}"
for dir in "$work"/libmad-*/; do
    [ -d "$dir" ] && [ ! -d "$dir/debian" ] &&
        say "WARNING: libmad was built from $dir without Debian's patches (its length checks among them): confirm what it reports against the system's libmad"
done
[ "${#skipped[@]}" -gt 0 ] &&
    say "SKIPPED: ${skipped[*]} (the system's uninstrumented copies still load for these)"
say "use them with a sanitizer build only: LD_LIBRARY_PATH=$prefix/lib (tools/fuzz.sh -F does this by itself for $root/build-libs/lib)"
[ -f "$prefix/lib/libSDL_mixer-1.2.so.0" ] && [ -f "$prefix/lib/libmikmod.so.3" ]
