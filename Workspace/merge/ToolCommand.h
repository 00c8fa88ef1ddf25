#pragma once
// Command lines of the external compare and merge tools. A tool's argument template is first split
// into arguments (blanks separate them, double quotes group blanks into one argument and are
// dropped, \" inside gives a quote), and only then are the placeholders replaced inside each
// argument, in one pass: a value is never searched for placeholders again, and no name, path or
// description (texts that may come from the server) can add, remove or split an argument. An
// argument written without quotes that becomes empty is left out, as it would be on a command line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ToolCommand {

// Placeholder texts ("%FILE1%") and their values; a value that is none stands for "".
using Placeholders = std::vector<std::pair<std::string_view, std::optional<std::string>>>;

inline constexpr std::string_view kFile1 = "%FILE1%";
inline constexpr std::string_view kFile1Desc = "%FILE1_DESC%";
inline constexpr std::string_view kFile2 = "%FILE2%";
inline constexpr std::string_view kFile2Desc = "%FILE2_DESC%";
inline constexpr std::string_view kWorkspaceFile = "%WORKSPACE_FILE%";
inline constexpr std::string_view kCommonFile = "%COMMON_FILE%";
inline constexpr std::string_view kTargetFile = "%TARGET_FILE%";
inline constexpr std::string_view kWorkspaceDesc = "%WORKSPACE_DESC%";
inline constexpr std::string_view kCommonDesc = "%COMMON_DESC%";
inline constexpr std::string_view kTargetDesc = "%TARGET_DESC%";
inline constexpr std::string_view kMergeFile = "%MERGE_FILE%";
inline constexpr std::string_view kWorkspacePath = "%WORKSPACE_PATH%";

// The words of a template, quotes removed; `quoted` (when given) tells for each word whether any
// part of it was quoted.
std::vector<std::string> SplitArguments(std::string_view text, std::vector<bool>* quoted = nullptr);

// Replaces every placeholder of the table found in the text, in one pass.
std::string Substitute(std::string_view text, const Placeholders& placeholders);

// The argument vector of a template.
std::vector<std::string> BuildArguments(std::string_view text, const Placeholders& placeholders);

// True when the text holds the placeholder.
inline bool Contains(std::string_view text, std::string_view placeholder) {
  return text.find(placeholder) != std::string_view::npos;
}

}  // namespace tavrin::ToolCommand
