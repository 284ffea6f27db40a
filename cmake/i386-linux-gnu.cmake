# 32-bit x86 build on an x86-64 Debian host: the i386 runtime libraries sit beside
# the amd64 -dev packages, whose headers serve both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE arithmetic keeps single-precision results identical to the 64-bit build.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Kernels without IA-32 emulation cannot exec the result: run it under qemu-user.
# -DTARNWICK_FORCE_QEMU=ON takes that path on any kernel, so it can be tested anywhere.
execute_process(COMMAND sh -c "p=/tmp/.m32probe.$$; printf 'int main(){return 0;}' | gcc -m32 -x c - -o $p && $p; r=$?; rm -f $p; exit $r"
                RESULT_VARIABLE _m32_native OUTPUT_QUIET ERROR_QUIET)
if(NOT _m32_native EQUAL 0 OR TARNWICK_FORCE_QEMU)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_I386}" CACHE FILEPATH "" FORCE)
else()
  unset(CMAKE_CROSSCOMPILING_EMULATOR CACHE)
endif()
