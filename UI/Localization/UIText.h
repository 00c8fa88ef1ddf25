#pragma once
// UIText: the texts of the desktop programs' windows ("UIText", English, es-ES, fr-FR and ja-JP),
// looked up by identifier or key in the culture in force (LocalizationRuntime). A text missing in
// that culture comes from English, a key missing there too yields the key itself; a text given
// arguments is formatted under the same culture (an unformattable template is returned as it stands).
//
// Thread contract: stateless apart from the compiled tables; any thread.
#include <span>
#include <string>
#include <string_view>

#include "Common/text/CompositeFormat.h"
#include "Common/text/TextCatalog.h"
#include "UI/Localization/UITextId.h"

namespace tavrin {

namespace catalog {
// The compiled "UIText" sets, the neutral (English) set first.
std::span<const TextSet> UITextSets() noexcept;
}  // namespace catalog

class UIText {
 public:
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static std::string Get(UITextId id, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    return Get(id, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
  // "" for None; a number that names no key is looked up as its decimal text.
  static std::string Get(UITextId id, FormatArgs args);

  template <typename... Args>
  requires FormatArgTypes<Args...>
  static std::string GetByKey(std::string_view key, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    return GetByKey(key, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
  // "" for a blank key.
  static std::string GetByKey(std::string_view key, FormatArgs args);

  // True when the text is one of the catalogue's keys.
  static bool IsKey(std::string_view text);
};

}  // namespace tavrin
