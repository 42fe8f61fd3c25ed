# okaygate for linux/arm/v5 and linux/arm/v6 (one build, named armv5:
# ARMv5TE with soft float, Debian's armel): arm-linux-gnueabi-g++, run by
# qemu-arm-static (an ARMv5 CPU: -cpu arm926) where this machine is not one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -cpu arm926)
