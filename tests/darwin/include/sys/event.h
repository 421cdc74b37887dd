#pragma once
// The Darwin layer's stand-in for XNU's <sys/event.h>.
#include "../../darwin_kernel.h"
