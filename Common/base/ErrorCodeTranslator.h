#pragma once
// Translation of result codes into user texts. Every declared code has the user text
// "Result_" followed by its name; a value that is not a declared code is shown through the
// fallback "Unexpected error: " followed by its display form, "Name (0xXXXXXXXX)".

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Common/Localization/UserTextId.h"
#include "Common/base/ResultCode.h"

namespace tavrin {

class ErrorCodeTranslator {
 public:
  struct Entry {
    ResultCode Code;
    UserTextId TextId;
  };

  // The read-only table from every declared code, in declaration order, to its text id.
  static std::span<const Entry> Table();

  // The text id of a code found in the table; nothing for a value that is not a declared code.
  static std::optional<UserTextId> FindTextId(ResultCode code);

  // The text id named "Result_" + the code's name, or Result_UnknownWithCode_Format when no
  // text id has that name.
  static UserTextId ResultTextId(ResultCode code);

  // "ConnectionLost (0x83000005)"; an undeclared value shows its decimal digits as its name.
  static std::string FormatCodeForDisplay(ResultCode code);

  // "Unexpected error: " followed by the display form.
  static std::string GetFallbackMessage(ResultCode code);

  // English text of a code without the catalogues: the humanized name of its text id, or the
  // fallback message.
  static std::string GetMessage(ResultCode code);

  // The name of a text id turned into words: "Result_InvalidMD5OnFile" -> "Invalid MD5 On File".
  static std::string HumanizeTextId(UserTextId id);

  // The localized text of a code in a culture (empty: the current user-interface culture); a
  // value that is not declared gives the fallback message.
  static std::string GetLocalizedMessage(ResultCode code, std::string_view culture = {});
};

}  // namespace tavrin
