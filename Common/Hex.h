// Forwarding header: this header moved to Common/Json/Hex.h; include that one.
#include "Common/Json/Hex.h"
