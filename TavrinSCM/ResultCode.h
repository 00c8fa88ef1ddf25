// Forwarding header: this header moved to Common/base/ResultCode.h; include that one.
#include "Common/base/ResultCode.h"
