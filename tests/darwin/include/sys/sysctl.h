#pragma once
// The Darwin layer's stand-in for XNU's <sys/sysctl.h>.
#include "../../darwin_kernel.h"
