#pragma once
#include "low/a.h"
#include "only.h"
#include "side/c.h"
