# SPDX-License-Identifier: MIT
# For sorvane-native (sorvane-pack on the build machine): the recipe has no
# native variant of its own.
BBCLASSEXTEND = "native nativesdk"
