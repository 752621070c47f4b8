################################################################################
#
# sorvane
#
################################################################################

# SPDX-License-Identifier: MIT

# Built from the source tree this external tree lives in (packaging/buildroot
# of it); the version is the one of its CMakeLists.txt. To build a release
# instead, set SORVANE_SITE to where the release tarballs are, drop
# SORVANE_SITE_METHOD, state the version, and add the tarball's line from
# scripts/release.sh (sorvane-VERSION.tar.gz.sha256) to sorvane.hash.
SORVANE_SITE = $(BR2_EXTERNAL_SORVANE_PATH)/../..
SORVANE_SITE_METHOD = local
SORVANE_VERSION = $(shell sed -n 's/^project(sorvane VERSION \([0-9.]*\) .*/\1/p' \
	$(BR2_EXTERNAL_SORVANE_PATH)/../../CMakeLists.txt)
SORVANE_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude build --exclude out
SORVANE_LICENSE = MIT
SORVANE_LICENSE_FILES = LICENSE

# The device tool alone: cmake-package passes BUILD_TESTING=OFF, and without
# sorvane-pack the configure needs no host library, no Threads and no scdoc.
SORVANE_CONF_OPTS = -DSORVANE_BUILD_PACK=OFF -DSORVANE_BUILD_MAN=OFF

# A signing device: the public keys (a space-separated list in the
# configuration, relative to the Buildroot directory) become CMake's
# ;-separated list of absolute paths; the tool links libsodium, found with
# pkg-config in the staging directory.
SORVANE_SIGNING_KEYS = $(call qstrip,$(BR2_PACKAGE_SORVANE_SIGNING_KEYS))
ifneq ($(SORVANE_SIGNING_KEYS),)
SORVANE_DEPENDENCIES += host-pkgconf libsodium
SORVANE_CONF_OPTS += \
	-DSORVANE_SIGNING_KEYS="$(subst $(space),;,$(abspath $(SORVANE_SIGNING_KEYS)))"
endif

# sorvane-pack for the build machine. Its header-only libraries come as host
# packages of this tree (Buildroot's cli11 and json-for-modern-cpp are for
# the target only, and it has no toml++). libdeflate is left out: the
# portable CRC-32 serves. The host build of the device tool and the sandbox
# script go to $(HOST_DIR)/libexec/sorvane, where `try` finds them.
HOST_SORVANE_DEPENDENCIES = host-sorvane-cli11 host-sorvane-json host-sorvane-tomlplusplus host-openssl \
	host-libsodium
HOST_SORVANE_CONF_OPTS = -DSORVANE_BUILD_PACK=ON -DSORVANE_WITH_LIBDEFLATE=OFF \
	-DSORVANE_BUILD_MAN=OFF

$(eval $(cmake-package))
$(eval $(host-cmake-package))
