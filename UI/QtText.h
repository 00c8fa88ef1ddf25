#pragma once
// Qt strings of the engines' UTF-8 texts, and the windows' texts in the culture in force.
//
// Thread contract: Q on any thread; WindowText reads the culture in force (user-interface thread).
#include <QString>

#include <optional>
#include <string>

#include "UI/Localization/UIText.h"

namespace tavrin {

// A UTF-8 text as a Qt string; an absent text is the empty one.
inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline QString Q(const std::optional<std::string>& text) {
  return QString::fromStdString(text.value_or(std::string()));
}

// A window text by identifier, or by key.
inline QString WindowText(UITextId id) { return QString::fromStdString(UIText::Get(id)); }
inline QString WindowText(const char* key) { return QString::fromStdString(UIText::GetByKey(key)); }

}  // namespace tavrin
