# SPDX-License-Identifier: MIT
#
# The public keys a signing device accepts, read at configure time.
#
# SORVANE_SIGNING_KEYS is a list of files, each one Ed25519 public key:
#   - PEM (`openssl pkey -pubout`): a SubjectPublicKeyInfo, whose DER is the
#     12 bytes 302a300506032b6570032100 and the 32 key bytes;
#   - an OpenSSH line `ssh-ed25519 BASE64 [comment]`, whose blob is u32 11,
#     "ssh-ed25519", u32 32 and the 32 key bytes.
# A relative path is taken from the source directory. Anything else (another
# kind of key, a damaged file, a missing one) stops the configure with a
# message naming the file. The keys are decoded here, in CMake itself, so no
# program has to be built and run on the build machine (a cross build may not
# be able to run one).
#
# sorvane_signing_keys(OUTPUT_HEADER COUNT_VAR) writes OUTPUT_HEADER, which
# defines sorvane::SIGNING_KEYS, the raw 32-byte keys as compile-time data,
# and sets COUNT_VAR to their number (0: a build without keys, which writes
# no header).

set(SORVANE_BASE64_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(SORVANE_HEX_DIGITS "0123456789abcdef")

# sorvane_base64_to_hex(TEXT OUT_VAR ERROR_VAR): the bytes of TEXT (standard
# base64, '=' padding, no white space) as lower-case hex in OUT_VAR, or a
# reason in ERROR_VAR (empty on success).
function(sorvane_base64_to_hex text out_var error_var)
    set(${error_var} "" PARENT_SCOPE)
    set(${out_var} "" PARENT_SCOPE)
    string(LENGTH "${text}" length)
    math(EXPR remainder "${length} % 4")
    if(length EQUAL 0 OR NOT remainder EQUAL 0)
        set(${error_var} "base64 text of ${length} characters, not a whole number of groups" PARENT_SCOPE)
        return()
    endif()
    # Padding: at most two '=' at the very end.
    set(pad_count 0)
    if(text MATCHES "(=+)$")
        string(LENGTH "${CMAKE_MATCH_1}" pad_count)
    endif()
    if(pad_count GREATER 2)
        set(${error_var} "too much base64 padding" PARENT_SCOPE)
        return()
    endif()
    math(EXPR data_length "${length} - ${pad_count}")
    string(SUBSTRING "${text}" 0 ${data_length} data)
    if(NOT data MATCHES "^[A-Za-z0-9+/]*$")
        set(${error_var} "a character outside base64" PARENT_SCOPE)
        return()
    endif()
    set(hex "")
    set(bits 0)
    set(value 0)
    math(EXPR last "${data_length} - 1")
    foreach(i RANGE 0 ${last})
        string(SUBSTRING "${data}" ${i} 1 c)
        string(FIND "${SORVANE_BASE64_ALPHABET}" "${c}" index)
        math(EXPR value "(${value} << 6) | ${index}")
        math(EXPR bits "${bits} + 6")
        if(bits GREATER_EQUAL 8)
            math(EXPR bits "${bits} - 8")
            math(EXPR byte "${value} >> ${bits}")
            math(EXPR value "${value} & ((1 << ${bits}) - 1)")
            math(EXPR high "${byte} >> 4")
            math(EXPR low "${byte} & 15")
            string(SUBSTRING "${SORVANE_HEX_DIGITS}" ${high} 1 h)
            string(SUBSTRING "${SORVANE_HEX_DIGITS}" ${low} 1 l)
            string(APPEND hex "${h}${l}")
        endif()
    endforeach()
    # The bits left over must be zero, as an encoder leaves them.
    if(NOT value EQUAL 0)
        set(${error_var} "base64 text with stray bits at its end" PARENT_SCOPE)
        return()
    endif()
    set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# sorvane_read_public_key(FILE OUT_VAR): the raw key of FILE as 64 hex
# digits; stops the configure naming FILE when it holds no Ed25519 key.
function(sorvane_read_public_key file out_var)
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
        message(FATAL_ERROR "SORVANE_SIGNING_KEYS: ${file}: no such file")
    endif()
    file(READ "${file}" content)
    string(REPLACE "\r" "" content "${content}")
    set(pem_begin "-----BEGIN PUBLIC KEY-----")
    set(pem_end "-----END PUBLIC KEY-----")
    if(content MATCHES "^[ \t\n]*${pem_begin}\n([A-Za-z0-9+/=\n]*)${pem_end}[ \t\n]*$")
        string(REPLACE "\n" "" base64 "${CMAKE_MATCH_1}")
        sorvane_base64_to_hex("${base64}" der error)
        set(prefix "302a300506032b6570032100")
        set(kind "PEM public key")
    elseif(content MATCHES "^ssh-ed25519[ \t]+([^ \t\n]+)([ \t][^\n]*)?\n?$")
        sorvane_base64_to_hex("${CMAKE_MATCH_1}" der error)
        # u32 11 "ssh-ed25519" u32 32
        set(prefix "0000000b7373682d6564323535313900000020")
        set(kind "OpenSSH ssh-ed25519 line")
    else()
        message(FATAL_ERROR
            "SORVANE_SIGNING_KEYS: ${file}: not an Ed25519 public key (a PEM \"${pem_begin}\" "
            "block or an OpenSSH \"ssh-ed25519\" line)")
    endif()
    if(error)
        message(FATAL_ERROR "SORVANE_SIGNING_KEYS: ${file}: damaged ${kind}: ${error}")
    endif()
    string(LENGTH "${prefix}" prefix_length)
    math(EXPR want "${prefix_length} + 64")
    string(LENGTH "${der}" have)
    if(NOT have EQUAL want OR NOT der MATCHES "^${prefix}")
        message(FATAL_ERROR
            "SORVANE_SIGNING_KEYS: ${file}: ${kind} that holds no Ed25519 key (another "
            "algorithm, or a damaged key)")
    endif()
    string(SUBSTRING "${der}" ${prefix_length} 64 key)
    set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

function(sorvane_signing_keys header count_var)
    set(rows "")
    set(count 0)
    foreach(file IN LISTS SORVANE_SIGNING_KEYS)
        if(NOT IS_ABSOLUTE "${file}")
            set(file "${CMAKE_SOURCE_DIR}/${file}")
        endif()
        # A changed key file configures again.
        if(NOT CMAKE_SCRIPT_MODE_FILE)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
        endif()
        sorvane_read_public_key("${file}" key)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${key}")
        string(REGEX REPLACE ", $" "" bytes "${bytes}")
        get_filename_component(name "${file}" NAME)
        string(APPEND rows "    {${bytes}},  // ${name}\n")
        math(EXPR count "${count} + 1")
    endforeach()
    set(${count_var} ${count} PARENT_SCOPE)
    if(count EQUAL 0)
        return()
    endif()
    file(CONFIGURE OUTPUT "${header}" CONTENT "\
// SPDX-License-Identifier: MIT
// Generated by cmake/signing_keys.cmake from SORVANE_SIGNING_KEYS: the raw
// Ed25519 public keys whose signatures this device accepts.
#pragma once

#include <cstddef>
#include <cstdint>

#include \"package/format.h\"

namespace sorvane {

constexpr size_t SIGNING_KEY_COUNT = ${count};
constexpr uint8_t SIGNING_KEYS[SIGNING_KEY_COUNT][SIGNATURE_PUBLIC_KEY_SIZE] = {
${rows}};

}  // namespace sorvane
" @ONLY)
endfunction()
