// Forwarding header: this header moved to Common/base/TavrinStringExtension.h; include that one.
#include "Common/base/TavrinStringExtension.h"
