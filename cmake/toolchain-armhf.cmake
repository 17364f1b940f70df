# 32-bit ARMv7 with hardware floating point: Raspberry Pi 2, 3 and 4 on a 32-bit system.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DUSTEL_TRIPLET arm-linux-gnueabihf)
set(DUSTEL_QEMU_NAME qemu-arm)
set(DUSTEL_DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
