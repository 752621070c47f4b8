#include "pack/rules.h"
