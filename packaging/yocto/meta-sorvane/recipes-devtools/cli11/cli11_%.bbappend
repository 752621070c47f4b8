# SPDX-License-Identifier: MIT
# For sorvane-native (sorvane-pack on the build machine): header-only.
BBCLASSEXTEND = "native nativesdk"
