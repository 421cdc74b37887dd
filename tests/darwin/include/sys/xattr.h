#pragma once
// The Darwin layer's stand-in for XNU's <sys/xattr.h>.
#include "../../darwin_kernel.h"
