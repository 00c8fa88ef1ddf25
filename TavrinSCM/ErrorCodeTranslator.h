// Forwarding header: this header moved to Common/base/ErrorCodeTranslator.h; include that one.
#include "Common/base/ErrorCodeTranslator.h"
