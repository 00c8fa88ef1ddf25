// Forwarding header: this header moved to Common/base/TransportRecords.h; include that one.
#include "Common/base/TransportRecords.h"
