# SPDX-License-Identifier: MIT
#
# The options every target of this project is built with, set on each
# target by sorvane_build_options(TARGET [FUZZED]) in the folder that makes
# it, never as global flags, so that code built from elsewhere (GoogleTest
# from its sources on a cross build) takes none of them:
#
#   warnings             -Wall -Wextra -Wpedantic -Wshadow, errors with
#                        SORVANE_WERROR (every preset)
#   SORVANE_SANITIZE     sanitizers for all of the project's code, e.g.
#                        "address,undefined" (the asan and fuzz presets):
#                        compiled in, every report aborting the run, and
#                        the runtime linked into the executables (the
#                        preloaded modules are left alone)
#   FUZZED               code the libFuzzer targets exercise (the device
#                        code and the host library): with SORVANE_BUILD_FUZZ,
#                        built with libFuzzer's coverage instrumentation
#
# The build's tests ask SORVANE_SANITIZE, not the flags, what a build is.
set(SORVANE_SANITIZE "" CACHE STRING
    "Sanitizers for all of the project's code (-fsanitize=LIST, e.g. address,undefined)")

# SORVANE_WERROR_FLAG is for the commands that call a compiler directly
# as well (bench/).
set(SORVANE_WERROR_FLAG "")
if(SORVANE_WERROR)
    set(SORVANE_WERROR_FLAG -Werror)
endif()

function(sorvane_build_options target)
    cmake_parse_arguments(PARSE_ARGV 1 OPTIONS "FUZZED" "" "")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow ${SORVANE_WERROR_FLAG})
    # GCC on ARM notes every function that passes certain structures by
    # value ("parameter passing ... changed in GCC 7.1"): a change against
    # objects built by compilers older than 7.1, which nothing here links
    # with.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
    endif()
    # Not the modules, which are preloaded into programs (a shell, the
    # tool) that may not carry the sanitizers' runtime.
    get_target_property(type ${target} TYPE)
    if(SORVANE_SANITIZE AND NOT type STREQUAL "MODULE_LIBRARY")
        target_compile_options(${target} PRIVATE -fsanitize=${SORVANE_SANITIZE}
                               -fno-sanitize-recover=all -fno-omit-frame-pointer)
        if(type STREQUAL "EXECUTABLE")
            target_link_options(${target} PRIVATE -fsanitize=${SORVANE_SANITIZE})
        endif()
    endif()
    if(OPTIONS_FUZZED AND SORVANE_BUILD_FUZZ)
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
endfunction()
