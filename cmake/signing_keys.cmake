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
# kind of key, a private key, a key of small order or not canonical, more
# than one key, a damaged file, a missing one) stops the configure with a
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

# The y coordinates of the eight points of small order, the sign bit of x
# left out (00..00, the identity 01 00..00, the two of order 8, p - 1); the
# other encodings of 0 and 1 are not canonical. libsodium, which checks the
# signatures, refuses these keys.
string(REPEAT "00" 31 SORVANE_ZEROS_31)
string(REPEAT "ff" 30 SORVANE_FF_30)
set(SORVANE_SMALL_ORDER_KEYS
    "00${SORVANE_ZEROS_31}"
    "01${SORVANE_ZEROS_31}"
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
    "ec${SORVANE_FF_30}7f")

# sorvane_read_public_key(FILE OUT_VAR): the raw key of FILE as 64 hex
# digits; stops the configure naming FILE when it holds no Ed25519 key.
#
# The grammar of a key file, sorvane-pack's as well (pack/verification.h,
# read_public_key, with the same reasons): carriage returns are dropped and
# white space around the key is ignored; then the file is exactly one PEM
# public key or exactly one ssh-ed25519 line, its comment included. A
# private key anywhere in it is refused as such.
function(sorvane_read_public_key file out_var)
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
        message(FATAL_ERROR "SORVANE_SIGNING_KEYS: ${file}: no such file")
    endif()
    set(where "SORVANE_SIGNING_KEYS: ${file}")
    file(READ "${file}" content)
    string(REPLACE "\r" "" content "${content}")
    if(content MATCHES "-----BEGIN OPENSSH PRIVATE KEY-----")
        message(FATAL_ERROR "${where}: an OpenSSH private key where a public key belongs; "
            "ssh-keygen -y -f ${file} prints its public key")
    elseif(content MATCHES "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----")
        message(FATAL_ERROR "${where}: a private key where a public key belongs; "
            "openssl pkey -in ${file} -pubout prints its public key")
    endif()
    string(REGEX REPLACE "^[ \t\n]+" "" content "${content}")
    string(REGEX REPLACE "[ \t\n]+$" "" content "${content}")
    set(pem_begin "-----BEGIN PUBLIC KEY-----")
    set(pem_end "-----END PUBLIC KEY-----")
    if(content MATCHES "^${pem_begin}\n([^-]*)${pem_end}$")
        string(REPLACE "\n" "" base64 "${CMAKE_MATCH_1}")
        sorvane_base64_to_hex("${base64}" der error)
        set(prefix "302a300506032b6570032100")
        set(kind "PEM public key")
    elseif(content MATCHES "^ssh-ed25519[ \t]+([^ \t\n]+)([ \t][^\n]*)?$")
        sorvane_base64_to_hex("${CMAKE_MATCH_1}" der error)
        # u32 11 "ssh-ed25519" u32 32
        set(prefix "0000000b7373682d6564323535313900000020")
        set(kind "OpenSSH ssh-ed25519 line")
    else()
        message(FATAL_ERROR
            "${where}: not one Ed25519 public key: a key file holds one PEM \"${pem_begin}\" "
            "block or one OpenSSH \"ssh-ed25519\" line, and nothing else")
    endif()
    if(error)
        message(FATAL_ERROR "${where}: damaged ${kind}: ${error}")
    endif()
    string(LENGTH "${prefix}" prefix_length)
    math(EXPR want "${prefix_length} + 64")
    string(LENGTH "${der}" have)
    if(NOT have EQUAL want OR NOT der MATCHES "^${prefix}")
        message(FATAL_ERROR
            "${where}: ${kind} that holds no Ed25519 key (another algorithm, or a damaged key)")
    endif()
    string(SUBSTRING "${der}" ${prefix_length} 64 key)
    # y at or above p = 2^255 - 19 (little-endian, the top bit is x's sign).
    if(key MATCHES "^(e[d-f]|f[0-9a-f])${SORVANE_FF_30}[7f]f$")
        message(FATAL_ERROR "${where}: an Ed25519 public key that is not canonical (its y "
            "coordinate is not below 2^255 - 19)")
    endif()
    string(SUBSTRING "${key}" 0 62 y)
    string(SUBSTRING "${key}" 62 1 top)
    string(FIND "${SORVANE_HEX_DIGITS}" "${top}" top)
    math(EXPR top "${top} & 7")
    string(SUBSTRING "${SORVANE_HEX_DIGITS}" ${top} 1 top)
    string(SUBSTRING "${key}" 63 1 last)
    string(APPEND y "${top}${last}")
    if(y IN_LIST SORVANE_SMALL_ORDER_KEYS)
        message(FATAL_ERROR "${where}: an Ed25519 public key of small order (all zeros, the "
            "identity, ...), for which signatures can be made without a private key")
    endif()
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
