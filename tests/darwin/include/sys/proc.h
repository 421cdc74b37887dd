#pragma once
// The Darwin layer's stand-in for XNU's <sys/proc.h>.
#include "../../darwin_kernel.h"
