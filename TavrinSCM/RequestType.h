// Forwarding header: this header moved to Common/base/RequestType.h; include that one.
#include "Common/base/RequestType.h"
