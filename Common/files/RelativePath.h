#pragma once
// Names that come from outside this process (a peer's segment path, a workspace name, a listed
// file) and are joined to a folder of ours. Each is checked once, when it is made, so that every
// later join stays beneath the folder it is joined to:
//
//   PathComponent  one name: not empty, not "." or "..", no separator ("/" or "\"), no NUL, no
//                  drive ("C:").
//   RelativePath   names separated by "/" or "\" (both count as separators, so a path written
//                  on Windows cannot climb out either); held with "/" between the names. The
//                  empty path stands for the folder itself.
//
//   auto path = RelativePath::Make(segment.F, &reason);      // nothing + reason when refused
//   if (!path) return Fail("'" + text + "' is refused: " + reason);
//   std::string full = path->JoinTo(root);                   // root + "/" + path
//
// ConfinedFolder (Common/files/ConfinedFolder.h) opens such paths beneath a folder without following a
// symbolic link out of it. Values are immutable; any number of threads may use them.
#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Thrown by the checked constructors (RelativePath::Checked, PathComponent::Checked) when the text
// is refused; what() names the text and the reason.
class InvalidPathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class PathComponent {
 public:
  // The name, or nothing when the text is not one safe name; reason (when given) says why.
  static std::optional<PathComponent> Make(std::string_view text, std::string* reason = nullptr);
  // The same for a text that must be valid (a name built by this program); throws InvalidPathError.
  static PathComponent Checked(std::string_view text);

  const std::string& str() const { return name_; }
  operator std::string_view() const { return name_; }

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
  friend auto operator<=>(const PathComponent&, const PathComponent&) = default;

 private:
  explicit PathComponent(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class RelativePath {
 public:
  // The empty path: the folder a path is joined to.
  RelativePath() = default;
  RelativePath(const PathComponent& name) : text_(name.str()) {}  // NOLINT: one name is a path

  // The path, or nothing when the text is empty or absolute, names a drive, or holds an empty,
  // "." or ".." name or a NUL; reason (when given) says why. A single trailing separator is not
  // accepted either ("a/" holds an empty name).
  static std::optional<RelativePath> Make(std::string_view text, std::string* reason = nullptr);
  // The same for a text that must be valid; throws InvalidPathError.
  static RelativePath Checked(std::string_view text);

  bool empty() const { return text_.empty(); }
  // The names joined by "/".
  const std::string& str() const { return text_; }
  std::vector<std::string_view> Names() const;
  // The last name ("" for the empty path).
  std::string_view FileName() const;
  // The path without its last name (the empty path stays empty).
  RelativePath Parent() const;

  RelativePath operator/(const PathComponent& name) const;
  RelativePath operator/(const RelativePath& more) const;

  // folder + "/" + path; no separator is added when the folder is empty or already ends with "/"
  // or "\", and the folder itself is returned for the empty path.
  std::string JoinTo(std::string_view folder) const;

  friend bool operator==(const RelativePath&, const RelativePath&) = default;
  friend auto operator<=>(const RelativePath&, const RelativePath&) = default;

 private:
  explicit RelativePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A refused outside name as it may appear in a message: control characters become '?'.
std::string PrintablePathText(std::string_view text);

}  // namespace tavrin

template <>
struct std::hash<tavrin::RelativePath> {
  std::size_t operator()(const tavrin::RelativePath& path) const noexcept {
    return std::hash<std::string>()(path.str());
  }
};
