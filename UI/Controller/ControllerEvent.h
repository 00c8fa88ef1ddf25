// Forwarding header: this header moved to Common/ControllerEvent.h; include that one.
#include "Common/ControllerEvent.h"
