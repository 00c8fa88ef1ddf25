// Forwarding header: this header moved to Common/base/LogManager.h; include that one.
#include "Common/base/LogManager.h"
