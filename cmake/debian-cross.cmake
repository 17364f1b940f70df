# Cross build with Debian's cross compiler for DUSTEL_TRIPLET and the target architecture's
# development packages installed beside the host's (multiarch: dpkg --add-architecture). Included
# by cmake/toolchain-ARCH.cmake, which names the architecture; scripts/package ARCH installs
# what this needs. The test programs run under qemu-user: CMake runs them through
# CMAKE_CROSSCOMPILING_EMULATOR, and the programs they start themselves through the kernel's
# binfmt_misc entry that qemu-user-binfmt registers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DUSTEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DUSTEL_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DUSTEL_TRIPLET})

# Libraries, CMake packages and pkg-config modules of the target only; headers may be the
# host's, which multiarch shares.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${DUSTEL_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(DUSTEL_QEMU ${DUSTEL_QEMU_NAME})
if(DUSTEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DUSTEL_QEMU})
endif()

# GNUInstallDirs gives Debian's multiarch library directory only to native builds; the packages
# of another architecture need it as much.
set(CMAKE_INSTALL_LIBDIR "lib/${DUSTEL_TRIPLET}" CACHE PATH "Object code libraries (lib/TRIPLET)")
