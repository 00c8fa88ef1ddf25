// Forwarding header: this header moved to low/new.h; include that one.
#include "low/new.h"
