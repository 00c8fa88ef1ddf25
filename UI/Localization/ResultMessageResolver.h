#pragma once
// The text shown for the outcome of a request in the desktop programs: the result's message key
// (with its arguments) when that has a text, else its message, else the text of its code, else
// "Unexpected error: " with the code's name and value; all in the culture in force.
#include <string>

#include "Common/base/TavrinResult.h"

namespace tavrin {

class ResultMessageResolver {
 public:
  // "" without a result.
  static std::string GetMessage(const TavrinResult* result);
};

}  // namespace tavrin
