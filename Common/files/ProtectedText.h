#pragma once
// Reading a protected file in two steps, for a reader that keeps what it decoded while the file's
// content stays the same: the content as LoadSafelySavedText reads it, then its text.
#include <optional>
#include <string>

namespace tavrin::Utils {

// The text of a protected file's content as LoadSafelySavedText read it from path; nothing when it
// does not decrypt. Never throws (a failure is logged as LoadProtectedText logs it).
std::optional<std::string> DecryptProtectedText(const std::string& content, const std::string& path);

}  // namespace tavrin::Utils
