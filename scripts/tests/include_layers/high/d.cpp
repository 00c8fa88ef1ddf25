#include "b.h"
#include "low/old.h"
// #include "side/c.h" (a comment)
