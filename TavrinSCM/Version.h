// Forwarding header: this header moved to Common/base/Version.h; include that one.
#include "Common/base/Version.h"
