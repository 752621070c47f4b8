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
HOST_SORVANE_JSON_CONF_OPTS = -DJSON_BuildTests=OFF -DJSON_Install=ON

$(eval $(host-cmake-package))
