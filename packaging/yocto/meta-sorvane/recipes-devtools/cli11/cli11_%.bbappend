# SPDX-License-Identifier: MIT
# For sorvane-native (sorvane-pack on the build machine): header-only. The
# newer recipes have the native variant already; the older ones do not.
BBCLASSEXTEND = "native nativesdk"
