#pragma once
// External compare and merge programs: the Tool record, the user's list of tools (DiffMergeTools,
// kept in the desktop client's settings; the first tool is the favourite), the built-in presets
// for well-known programs and the choice of a tool for a file.
//
// Argument templates hold placeholders between percent signs that the caller replaces before
// starting a program: %FILE1%, %FILE2%, %FILE1_DESC%, %FILE2_DESC% (comparison);
// %WORKSPACE_FILE%, %TARGET_FILE%, %COMMON_FILE%, %WORKSPACE_DESC%, %TARGET_DESC%, %COMMON_DESC%
// and %MERGE_FILE% (merge).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"

namespace tavrin {

struct Tool : json::Record {
  std::optional<std::string> Name;  // unique in a list without regard to case
  std::optional<std::string> CompareExecutable;
  std::optional<std::string> CompareArguments;
  std::optional<std::string> MergeExecutable;
  std::optional<std::string> MergeArguments;
  bool SupportsThreeWayMerge = false;
  bool SupportsAutoMerge = false;
  std::optional<std::string> ThreeWayMergeExecutable;
  std::optional<std::string> ThreeWayMergeArguments;
  std::optional<std::string> AutoMergeExecutable;
  std::optional<std::string> AutoMergeArguments;
  // Extensions the tool is preferred for, lower case with the leading dot.
  std::optional<std::vector<std::string>> Extensions = std::vector<std::string>();

  friend bool operator==(const Tool& a, const Tool& b) {
    return a.Name == b.Name && a.CompareExecutable == b.CompareExecutable && a.CompareArguments == b.CompareArguments &&
           a.MergeExecutable == b.MergeExecutable && a.MergeArguments == b.MergeArguments &&
           a.SupportsThreeWayMerge == b.SupportsThreeWayMerge && a.SupportsAutoMerge == b.SupportsAutoMerge &&
           a.ThreeWayMergeExecutable == b.ThreeWayMergeExecutable &&
           a.ThreeWayMergeArguments == b.ThreeWayMergeArguments && a.AutoMergeExecutable == b.AutoMergeExecutable &&
           a.AutoMergeArguments == b.AutoMergeArguments && a.Extensions == b.Extensions;
  }
};
TAVRIN_JSON_CONTRACT(Tool);

// The known capabilities of one program.
struct ToolCapabilityPreset {
  std::string_view Name;
  std::string_view ThreeWayArguments;
  std::optional<std::string_view> AutoMergeArguments;  // none when the program has no automatic merge
  std::string_view Note;
  bool SupportsThreeWayMerge;
  bool SupportsAutoMerge;
};

class DiffMergeTools : public json::Record {
 public:
  // Tools in order of preference; the first is the favourite. A missing entry stays in place.
  std::optional<std::vector<std::optional<Tool>>> DiffTools = std::vector<std::optional<Tool>>();

  // Extension groups, lower case with the leading dot, in their fixed order.
  static std::span<const std::string_view> TextExtensions();   // 66 entries
  static std::span<const std::string_view> ImageExtensions();  // 7 entries
  static std::span<const std::string_view> AudioExtensions();  // 9 entries

  // The capability row of a program (trimmed name, compared ordinally ignoring case); false for a
  // blank name or an unknown program.
  static bool TryGetCapabilityPreset(std::string_view name, ToolCapabilityPreset& preset);
  // Sets the tool's support flags and three-way and automatic-merge commands from its program's
  // capability row; nothing for a missing tool or a program without a row.
  static void ApplyDetectedCapabilityPreset(Tool* tool);
  static bool CanAttemptThreeWayMerge(const Tool* tool);
  static bool CanAttemptAutoMerge(const Tool* tool);

  // The built-in presets: each replaces any tool of its name (ignoring case) by the preset built
  // for the detected program at `path`, appended at the end of the list.
  void AddBeyondCompare(std::string_view path);
  void AddAraxisMerge(std::string_view path);
  void AddMeld(std::string_view path);
  void AddWinMerge(std::string_view path);
  void AddKDiff3(std::string_view path);
  void AddVSCode(std::string_view path);
  void AddTortoiseGitMerge(std::string_view path);

  // The first tool whose name equals `name` once both are lower-cased; null when none.
  Tool* GetDiffToolByAppName(std::string_view name);
  const Tool* GetDiffToolByAppName(std::string_view name) const;
  // Removes the tool of that name (ignoring case); false when there is none.
  bool DeleteDiffTool(std::string_view name);
  // Appends the tool unless one of the same name (ignoring case) exists.
  bool AddNewDiffTool(Tool tool);
  // Moves the tool (an element of DiffTools) to the front; a tool not in the list changes nothing.
  bool SetToolAsFavorite(const Tool* tool);
  // The first tool that lists the file's lower-cased extension, else the favourite; null for an
  // empty list.
  const Tool* GetDiffTool(std::string_view filePath) const;

  friend bool operator==(const DiffMergeTools& a, const DiffMergeTools& b) { return a.DiffTools == b.DiffTools; }

 private:
  void AddPreset(std::string_view name, std::string_view path);
};
TAVRIN_JSON_CONTRACT(DiffMergeTools);

}  // namespace tavrin
