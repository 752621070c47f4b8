# SPDX-License-Identifier: MIT
SUMMARY = "Firmware update package unpacker for the device, and sorvane-pack"
DESCRIPTION = "sorvane unpacks one firmware update package into /mnt/ramdisk on \
the device, verifying every CRC-32 and the image checksum, and compares its \
firmware version with /etc/firmware-version. sorvane-native is sorvane-pack, \
which makes, lists and tries update packages on the build machine (the \
sorvane-update image class uses it)."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=ad8b0b23a22080c1f7a1da3ac4286d2b"

# The release tarball of scripts/release.sh, with its SHA-256 (the
# tarball's .sha256 file). release.sh dates the files by the commit, so the
# checksum names the tarball of one commit, the release's, and is recorded
# after it (this layer is not in the tarball); until 1.0.0.0 is tagged it is
# that of commit 7ccb896. Where the releases are kept: SORVANE_RELEASE_SITE,
# or the tarball in DL_DIR. Building from a source tree instead is devtool's
# job (README).
SORVANE_RELEASE_SITE ??= "https://releases.sorvane.example"
SRC_URI = "${SORVANE_RELEASE_SITE}/sorvane-${PV}.tar.gz"
SRC_URI[sha256sum] = "eca2f88d85c2fe2a3744ca06d9bf4297c1a9233938f05f88f297c0d91f2edb13"

# pkg-config finds libcrypto (sorvane-native), libdeflate and libsodium.
inherit cmake pkgconfig

# The toolchain's own flags map the source folder for the debug packages;
# the project's map (SORVANE_PREFIX_MAP) stays off.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DSORVANE_BUILD_MAN=OFF"

# On the device: the tool alone, in ${bindir}; no host library, no threads.
EXTRA_OECMAKE:append:class-target = " -DSORVANE_BUILD_PACK=OFF"

# sorvane-native: sorvane-pack in ${bindir}, and the build machine's device
# tool and sandbox script in ${libexecdir}/sorvane, where `try` finds them.
EXTRA_OECMAKE:append:class-native = " -DSORVANE_BUILD_PACK=ON"
DEPENDS:append:class-native = " cli11-native nlohmann-json-native tomlplusplus-native openssl-native libsodium-native"

# libdeflate: sorvane-pack's CRC-32 (the portable one serves without it).
# signing: a signing device, which accepts only packages signed by one of
# the Ed25519 public keys in SORVANE_SIGNING_KEYS (a space-separated list of
# absolute paths of PEM or OpenSSH files), and links libsodium.
PACKAGECONFIG ??= ""
PACKAGECONFIG[libdeflate] = "-DSORVANE_WITH_LIBDEFLATE=ON,-DSORVANE_WITH_LIBDEFLATE=OFF,libdeflate"
PACKAGECONFIG[signing] = "-DSORVANE_SIGNING_KEYS='${SORVANE_SIGNING_KEYS_CMAKE}',,libsodium"
SORVANE_SIGNING_KEYS ??= ""
SORVANE_SIGNING_KEYS_CMAKE = "${@';'.join(d.getVar('SORVANE_SIGNING_KEYS').split())}"
# A changed key file configures again.
do_configure[file-checksums] += "${@' '.join(k + ':True' for k in d.getVar('SORVANE_SIGNING_KEYS').split())}"

python () {
    if bb.utils.contains('PACKAGECONFIG', 'signing', True, False, d) and \
            not d.getVar('SORVANE_SIGNING_KEYS').split():
        bb.fatal("sorvane: PACKAGECONFIG signing needs SORVANE_SIGNING_KEYS (public key files)")
}

FILES:${PN} = "${bindir}/sorvane"

BBCLASSEXTEND = "native"
