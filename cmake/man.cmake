# SPDX-License-Identifier: MIT
# Man pages: scdoc sources in docs/man/ (NAME.SECTION.scd), turned into roff
# at build time by scdoc (Debian package scdoc). Built with SORVANE_BUILD_MAN,
# which follows SORVANE_BUILD_PACK by default: a workstation build needs
# scdoc, a device build does not unless it asks for sorvane's page.
# With SOURCE_DATE_EPOCH set, scdoc dates the pages by it, so they are
# reproducible like the binaries.
if(SORVANE_BUILD_MAN)
    find_program(SORVANE_SCDOC scdoc)
    if(NOT SORVANE_SCDOC)
        message(FATAL_ERROR "scdoc not found: the man pages need it (Debian package scdoc); "
                            "or configure with -DSORVANE_BUILD_MAN=OFF")
    endif()
endif()

# sorvane_add_man_page(NAME SECTION OUT_VAR): builds docs/man/NAME.SECTION.scd
# into man/NAME.SECTION in the build tree with the default target, sets
# OUT_VAR to its path for an install() rule, and adds it to the global
# property SORVANE_MAN_PAGES, which the man page test renders.
function(sorvane_add_man_page name section out_var)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
    set(page ${PROJECT_BINARY_DIR}/man/${name}.${section})
    # A failed run leaves no page behind to pass for a built one.
    add_custom_command(
        OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND sh -c "\"$0\" <\"$1\" >\"$2.tmp\" && mv \"$2.tmp\" \"$2\""
                ${SORVANE_SCDOC} ${source} ${page}
        DEPENDS ${source}
        COMMENT "Building man page ${name}(${section})"
        VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${page})
    set_property(GLOBAL APPEND PROPERTY SORVANE_MAN_PAGES ${page})
    set(${out_var} ${page} PARENT_SCOPE)
endfunction()
