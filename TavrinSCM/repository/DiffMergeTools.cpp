/*
 * Keeps the list of external compare and merge programs and picks one for a given file. Built-in
 * presets are rows of a constant table; adding one removes the earlier tool of that name, works
 * out the executable from the detected path, fills in the arguments and extensions, and appends
 * the result. List order matters: the first tool that claims a file's extension wins, and the
 * first entry is the fallback, so making a tool the favorite means moving it to the front. Lookups
 * return pointers into the list itself, so adding, deleting or reordering tools makes earlier
 * pointers unreliable.
 */
#include "TavrinSCM/repository/DiffMergeTools.h"

#include <algorithm>
#include <array>

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin {

namespace {

// Entries in these tables are lower case and start with a dot, because GetDiffTool lower-cases the
// file's extension, keeps its dot and then compares exactly.
constexpr std::string_view kText[] = {
    ".c",        ".h",        ".cpp",          ".hpp",          ".cc",         ".cxx",   ".hh",
    ".cs",       ".java",     ".py",           ".js",           ".ts",         ".rb",    ".php",
    ".swift",    ".go",       ".rs",           ".kt",           ".kts",        ".pl",    ".pm",
    ".vb",       ".vbs",      ".sh",           ".bat",          ".cmd",        ".ps1",   ".lua",
    ".pl",       ".r",        ".asm",          ".html",         ".htm",        ".xml",   ".json",
    ".yaml",     ".yml",      ".ini",          ".cfg",          ".csv",        ".tsv",   ".md",
    ".txt",      ".rst",      ".adoc",         ".shader",       ".material",   ".scene", ".prefab",
    ".asset",    ".makefile", ".mk",           ".cmake",        ".gradle",     ".pom",   ".sln",
    ".csproj",   ".vsproj",   ".gitignore",    ".gitattribute", ".dockerfile", ".env",   ".log",
    ".uproject", ".uplugin",  ".uprojectdirs",
};
constexpr std::string_view kImages[] = {".jpeg", ".jpg", ".bmp", ".png", ".gif", ".tiff", ".gif"};
// ExtensionsFor does not draw on this group, so a newly added preset does not claim audio files;
// it can get them only as the fallback in GetDiffTool.
constexpr std::string_view kAudio[] = {".wav", ".mp3", ".flac", ".3gp", ".aiff", ".ogg", ".oga", ".mogg", ".wma"};
constexpr std::string_view kDocuments[] = {".doc", ".docx", ".xls", ".xlsx", ".pdf", ".zip"};

// Where a preset's programs are, from the path of the detected program.
enum class ExecutableRule {
  AsGiven,             // the detected program itself
  BCompInFolder,       // "BComp.exe" joined to the detected program's folder
  CompareExeInFolder,  // the folder followed directly by "\Compare.exe"
};

// Each set contains the one before it, which ExtensionsFor relies on when it adds the groups step
// by step.
enum class ExtensionSet { Text, TextAndImages, TextImagesAndDocuments };

// One built-in preset: the program's capabilities and how its tool is built.
struct ToolPreset {
  // Carries the name that FindPreset matches, the three-way and auto-merge arguments, a note and
  // the two support flags.
  ToolCapabilityPreset Capability;
  ExecutableRule Executable;
  // The %...% marks are copied into the tool as they stand; nothing here replaces them.
  std::string_view CompareArguments;
  std::optional<std::string_view> MergeArguments;  // none: the three-way template
  ExtensionSet Extensions;
};

// The preset data: one row per known program.
constexpr ToolPreset kPresets[] = {
    {{"Beyond Compare",
      R"("%WORKSPACE_FILE%" "%TARGET_FILE%" "%COMMON_FILE%" /ro1 /ro2 /mergeoutput="%MERGE_FILE%" /solo /title1="%WORKSPACE_DESC%" /title2="%TARGET_DESC%" /title3="%COMMON_DESC%" /title4="Merge result")",
      R"("%WORKSPACE_FILE%" "%TARGET_FILE%" "%COMMON_FILE%" /automerge /reviewconflicts /mergeoutput="%MERGE_FILE%" /solo /title1="%WORKSPACE_DESC%" /title2="%TARGET_DESC%" /title3="%COMMON_DESC%" /title4="Merge result")",
      "3-way + auto-merge explicitly configured.", true, true},
     ExecutableRule::BCompInFolder,
     R"(/title1="%FILE2_DESC%" /ro1 "%FILE2%" "%FILE1%")",
     std::nullopt,
     ExtensionSet::TextImagesAndDocuments},
    {{"Araxis Merge",
      R"(/merge /3 /a2 /wait /title2:"Common changes" /title3:"%TARGET_DESC%" "%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%" "%MERGE_FILE%")",
      R"(/merge /testConflicts /3 /a2 /wait /title2:"Common changes" /title3:"%TARGET_DESC%" "%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%" "%MERGE_FILE%")",
      "Configured with Compare.exe 3-way + merge/testConflicts switches.", true, true},
     ExecutableRule::CompareExeInFolder,
     R"(/title1:"%FILE2_DESC%" "%FILE2%" "%FILE1%")",
     std::nullopt,
     ExtensionSet::TextImagesAndDocuments},
    {{"WinMerge",
      R"(/ul /um /ur /wl /wr /fm /am /dl "%WORKSPACE_DESC%" /dm "Merge result" /dr "%TARGET_DESC%" "%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%" /o "%MERGE_FILE%")",
      std::nullopt, "3-way merge explicit; auto-merge disabled by default.", true, false},
     ExecutableRule::AsGiven,
     R"(/dl "%FILE2_DESC%" /wl "%FILE2%" "%FILE1%")",
     // The three-way template without its output switch.
     R"(/ul /um /ur /wl /wr /fm /am /dl "%WORKSPACE_DESC%" /dm "Merge result" /dr "%TARGET_DESC%" "%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%" )",
     ExtensionSet::Text},
    {{"Meld", R"("%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%" --output="%MERGE_FILE%")",
      R"(--auto-merge --output="%MERGE_FILE%" "%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%")",
      "3-way + auto-merge explicit.", true, true},
     ExecutableRule::AsGiven,
     R"("%FILE2%" "%FILE1%")",
     R"("%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%")",
     ExtensionSet::TextAndImages},
    {{"KDiff3",
      R"("%COMMON_FILE%" "%TARGET_FILE%" "%WORKSPACE_FILE%" --L1 "%COMMON_DESC%" --L2 "%TARGET_DESC%" --L3 "%WORKSPACE_DESC%" -o "%MERGE_FILE%")",
      R"("%COMMON_FILE%" "%TARGET_FILE%" "%WORKSPACE_FILE%" --L1 "%COMMON_DESC%" --L2 "%TARGET_DESC%" --L3 "%WORKSPACE_DESC%" --auto -o "%MERGE_FILE%")",
      "3-way + auto-merge explicit.", true, true},
     ExecutableRule::AsGiven,
     R"("%FILE2%" "%FILE1%" --L1 "%FILE2_DESC%" --L2 "%FILE1_DESC%")",
     std::nullopt,
     ExtensionSet::Text},
    {{"VS Code", R"(--wait --merge "%WORKSPACE_FILE%" "%TARGET_FILE%" "%COMMON_FILE%" "%MERGE_FILE%")", std::nullopt,
      "3-way merge via --merge; auto-merge is not explicitly supported.", true, false},
     ExecutableRule::AsGiven,
     R"(--wait --diff "%FILE2%" "%FILE1%")",
     std::nullopt,
     ExtensionSet::Text},
    {{"TortoiseGitMerge",
      R"(/base:"%COMMON_FILE%" /basename:"%COMMON_DESC%" /theirs:"%TARGET_FILE%" /theirsname:"%TARGET_DESC%" /mine:"%WORKSPACE_FILE%" /minename:"%WORKSPACE_DESC%" /merged:"%MERGE_FILE%" /mergedname:"Merge result")",
      std::nullopt, "3-way merge explicit; auto-merge disabled.", true, false},
     ExecutableRule::AsGiven,
     R"(/base:"%FILE2%" /basename:"%FILE2_DESC%" /mine:"%FILE1%" /minename:"%FILE1_DESC%")",
     std::nullopt,
     ExtensionSet::Text},
};

// Ignores case and surrounding blanks, so " winmerge " finds the "WinMerge" row. The pointer
// refers to the constant table and stays valid for the whole run; null means no row has that name.
const ToolPreset* FindPreset(std::string_view name) {
  const std::string_view trimmed = TrimBlank(name);
  for (const ToolPreset& preset : kPresets)
    if (NameComparison::EqualsIgnoreCase(preset.Capability.Name, trimmed)) return &preset;
  return nullptr;
}

// Treats a missing text and one of only blanks alike, so a setting left blank counts as not set.
bool IsBlankToolText(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// Both "\" and "/" separate folders in the paths of detected programs.
std::size_t LastSeparator(std::string_view path) { return path.find_last_of("\\/"); }

// The result has no trailing separator: "C:\Tools\x.exe" gives "C:\Tools". A bare file name gives
// an empty string.
std::string FolderOf(std::string_view path) {
  const std::size_t sep = LastSeparator(path);
  return sep == std::string_view::npos ? std::string() : std::string(path.substr(0, sep));
}

// Some programs are detected by one executable but must be started through another in the same
// folder; the rule says which.
std::string ExecutableFor(ExecutableRule rule, std::string_view path) {
  switch (rule) {
    case ExecutableRule::BCompInFolder: {
      const std::size_t sep = LastSeparator(path);
      if (sep == std::string_view::npos) return "BComp.exe";
      // Taking sep + 1 characters keeps the path's own separator: "C:\BC\BCompare.exe" becomes
      // "C:\BC\BComp.exe", and "/opt/bc/x" becomes "/opt/bc/BComp.exe". A bare name has no folder
      // to keep, so it gives plain "BComp.exe".
      return std::string(path.substr(0, sep + 1)) + "BComp.exe";
    }
    case ExecutableRule::CompareExeInFolder:
      // FolderOf drops the separator, so the backslash is put back here: "C:\Merge\Merge.exe"
      // becomes "C:\Merge\Compare.exe".
      return FolderOf(path) + "\\Compare.exe";
    case ExecutableRule::AsGiven:
      break;
  }
  return std::string(path);
}

// Copies the constant entries into strings the tool owns, so its list can be edited or replaced by
// JSON without touching the tables. Text extensions come first in every set.
std::vector<std::string> ExtensionsFor(ExtensionSet set) {
  std::vector<std::string> list;
  auto add = [&](std::span<const std::string_view> group) {
    for (std::string_view e : group) list.emplace_back(e);
  };
  add(kText);
  if (set != ExtensionSet::Text) add(kImages);
  if (set == ExtensionSet::TextImagesAndDocuments) add(kDocuments);
  return list;
}

// The extension of a file name with its dot, as a file name gives it: from the last "." after
// the last folder separator; none when the name ends with the dot.
std::string_view ExtensionOf(std::string_view path) {
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::size_t sep = LastSeparator(path);
  // A dot before the last separator belongs to a folder name: in "a.b/readme" the dot is at 1 and
  // the separator at 3, so there is no extension. "x.tar.gz" gives ".gz", and ".gitignore" is its
  // own extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  if (dot + 1 == path.size()) return {};
  return path.substr(dot);
}

}  // namespace

// The contract is built on the first call and reused afterwards. A field added to Tool needs its
// own Member line here to be part of the contract.
TAVRIN_JSON_CONTRACT(Tool) {
  static const auto& info = json::RecordContract<Tool>("Tool")
                                .Member("Name", &Tool::Name)
                                .Member("CompareExecutable", &Tool::CompareExecutable)
                                .Member("CompareArguments", &Tool::CompareArguments)
                                .Member("MergeExecutable", &Tool::MergeExecutable)
                                .Member("MergeArguments", &Tool::MergeArguments)
                                .Member("SupportsThreeWayMerge", &Tool::SupportsThreeWayMerge)
                                .Member("SupportsAutoMerge", &Tool::SupportsAutoMerge)
                                .Member("ThreeWayMergeExecutable", &Tool::ThreeWayMergeExecutable)
                                .Member("ThreeWayMergeArguments", &Tool::ThreeWayMergeArguments)
                                .Member("AutoMergeExecutable", &Tool::AutoMergeExecutable)
                                .Member("AutoMergeArguments", &Tool::AutoMergeArguments)
                                .Member("Extensions", &Tool::Extensions)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DiffMergeTools) {
  static const auto& info =
      json::RecordContract<DiffMergeTools>("DiffMergeTools").Member("DiffTools", &DiffMergeTools::DiffTools).Build();
  return info;
}

// The spans view the constant tables, so callers may keep them for as long as the process runs.
std::span<const std::string_view> DiffMergeTools::TextExtensions() { return kText; }
std::span<const std::string_view> DiffMergeTools::ImageExtensions() { return kImages; }
std::span<const std::string_view> DiffMergeTools::AudioExtensions() { return kAudio; }

// Copies the row out on success. On a blank or unknown name it returns false and leaves preset as
// it was.
bool DiffMergeTools::TryGetCapabilityPreset(std::string_view name, ToolCapabilityPreset& preset) {
  if (IsBlank(name)) return false;
  const ToolPreset* found = FindPreset(name);
  if (!found) return false;
  preset = found->Capability;
  return true;
}

// Brings a tool's three-way and auto-merge settings in line with the preset of the same name. A
// null tool, one without a name or one with an unknown name is left unchanged. The tool's
// MergeExecutable must be set beforehand, as it is copied into the more specific fields.
void DiffMergeTools::ApplyDetectedCapabilityPreset(Tool* tool) {
  if (!tool || !tool->Name) return;
  ToolCapabilityPreset row{};
  if (!TryGetCapabilityPreset(*tool->Name, row)) return;
  tool->SupportsThreeWayMerge = row.SupportsThreeWayMerge;
  tool->SupportsAutoMerge = row.SupportsAutoMerge;
  // The same program does both kinds of merge; only the arguments differ.
  tool->ThreeWayMergeExecutable = tool->MergeExecutable;
  // A row with blank arguments would leave the tool's own three-way arguments in place.
  if (!IsBlank(row.ThreeWayArguments)) tool->ThreeWayMergeArguments = std::string(row.ThreeWayArguments);
  if (row.SupportsAutoMerge) {
    tool->AutoMergeExecutable = tool->MergeExecutable;
    tool->AutoMergeArguments =
        row.AutoMergeArguments ? std::optional<std::string>(std::string(*row.AutoMergeArguments)) : std::nullopt;
  } else {
    // Clears settings the tool may have had before, so that no auto-merge command remains beside a
    // flag that says it is unsupported.
    tool->AutoMergeExecutable.reset();
    tool->AutoMergeArguments.reset();
  }
}

// Needs the support flag plus a program and arguments that are not blank. Each of the two falls
// back to the general merge setting on its own, so a tool may combine its own three-way arguments
// with the general MergeExecutable.
bool DiffMergeTools::CanAttemptThreeWayMerge(const Tool* tool) {
  if (!tool || !tool->SupportsThreeWayMerge) return false;
  const auto& executable =
      IsBlankToolText(tool->ThreeWayMergeExecutable) ? tool->MergeExecutable : tool->ThreeWayMergeExecutable;
  const auto& arguments =
      IsBlankToolText(tool->ThreeWayMergeArguments) ? tool->MergeArguments : tool->ThreeWayMergeArguments;
  return !IsBlankToolText(executable) && !IsBlankToolText(arguments);
}

// Unlike the three-way test, this has no fallback to the general merge settings: those arguments
// do not ask for an automatic merge, so both auto-merge fields must be filled in.
bool DiffMergeTools::CanAttemptAutoMerge(const Tool* tool) {
  return tool && tool->SupportsAutoMerge && !IsBlankToolText(tool->AutoMergeExecutable) &&
         !IsBlankToolText(tool->AutoMergeArguments);
}

// Builds a complete tool from a preset row and the path of the detected program. The name must be
// that of a row in kPresets, as it is in the Add methods below.
void DiffMergeTools::AddPreset(std::string_view name, std::string_view path) {
  const ToolPreset* preset = FindPreset(name);
  // Removing the earlier entry first keeps a repeated detection from adding a second one. The new
  // tool goes to the end, so a preset that was the favorite loses that place when it is added
  // again.
  DeleteDiffTool(preset->Capability.Name);
  const std::string executable = ExecutableFor(preset->Executable, path);
  Tool tool;
  tool.Name = std::string(preset->Capability.Name);
  tool.CompareExecutable = executable;
  tool.CompareArguments = std::string(preset->CompareArguments);
  tool.MergeExecutable = executable;
  // Rows without merge arguments of their own reuse the three-way ones. WinMerge and Meld have
  // their own, which leave out the output file.
  tool.MergeArguments = std::string(preset->MergeArguments.value_or(preset->Capability.ThreeWayArguments));
  tool.SupportsThreeWayMerge = preset->Capability.SupportsThreeWayMerge;
  tool.SupportsAutoMerge = preset->Capability.SupportsAutoMerge;
  tool.Extensions = ExtensionsFor(preset->Extensions);
  // Must follow the assignment of MergeExecutable above, which it copies into the three-way field
  // and, where supported, the auto-merge field.
  ApplyDetectedCapabilityPreset(&tool);
  // The list itself may be absent, so it is created before the first tool is appended.
  if (!DiffTools) DiffTools.emplace();
  DiffTools->push_back(std::move(tool));
}

void DiffMergeTools::AddBeyondCompare(std::string_view path) { AddPreset("Beyond Compare", path); }
void DiffMergeTools::AddAraxisMerge(std::string_view path) { AddPreset("Araxis Merge", path); }
void DiffMergeTools::AddMeld(std::string_view path) { AddPreset("Meld", path); }
void DiffMergeTools::AddWinMerge(std::string_view path) { AddPreset("WinMerge", path); }
void DiffMergeTools::AddKDiff3(std::string_view path) { AddPreset("KDiff3", path); }
void DiffMergeTools::AddVSCode(std::string_view path) { AddPreset("VS Code", path); }
void DiffMergeTools::AddTortoiseGitMerge(std::string_view path) { AddPreset("TortoiseGitMerge", path); }

// Compares names without regard to case but, unlike FindPreset, does not trim them. Empty entries
// and tools without a name are skipped, and the first match is returned. The pointer leads into
// DiffTools and must not be used after the list changes.
const Tool* DiffMergeTools::GetDiffToolByAppName(std::string_view name) const {
  if (!DiffTools) return nullptr;
  const std::string wanted = NameComparison::ToLower(name);
  for (const auto& tool : *DiffTools)
    if (tool && tool->Name && NameComparison::ToLower(*tool->Name) == wanted) return &*tool;
  return nullptr;
}

Tool* DiffMergeTools::GetDiffToolByAppName(std::string_view name) {
  // Removing const is sound because this overload runs only on a non-const object, whose tools are
  // therefore non-const too.
  return const_cast<Tool*>(static_cast<const DiffMergeTools&>(*this).GetDiffToolByAppName(name));
}

// Removes the first tool of that name and returns whether there was one.
bool DiffMergeTools::DeleteDiffTool(std::string_view name) {
  const Tool* tool = GetDiffToolByAppName(name);
  if (!tool) return false;
  // The search goes by address, which finds the very entry the lookup returned. DiffTools must be
  // present here, since the lookup returns null without it.
  auto it = std::find_if(DiffTools->begin(), DiffTools->end(),
                         [&](const std::optional<Tool>& t) { return t && &*t == tool; });
  DiffTools->erase(it);
  return true;
}

// Refuses a tool whose name is already taken, ignoring case, and leaves the list unchanged. A tool
// without a name is looked up as "", which matches only a tool whose name is set but empty, so
// several nameless tools can be added.
bool DiffMergeTools::AddNewDiffTool(Tool tool) {
  if (GetDiffToolByAppName(tool.Name.value_or(""))) return false;
  if (!DiffTools) DiffTools.emplace();
  DiffTools->push_back(std::move(tool));
  return true;
}

// The tool must be a pointer into this list, as GetDiffToolByAppName returns it; an equal copy is
// not recognized and changes nothing. The result is true in every case, so it does not tell
// whether anything moved.
bool DiffMergeTools::SetToolAsFavorite(const Tool* tool) {
  if (!tool || !DiffTools) return true;
  auto it = std::find_if(DiffTools->begin(), DiffTools->end(),
                         [&](const std::optional<Tool>& t) { return t && &*t == tool; });
  // Moves the tool to the front and keeps the others in order: with A, B, C and C chosen, the list
  // becomes C, A, B. The objects are moved between slots, so the caller's pointer now leads to a
  // different tool, here B.
  if (it != DiffTools->end()) std::rotate(DiffTools->begin(), it, it + 1);
  return true;
}

// Returns the first tool in list order that claims the file's extension. If none does, the first
// entry is used whatever its extensions are; the result is null when the list is missing or empty,
// or when that first entry is empty.
const Tool* DiffMergeTools::GetDiffTool(std::string_view filePath) const {
  if (!DiffTools || DiffTools->empty()) return nullptr;
  const std::string extension = NameComparison::ToLower(ExtensionOf(filePath));
  for (const auto& tool : *DiffTools) {
    // A tool without extensions claims no file, but it can still be chosen as the fallback if it
    // stands first.
    if (!tool || !tool->Extensions || tool->Extensions->empty()) continue;
    // Only the file's side was lower-cased, so an extension stored as ".TXT" would not match
    // "a.txt"; stored extensions need lower case and the leading dot.
    if (std::find(tool->Extensions->begin(), tool->Extensions->end(), extension) != tool->Extensions->end())
      return &*tool;
  }
  const auto& first = DiffTools->front();
  return first ? &*first : nullptr;
}

}  // namespace tavrin
