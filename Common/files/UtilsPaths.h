#pragma once
// Path identifiers (UIDs, WUIDs, RUIDs), workspace-relative names, the workspace that a local
// path belongs to, change-list description tags and one-line text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonTypes.h"

namespace tavrin::Utils {

// 64-bit identifier of a path: the hash of the lower-cased path in the high half and that of its
// lower-cased file name (after the last "/") in the low half; 0 for an empty path. Lower-casing
// uses the root (invariant) simple case mapping, never the current locale, so that every process
// on every machine computes the same identifier.
std::uint64_t GenerateUID(std::string_view path);

// GenerateUID of paths that share one leading part ending in "/" (a folder's files), with that
// part hashed once: Of(path) equals GenerateUID(path) for every path that starts with the part.
class FolderPathUIDs {
 public:
  explicit FolderPathUIDs(std::string_view folderWithSlash);
  std::uint64_t Of(std::string_view path) const;

 private:
  std::size_t prefixLength_ = 0;
  bool prefixAscii_ = false;
  bool prefixOdd_ = false;
  std::uint32_t even_ = 0, odd_ = 0;  // the hash's two chains after the part
};

// Lower-case form used for identifiers and tag names: each code point mapped by its simple
// (one-to-one) root-locale lower-case mapping.
std::string ToLowerInvariant(std::string_view text);

// Full file name to workspace-relative name: "\" becomes "/", "//" becomes "/" (one pass), and
// when the text is longer than the root as many leading characters as the root has are removed
// (the prefix is not compared).
std::string ConvertFullFilenameToWorkspaceFilename(std::string_view fullFileName, std::string_view workspaceRoot);

// Full folder path to workspace-relative path: as above, and one trailing "/" removed. Throws
// std::out_of_range when the root is longer than the path.
std::string ConvertFullPathToWorkspacePath(std::string_view fullPath, std::string_view workspaceRoot);

// Absolute, "/" separators, no doubled or trailing "/", Unicode normalization form C; "" for a
// blank path.
std::string NormalizePathForWorkspaceInference(std::string_view path);

// True when the normalised path is the normalised root or lies below it (case-sensitive here).
bool IsPathWithinRootForWorkspaceInference(std::string_view path, std::string_view workspaceRoot);

// Tags of a change-list description: "#name value" pairs, then bare "#name" tags (value "") whose
// name starts with a letter. Names are lower case; the first value of a name wins. Nothing when
// the text holds no tag-like match at all.
std::optional<OrderedMap<std::string, std::string>> EvaluateTags(std::string_view text);

// Every CR LF, then every remaining LF, becomes one blank (a lone CR stays). (No text stays no
// text: callers holding an optional text map it.)
std::string ReplaceEOLWithSpaces(std::string_view text);

}  // namespace tavrin::Utils
