// Forwarding header: this header moved to Common/base/TavrinRequest.h; include that one.
#include "Common/base/TavrinRequest.h"
