# SPDX-License-Identifier: MIT
# The device: 32-bit ARM (armv5te), soft-float, Debian's arm-linux-gnueabi
# cross compiler. Programs built for it run here under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# The device's instruction set and float ABI, stated rather than left to the
# compiler's defaults. The CRC-32 tuning (crc32.cpp and checksum.cpp at -O2,
# the rest of the device code at -Os) was measured for armv5te: on another
# architecture the register pressure, and so the right choice, may differ.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
# The hand-written loops (package/*_arm5te.S) are assembled for the same core.
set(CMAKE_ASM_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")

set(SORVANE_ARM_SYSROOT /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH ${SORVANE_ARM_SYSROOT})
# A private root of unpacked armel libraries (scripts/armel-root.sh: the
# signing build's libsodium), searched after the toolchain's own and found
# at run time through LD_LIBRARY_PATH; never installed into the machine.
set(SORVANE_ARMEL_ROOT "" CACHE PATH "Unpacked armel libraries (scripts/armel-root.sh)")
if(SORVANE_ARMEL_ROOT)
    list(APPEND CMAKE_FIND_ROOT_PATH ${SORVANE_ARMEL_ROOT})
endif()
# pkg-config (a signing device's libsodium) reads the target's .pc files
# alone, never the build machine's, whose libraries would fail the link: the
# private root's with SORVANE_ARMEL_ROOT (Debian's files name /usr, which
# PKG_CONFIG_SYSROOT_DIR maps into the root), else the toolchain's sysroot's.
# An environment that names its own PKG_CONFIG_LIBDIR keeps it; so does each
# try_compile, which reads this file again in the same process.
# SORVANE_TARGET_LIBRARIES_NOTE ends the configure's message when a library
# is missing (cmake/dependencies.cmake).
if(SORVANE_ARMEL_ROOT)
    set(SORVANE_TARGET_PKG_CONFIG_LIBDIR
        "${SORVANE_ARMEL_ROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${SORVANE_ARMEL_ROOT}/usr/share/pkgconfig")
    string(CONCAT SORVANE_TARGET_LIBRARIES_NOTE
        "The toolchain file looks in SORVANE_ARMEL_ROOT (${SORVANE_ARMEL_ROOT}) alone: "
        "scripts/armel-root.sh ${SORVANE_ARMEL_ROOT} unpacks Debian's armel libsodium there.")
else()
    set(SORVANE_TARGET_PKG_CONFIG_LIBDIR
        "${SORVANE_ARM_SYSROOT}/lib/pkgconfig:${SORVANE_ARM_SYSROOT}/share/pkgconfig")
    string(CONCAT SORVANE_TARGET_LIBRARIES_NOTE
        "The toolchain file looks in the toolchain's sysroot (${SORVANE_ARM_SYSROOT}), and "
        "SORVANE_ARMEL_ROOT is not set: for Debian's armel libsodium run scripts/armel-root.sh "
        "and configure with -DSORVANE_ARMEL_ROOT=$PWD/build/armel-root.")
endif()
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(ENV{PKG_CONFIG_LIBDIR} "${SORVANE_TARGET_PKG_CONFIG_LIBDIR}")
    if(SORVANE_ARMEL_ROOT)
        set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SORVANE_ARMEL_ROOT}")
    else()
        unset(ENV{PKG_CONFIG_SYSROOT_DIR})
    endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(SORVANE_QEMU_ARM qemu-arm)
if(SORVANE_QEMU_ARM)
    # The toolchain's own C library comes first, so that an armel C library
    # installed through multiarch (in /lib/arm-linux-gnueabi and the loader
    # cache, which the guest's loader reads as well) is never the one found.
    set(SORVANE_ARM_LIBRARY_PATH ${SORVANE_ARM_SYSROOT}/lib)
    if(SORVANE_ARMEL_ROOT)
        string(APPEND SORVANE_ARM_LIBRARY_PATH ":${SORVANE_ARMEL_ROOT}/usr/lib/arm-linux-gnueabi")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVANE_QEMU_ARM} -L ${SORVANE_ARM_SYSROOT}
        -E LD_LIBRARY_PATH=${SORVANE_ARM_LIBRARY_PATH})
endif()
