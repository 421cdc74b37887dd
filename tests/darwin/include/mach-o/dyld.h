#pragma once
// The Darwin layer's stand-in for XNU's <mach-o/dyld.h>.
#include "../../darwin_kernel.h"
