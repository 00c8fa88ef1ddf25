// Forwarding header: this header moved to Common/oidc/LoginMessages.h; include that one.
#include "Common/oidc/LoginMessages.h"
