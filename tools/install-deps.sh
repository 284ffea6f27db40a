#!/bin/sh
# Installs everything the engine and its tests need on Debian 12, for the
# x86-64 build and the 32-bit x86 build (whose programs run under qemu-user
# where the kernel cannot execute them).
set -eu
if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    g++ g++-multilib cmake ninja-build pkg-config \
    liblua5.1-0-dev libsdl1.2-dev libsdl-image1.2-dev libsdl-mixer1.2-dev uthash-dev \
    libgtest-dev googletest libbenchmark-dev \
    xvfb xauth libgl1-mesa-dri libglx-mesa0 \
    liblua5.1-0:i386 libsdl1.2debian:i386 libsdl-image1.2:i386 libsdl-mixer1.2:i386 \
    libgl1:i386 libglx-mesa0:i386 libgl1-mesa-dri:i386 libgtest-dev:i386 libbenchmark-dev:i386 \
    qemu-user \
    freepats timgm6mb-soundfont
# The last two give SDL_mixer its MIDI players, which the MIDI tests play
# through: Timidity's patches, and the default sound font that makes it use
# FluidSynth instead.
