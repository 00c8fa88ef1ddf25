#include "high/b.h"
#include "side/c.h"
