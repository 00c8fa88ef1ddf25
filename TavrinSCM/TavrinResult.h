// Forwarding header: this header moved to Common/base/TavrinResult.h; include that one.
#include "Common/base/TavrinResult.h"
