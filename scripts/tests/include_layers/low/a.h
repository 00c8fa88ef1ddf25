#pragma once
#include "high/b.h"
#include "new.h"
