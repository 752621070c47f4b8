# SPDX-License-Identifier: MIT
#
# Whether the device code runs the hand-written ARMv5TE loops
# (package/*_arm5te.S, see package/arm5te.h), decided once when this file is
# included: the C++ compiler decides, with the C++ flags, as the code that
# calls the loops is C++. sorvane_use_arm5te_loops(TARGET SOURCES...) states
# the answer to C++ and to the assembler alike as SORVANE_ARM5TE_LOOPS
# (SOURCES relative to the folder that calls it)
# (public, so the tests that compare the loops with the portable C see the
# same). When it is yes, SOURCES are added to TARGET, and the assembler must
# take them with its own flags (CMAKE_ASM_FLAGS): a toolchain whose assembler
# flags name an architecture without those instructions stops here, with the
# assembler's words, rather than at link time with undefined references.
# The C++ flags' -D and -U options reach the assembler too; their
# C++-only options (the device code's -fno-exceptions -fno-rtti) never do.
include(CheckCXXSourceCompiles)

# At file scope, where the assembler can be enabled; checked afresh on every
# configure, as the flags may have changed.
set(SORVANE_ARM5TE_LOOPS 0)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    unset(SORVANE_CXX_TARGETS_ARM5TE CACHE)
    check_cxx_source_compiles("
        #if !(defined(__ARM_ARCH_5TE__) && defined(__ARMEL__))
        #error not little-endian ARMv5TE
        #endif
        int main() { return 0; }" SORVANE_CXX_TARGETS_ARM5TE)
    if(SORVANE_CXX_TARGETS_ARM5TE)
        set(SORVANE_ARM5TE_LOOPS 1)
        enable_language(ASM)
    endif()
endif()

function(sorvane_use_arm5te_loops target)
    target_compile_definitions(${target} PUBLIC SORVANE_ARM5TE_LOOPS=${SORVANE_ARM5TE_LOOPS})
    if(NOT SORVANE_ARM5TE_LOOPS)
        return()
    endif()

    set(sources "")
    foreach(source ${ARGN})
        list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endforeach()
    set(saved_type "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    try_compile(assembles ${CMAKE_BINARY_DIR}/CMakeFiles/sorvane_arm5te
                SOURCES ${sources}
                COMPILE_DEFINITIONS -DSORVANE_ARM5TE_LOOPS=1 -I${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE output)
    set(CMAKE_TRY_COMPILE_TARGET_TYPE "${saved_type}")
    set(ok ${assembles})
    unset(assembles CACHE)  # checked afresh on every configure, as above
    if(NOT ok)
        message(FATAL_ERROR
            "The C++ flags (\"${CMAKE_CXX_FLAGS}\") target little-endian ARMv5TE, so the device "
            "code calls the hand-written loops of ${ARGN}, but the assembler does not take them with "
            "its flags (CMAKE_ASM_FLAGS \"${CMAKE_ASM_FLAGS}\"). Give the assembler the same "
            "-march and -mfloat-abi as the C and C++ compilers. The assembler said:\n${output}")
    endif()
    target_sources(${target} PRIVATE ${ARGN})

    # The .S files go through the C preprocessor, so they take the
    # preprocessor options (-D, -U) of the C++ flags, where build systems
    # put CPPFLAGS (debhelper appends them to CFLAGS and CXXFLAGS, and leaves
    # the assembler's flags empty), unless the assembler's flags hold them
    # already (Yocto gives it the C flags).
    separate_arguments(cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
    separate_arguments(asm_flags UNIX_COMMAND "${CMAKE_ASM_FLAGS}")
    set(preprocessor_options "")
    foreach(flag IN LISTS cxx_flags)
        if(flag MATCHES "^-[DU]." AND NOT flag IN_LIST asm_flags)
            list(APPEND preprocessor_options "${flag}")
        endif()
    endforeach()
    if(preprocessor_options)
        set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                                    PROPERTIES COMPILE_OPTIONS "${preprocessor_options}")
    endif()
endfunction()
