# SPDX-License-Identifier: MIT
SUMMARY = "Firmware update package unpacker for the device, and sorvane-pack"
DESCRIPTION = "sorvane unpacks one firmware update package into /mnt/ramdisk on \
the device, verifying every CRC-32 and the image checksum, and compares its \
firmware version with /etc/firmware-version. sorvane-native is sorvane-pack, \
which makes, lists and tries update packages on the build machine (the \
sorvane-update image class uses it)."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=ad8b0b23a22080c1f7a1da3ac4286d2b"

# Built from the source tree this layer lives in (packaging/yocto/ of it),
# with the version of its CMakeLists.txt. A release build sets SRC_URI to the
# tarball of scripts/release.sh with its sha256sum instead.
SORVANE_SOURCE_TREE ?= "${@os.path.abspath(os.path.join('${THISDIR}', '..', '..', '..', '..'))}"
inherit externalsrc cmake
EXTERNALSRC = "${SORVANE_SOURCE_TREE}"
EXTERNALSRC_BUILD = "${WORKDIR}/build"

def sorvane_version(d):
    import os, re
    path = os.path.join(d.getVar('SORVANE_SOURCE_TREE'), 'CMakeLists.txt')
    with open(path) as cmake:
        match = re.search(r'^project\(sorvane VERSION ([0-9.]+) ', cmake.read(), re.M)
    return match.group(1) if match else '0'
PV = "${@sorvane_version(d)}"

# The toolchain's own flags map the source folder for the debug packages;
# the project's map (SORVANE_PREFIX_MAP) stays off.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DSORVANE_BUILD_MAN=OFF"

# On the device: the tool alone, in ${bindir}; no host library, no threads.
EXTRA_OECMAKE:append:class-target = " -DSORVANE_BUILD_PACK=OFF"

# sorvane-native: sorvane-pack in ${bindir}, and the build machine's device
# tool and sandbox script in ${libexecdir}/sorvane, where `try` finds them.
# libdeflate is optional (the portable CRC-32 serves without it).
EXTRA_OECMAKE:append:class-native = " -DSORVANE_BUILD_PACK=ON"
DEPENDS:append:class-native = " cli11-native nlohmann-json-native tomlplusplus-native openssl-native libsodium-native"
PACKAGECONFIG:class-native ??= ""
PACKAGECONFIG[libdeflate] = "-DSORVANE_WITH_LIBDEFLATE=ON,-DSORVANE_WITH_LIBDEFLATE=OFF,libdeflate"

FILES:${PN} = "${bindir}/sorvane"

BBCLASSEXTEND = "native"
