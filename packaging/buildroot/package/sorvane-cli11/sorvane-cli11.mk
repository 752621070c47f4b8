################################################################################
#
# sorvane-cli11
#
################################################################################

# SPDX-License-Identifier: MIT

# CLI11 for the build machine (host-sorvane-cli11), for host-sorvane:
# Buildroot's cli11 package is for the target only. Header-only.
SORVANE_CLI11_VERSION = 2.3.2
SORVANE_CLI11_SITE = $(call github,CLIUtils,CLI11,v$(SORVANE_CLI11_VERSION))
SORVANE_CLI11_LICENSE = BSD-3-Clause
SORVANE_CLI11_LICENSE_FILES = LICENSE
# Its cmake_minimum_required predates 3.5, which CMake 4 refuses without
# a policy floor.
HOST_SORVANE_CLI11_CONF_OPTS = -DCLI11_BUILD_DOCS=OFF -DCLI11_BUILD_EXAMPLES=OFF \
	-DCLI11_BUILD_TESTS=OFF -DCMAKE_POLICY_VERSION_MINIMUM=3.5

$(eval $(host-cmake-package))
