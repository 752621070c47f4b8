# The device: 32-bit ARM (armv5te), soft-float, Debian's arm-linux-gnueabi
# cross compiler. Programs built for it run here under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

set(SORVANE_ARM_SYSROOT /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH ${SORVANE_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(SORVANE_QEMU_ARM qemu-arm)
if(SORVANE_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVANE_QEMU_ARM} -L ${SORVANE_ARM_SYSROOT})
endif()
