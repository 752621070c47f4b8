# SPDX-License-Identifier: MIT
# The project's dependencies, each found in one of two ways and, when
# missing, stopping the configure with a message that names it, the Debian
# package that brings it and what needs it (README.md, *Dependencies*, has the
# same table), rather than CMake's generic "Could not find a package" or "A
# required package was not found".
#
#   sorvane_find_package(NAME DEBIAN_PACKAGE WHAT [find_package arguments])
#       find_package(NAME) (its config file or CMake's module)
#   sorvane_find_pkg_config(PREFIX MODULE DEBIAN_PACKAGE WHAT [GLOBAL])
#       pkg-config's MODULE as the imported target PkgConfig::PREFIX
#
# WHAT ends the message: what needs it, and how to build without it.
#
# Both are macros, so the targets and variables they make are the caller's.
#
# A cross build must link the target's library, never the build machine's.
# pkg-config reads the .pc files of whatever directories it is given (the
# build machine's by default): a .pc file of the build machine names
# libraries that the target's search paths (CMAKE_FIND_ROOT_PATH,
# CMAKE_SYSROOT) do not hold, and the link would fail with "cannot find
# -lNAME". So every library a .pc file names must be found as a file
# of the target, or the configure stops here saying which .pc file was read.
# A toolchain file may set SORVANE_TARGET_LIBRARIES_NOTE to say where it
# looks for the target's libraries and how to add one (cmake/arm-linux-gnueabi.cmake).

macro(sorvane_find_package sorvane_name sorvane_debian sorvane_what)
    find_package(${sorvane_name} ${ARGN} QUIET)
    if(NOT ${sorvane_name}_FOUND)
        message(FATAL_ERROR "${sorvane_name} not found (Debian package ${sorvane_debian}): "
                            "${sorvane_what}")
    endif()
endmacro()

macro(sorvane_find_pkg_config sorvane_prefix sorvane_module sorvane_debian sorvane_what)
    set(sorvane_for_target "")
    if(CMAKE_CROSSCOMPILING)
        set(sorvane_for_target " for the target (${CMAKE_SYSTEM_PROCESSOR})")
    endif()
    find_package(PkgConfig QUIET)
    if(NOT PKG_CONFIG_FOUND)
        message(FATAL_ERROR "pkg-config not found (Debian package pkgconf): ${sorvane_module} is "
                            "found with it, and ${sorvane_what}")
    endif()
    pkg_check_modules(${sorvane_prefix} QUIET IMPORTED_TARGET ${ARGN} ${sorvane_module})
    if(NOT ${sorvane_prefix}_FOUND)
        if(DEFINED ENV{PKG_CONFIG_LIBDIR})
            set(sorvane_searched "PKG_CONFIG_LIBDIR (\"$ENV{PKG_CONFIG_LIBDIR}\")")
        else()
            set(sorvane_searched "its default directories (the build machine's)")
        endif()
        if(NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
            string(APPEND sorvane_searched " and PKG_CONFIG_PATH (\"$ENV{PKG_CONFIG_PATH}\")")
        endif()
        set(sorvane_debian_for "")
        if(CMAKE_CROSSCOMPILING)
            set(sorvane_debian_for ", of the target's architecture")
        endif()
        message(FATAL_ERROR
            "${sorvane_module}${sorvane_for_target} not found by pkg-config (Debian package "
            "${sorvane_debian}${sorvane_debian_for}): ${sorvane_what}. pkg-config searched "
            "${sorvane_searched}. ${SORVANE_TARGET_LIBRARIES_NOTE}")
    endif()
    # pkg_check_modules names a library by its full path when it finds the
    # file, and by its bare name when not.
    foreach(sorvane_library IN LISTS ${sorvane_prefix}_LINK_LIBRARIES)
        if(NOT IS_ABSOLUTE "${sorvane_library}")
            pkg_get_variable(sorvane_pc_dir ${sorvane_module} pcfiledir)
            message(FATAL_ERROR
                "${sorvane_module}${sorvane_for_target}: pkg-config read ${sorvane_pc_dir}/"
                "${sorvane_module}.pc, whose library \"${sorvane_library}\" (in "
                "\"${${sorvane_prefix}_LIBRARY_DIRS}\") is not among the target's libraries "
                "(CMAKE_FIND_ROOT_PATH \"${CMAKE_FIND_ROOT_PATH}\", CMAKE_SYSROOT "
                "\"${CMAKE_SYSROOT}\"): that .pc file is another machine's. Point pkg-config at "
                "the target's (PKG_CONFIG_LIBDIR, PKG_CONFIG_SYSROOT_DIR). "
                "${SORVANE_TARGET_LIBRARIES_NOTE}")
        endif()
    endforeach()
endmacro()
