/*
 * Routes lookups by identifier and by key into the shared catalogue lookup, with the window texts
 * as its sets.
 */
#include "UI/Localization/UIText.h"

#include "Common/text/Text.h"

namespace tavrin {

std::string UIText::Get(UITextId id, FormatArgs args) {
  if (id == UITextId::None) return {};
  const std::string_view name = EnumName(id);
  if (name.empty()) return GetByKey(std::to_string(static_cast<int32_t>(id)), args);
  return GetByKey(name, args);
}

std::string UIText::GetByKey(std::string_view key, FormatArgs args) {
  return Text::GetByKeyFrom(catalog::UITextSets(), "ui", key, {}, args);
}

bool UIText::IsKey(std::string_view text) {
  const auto sets = catalog::UITextSets();
  // The neutral set comes first, and it alone decides what counts as a key.
  return !sets.empty() && catalog::FindEntry(sets.front(), text) != nullptr;
}

}  // namespace tavrin
