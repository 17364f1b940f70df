# 64-bit ARM: Raspberry Pi 3, 4 and 5 on a 64-bit system, other arm64 boards.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DUSTEL_TRIPLET aarch64-linux-gnu)
set(DUSTEL_QEMU_NAME qemu-aarch64)
set(DUSTEL_DEBIAN_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
