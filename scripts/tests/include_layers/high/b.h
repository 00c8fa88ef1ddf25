#pragma once
#include "low/a.h"
#include "side/c.h"
  #  include "only.h"
