# SPDX-License-Identifier: MIT
#
# The device code's build, shared by the device's folders (package/,
# version/, cli/): sorvane_device_code(TARGET) gives TARGET the options of
# sorvane_build_options (FUZZED) and these:
#
#   - no exceptions, no RTTI, nothing from the C++ runtime at run time
#     (SORVANE_DEVICE_FLAGS), on the C++ sources only: the assembler
#     (package/*_arm5te.S) takes none of them; and the device sanitizers of
#     SORVANE_DEVICE_SANITIZE, e.g. "undefined" (preset arm-ubsan): the tool
#     and sorvane_device are instrumented, and everything that links them
#     links the sanitizer's runtime (cli/), while the test code builds as
#     usual; a finding aborts the run
#   - large-file support: with a 32-bit off_t a package file of 2 GiB or
#     more could not be opened (fopen64 is what opens it), nor an output
#     grow past it. The device code does no offset arithmetic of its own;
#     the C library does it all. Public, so that the tests share the tool's
#     view of the C library's types.
#   - small code: -Os (a source file's options, such as package/'s -O2 for
#     the two hot loops, follow the target's), except in Debug, which stays
#     as the debugger wants it; every function and datum in a section of
#     its own, so that the tool's link leaves out what it does not use
set(SORVANE_DEVICE_FLAGS $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions$<SEMICOLON>-fno-rtti>)
set(SORVANE_DEVICE_SANITIZE "" CACHE STRING "Sanitizers for the device code (-fsanitize=LIST)")
if(SORVANE_DEVICE_SANITIZE)
    list(APPEND SORVANE_DEVICE_FLAGS -fsanitize=${SORVANE_DEVICE_SANITIZE}
         -fno-sanitize-recover=${SORVANE_DEVICE_SANITIZE})
endif()
# Whether a build type tunes the device code (all but Debug).
set(SORVANE_TUNED $<NOT:$<CONFIG:Debug>>)

function(sorvane_device_code target)
    sorvane_build_options(${target} FUZZED)
    target_compile_definitions(${target} PUBLIC _FILE_OFFSET_BITS=64)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${SORVANE_DEVICE_FLAGS})
    target_compile_options(${target} PRIVATE $<${SORVANE_TUNED}:-Os>)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
endfunction()
