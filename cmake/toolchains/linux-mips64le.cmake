# okaygate for linux/mips64le: mips64el-linux-gnuabi64-g++, run by qemu-mips64el-static where this machine is not one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el-static)
# Debian's multiarch name for musl's files (the compiler's says gnuabi64).
set(OKAYGATE_MUSL_TRIPLE mips64el-linux-musl)
