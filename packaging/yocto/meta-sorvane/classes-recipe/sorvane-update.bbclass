# SPDX-License-Identifier: MIT
#
# sorvane-update: makes the device's update package from an image's files
# with sorvane-pack create, then reads it back with sorvane-pack list, which
# follows it as the device would and fails the task when the device would
# refuse it. An image type, "sorvanepkg", next to the image's own:
#
#   inherit sorvane-update
#   SORVANE_FIRMWARE_VERSION = "ACME-X1-05"
#
# gives ${IMAGE_NAME}.sorvanepkg in the deploy directory, and the image
# classes' usual link to it, ${IMAGE_LINK_NAME}.sorvanepkg, holding the
# image of type SORVANE_IMAGE_FSTYPE as the system image (flash.bin on the
# device). IMAGE_NAME holds IMAGE_NAME_SUFFIX (.rootfs) on every series the
# layer supports (conf/layer.conf), so the image's own file is
# ${IMAGE_NAME}.${SORVANE_IMAGE_FSTYPE}. Other contents:
#
#   SORVANE_SCRIPT_VERSION  the support script version (optional)
#   SORVANE_CREATE_ARGS     sorvane-pack create's section options, instead
#                           of --image: components (--kernel FILE
#                           --rootfs FILE ... --jffs2 FILE), --web FILE,
#                           --file NAME=PATH (sorvane-pack(1))

SORVANE_FIRMWARE_VERSION ??= ""
SORVANE_SCRIPT_VERSION ??= ""
SORVANE_IMAGE_FSTYPE ??= "jffs2"
SORVANE_CREATE_ARGS ??= "--image ${IMGDEPLOYDIR}/${IMAGE_NAME}.${SORVANE_IMAGE_FSTYPE}"

IMAGE_FSTYPES:append = " sorvanepkg"
IMAGE_TYPES:append = " sorvanepkg"
IMAGE_TYPEDEP:sorvanepkg = "${SORVANE_IMAGE_FSTYPE}"
do_image_sorvanepkg[depends] += "sorvane-native:do_populate_sysroot"

IMAGE_CMD:sorvanepkg () {
    if [ -z "${SORVANE_FIRMWARE_VERSION}" ]; then
        bbfatal "sorvane-update: set SORVANE_FIRMWARE_VERSION (PREFIX-CODE, such as ACME-X1-05)"
    fi
    pkg=${IMGDEPLOYDIR}/${IMAGE_NAME}.sorvanepkg
    sorvane-pack create -o "$pkg" --firmware-version "${SORVANE_FIRMWARE_VERSION}" \
        ${@'--script-version "%s"' % d.getVar('SORVANE_SCRIPT_VERSION') if d.getVar('SORVANE_SCRIPT_VERSION') else ''} \
        ${SORVANE_CREATE_ARGS}
    sorvane-pack list "$pkg"
}
