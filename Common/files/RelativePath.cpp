/*
 * Turns outside text into names and paths that cannot climb out of a folder, then joins and takes
 * apart the results. Both Make functions apply the same checks to each name and give back a value
 * or a reason; the Checked functions call Make and turn that reason into an exception. The
 * remaining methods start from text that has already passed, so they do not check it again and
 * only keep its form: names with a single "/" between them and none at either end.
 */
#include "Common/files/RelativePath.h"

namespace tavrin {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The reason a single name is refused, or nullptr when it is a safe name. Separators are checked
// by the callers (a path splits at them, a component must not hold one).
const char* NameProblem(std::string_view name) {
  if (name.empty()) return "it holds an empty name";
  if (name == "." || name == "..") return "it holds a '.' or '..' name";
  if (name.find('\0') != std::string_view::npos) return "it holds a NUL character";
  return nullptr;
}

// The nullopt_t result converts to an empty optional of either class, so both Make functions can
// return it directly. The reason is written only on refusal; a successful Make leaves the caller's
// string as it was.
std::nullopt_t Refuse(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return std::nullopt;
}

// The drive of a Windows path ("C:", "c:x") at the start of the text.
bool StartsWithDrive(std::string_view text) { return text.size() >= 2 && text[1] == ':' && IsDriveLetter(text[0]); }

}  // namespace

std::string PrintablePathText(std::string_view text) {
  std::string shown(text);
  // The cast keeps bytes of 0x80 and above, such as those of UTF-8 letters: as signed chars they
  // would be negative and count as control characters.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

std::optional<PathComponent> PathComponent::Make(std::string_view text, std::string* reason) {
  for (char c : text)
    if (IsSeparator(c)) return Refuse(reason, "it holds a path separator");
  if (StartsWithDrive(text)) return Refuse(reason, "it names a drive");
  if (const char* problem = NameProblem(text)) return Refuse(reason, problem);
  return PathComponent(std::string(text));
}

PathComponent PathComponent::Checked(std::string_view text) {
  std::string reason;
  auto name = Make(text, &reason);
  if (!name) throw InvalidPathError("The name '" + PrintablePathText(text) + "' is refused: " + reason + ".");
  return std::move(*name);
}

std::optional<RelativePath> RelativePath::Make(std::string_view text, std::string* reason) {
  if (text.empty()) return Refuse(reason, "it is empty");
  if (IsSeparator(text.front())) return Refuse(reason, "it is absolute");
  if (StartsWithDrive(text)) return Refuse(reason, "it names a drive");
  std::string joined;
  joined.reserve(text.size());
  std::size_t start = 0;
  // Each pass takes one name and writes "/" after it whichever separator followed: "a\b" is held
  // as "a/b". For "a/" the second pass starts at 2, the text's size, where substr still gives an
  // empty view, so the trailing separator is refused as an empty name.
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view name = text.substr(start, end - start);
    if (const char* problem = NameProblem(name)) return Refuse(reason, problem);
    joined.append(name);
    if (end == text.size()) break;
    joined.push_back('/');
    start = end + 1;
  }
  return RelativePath(std::move(joined));
}

RelativePath RelativePath::Checked(std::string_view text) {
  std::string reason;
  auto path = Make(text, &reason);
  if (!path) throw InvalidPathError("The path '" + PrintablePathText(text) + "' is refused: " + reason + ".");
  return std::move(*path);
}

// The views point into this path's own text, so the path must outlive them.
std::vector<std::string_view> RelativePath::Names() const {
  std::vector<std::string_view> names;
  std::string_view rest = text_;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    names.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

std::string_view RelativePath::FileName() const {
  const std::size_t slash = text_.rfind('/');
  return slash == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(slash + 1);
}

RelativePath RelativePath::Parent() const {
  const std::size_t slash = text_.rfind('/');
  return slash == std::string::npos ? RelativePath() : RelativePath(text_.substr(0, slash));
}

// An empty left side adds no "/", since a leading one would make the result absolute.
RelativePath RelativePath::operator/(const PathComponent& name) const {
  return text_.empty() ? RelativePath(name.str()) : RelativePath(text_ + "/" + name.str());
}

RelativePath RelativePath::operator/(const RelativePath& more) const {
  if (more.empty()) return *this;
  return text_.empty() ? more : RelativePath(text_ + "/" + more.text_);
}

std::string RelativePath::JoinTo(std::string_view folder) const {
  std::string joined(folder);
  if (text_.empty()) return joined;
  if (!joined.empty() && !IsSeparator(joined.back())) joined.push_back('/');
  joined += text_;
  return joined;
}

}  // namespace tavrin
