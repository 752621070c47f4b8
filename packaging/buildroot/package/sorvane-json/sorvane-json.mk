################################################################################
#
# sorvane-json
#
################################################################################

# SPDX-License-Identifier: MIT

# nlohmann-json for the build machine (host-sorvane-json), for host-sorvane:
# Buildroot's json-for-modern-cpp package is for the target only.
# Header-only.
SORVANE_JSON_VERSION = 3.11.2
SORVANE_JSON_SITE = $(call github,nlohmann,json,v$(SORVANE_JSON_VERSION))
SORVANE_JSON_LICENSE = MIT
SORVANE_JSON_LICENSE_FILES = LICENSE.MIT
# Its cmake_minimum_required predates 3.5, which CMake 4 refuses without
# a policy floor.
HOST_SORVANE_JSON_CONF_OPTS = -DJSON_BuildTests=OFF -DJSON_Install=ON \
	-DCMAKE_POLICY_VERSION_MINIMUM=3.5

$(eval $(host-cmake-package))
