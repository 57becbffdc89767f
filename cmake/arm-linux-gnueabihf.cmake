# Cross build for 32-bit ARM hard-float Linux with Debian's cross toolchain
# (g++-arm-linux-gnueabihf) and the armhf builds of the libraries
# (dpkg --add-architecture armhf; libmbedtls-dev:armhf and the rest).
#
# Target programs run on the build machine through qemu-arm user-mode
# emulation; binfmt_misc is not relied on, so CTest is given the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VELQUORA_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELQUORA_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${VELQUORA_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELQUORA_TARGET_TRIPLET}-g++)

# The cross binutils; CMake would guess these from the compiler's name, but
# the export and SONAME checks must never fall back to the host's tools.
find_program(CMAKE_NM NAMES ${VELQUORA_TARGET_TRIPLET}-nm REQUIRED)
find_program(CMAKE_READELF NAMES ${VELQUORA_TARGET_TRIPLET}-readelf REQUIRED)
find_program(CMAKE_STRIP NAMES ${VELQUORA_TARGET_TRIPLET}-strip REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${VELQUORA_TARGET_TRIPLET}-objdump REQUIRED)

# Every executable target that a test runs goes through the emulator. -L
# gives it the cross C library's loader, /usr/arm-linux-gnueabihf/lib/
# ld-linux-armhf.so.3. That loader must get the C library it was built with:
# left to the system's library cache it takes libc6:armhf's libc.so.6 from
# /lib/arm-linux-gnueabihf, a different glibc build, and every fork() then
# crashes the child (death tests, system(), popen()). LD_LIBRARY_PATH in the
# emulated program's environment puts the matching C and C++ runtime first;
# the armhf libraries themselves still come from /usr/lib/arm-linux-gnueabihf.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-arm -L /usr/${VELQUORA_TARGET_TRIPLET}
  -E LD_LIBRARY_PATH=/usr/${VELQUORA_TARGET_TRIPLET}/lib)

# Debian keeps the armhf libraries beside the host's, in the multiarch
# directories under /usr, so the search root stays "/" and the architecture
# subdirectory does the selecting. The host's own library directories are
# ignored outright, so that no find_library, find_package or pkg-config
# lookup can hand the linker an x86-64 library.
set(CMAKE_FIND_ROOT_PATH /usr/${VELQUORA_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/local/lib/x86_64-linux-gnu
  /usr/lib64 /lib64 /usr/lib32 /lib32)

# pkg-config (FindPkgConfig, and FindOpenSSL's own use of it) reads only the
# armhf and architecture-independent .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VELQUORA_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
