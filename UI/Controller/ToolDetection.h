#pragma once
// Detection of the installed compare and merge tools when the desktop client creates its
// settings. On Linux the programs are looked up by their command names on PATH: Beyond Compare
// ("bcompare"), Meld ("meld"), KDiff3 ("kdiff3") and VS Code ("code"), in that order; each one
// found is added with its preset. The Windows-only tools (Araxis Merge, WinMerge,
// TortoiseGitMerge) are never found here.
#include <optional>
#include <string>
#include <string_view>

#include "TavrinSCM/repository/DiffMergeTools.h"

namespace tavrin {

// The full path of an executable file named `program` in a folder of PATH ("/"-separated, the
// folders split on ":"), or nothing. A name holding "/" is not looked up.
std::optional<std::string> FindExecutableOnPath(std::string_view program);

// Adds every tool found to the list; true when at least one was found.
bool AutoDetectDiffTools(DiffMergeTools& tools);

}  // namespace tavrin
