# okaygate for linux/riscv64: riscv64-linux-gnu-g++, run by qemu-riscv64-static where this machine is not one.
# Debian 12 has no riscv64 musl package: musl is built from Debian's source
# package into OKAYGATE_MUSL_PREFIX (cmake/musl-from-source.sh; the dist
# target does it and passes the folder).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64-static)
