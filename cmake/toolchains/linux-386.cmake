# okaygate for linux/386: i686-linux-gnu-g++, run by qemu-i386-static where this machine is not one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386-static)
# Debian's multiarch name for musl's files (the compiler's triple says i686).
set(OKAYGATE_MUSL_TRIPLE i386-linux-musl)
