################################################################################
#
# sorvane-tomlplusplus
#
################################################################################

# SPDX-License-Identifier: MIT

# toml++ for the build machine (host-sorvane-tomlplusplus), for host-sorvane:
# Buildroot has no toml++ package. Header-only; its CMake build installs
# the headers and tomlplusplusConfig.cmake.
SORVANE_TOMLPLUSPLUS_VERSION = 3.4.0
SORVANE_TOMLPLUSPLUS_SITE = $(call github,marzer,tomlplusplus,v$(SORVANE_TOMLPLUSPLUS_VERSION))
SORVANE_TOMLPLUSPLUS_LICENSE = MIT
SORVANE_TOMLPLUSPLUS_LICENSE_FILES = LICENSE

$(eval $(host-cmake-package))
