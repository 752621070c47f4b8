# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_SORVANE_PATH)/package/*/*.mk))
