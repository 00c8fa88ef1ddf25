// The history and revision commands: each checks its options, binds the workspace, sends its
// named request to the WorkspaceHelper and prints the submitted history (or what an undo of a
// revision did) for a person.
#include "tavcli/TavcliHistory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "Common/Json/JsonTypes.h"
#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/LocalDateTime.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin::history_commands {

namespace {

using Args = TAVCLI::ParsedArgs;
using HistoryEntry = WorkspaceHelper::GetHistoryResult::HistoryEntry;

// Counted in characters, not bytes, and without the ellipsis, so a shortened description is 140
// characters plus one.
constexpr std::size_t kDescriptionLimit = 140;

// Each entry is one call of Console::Out, so an empty string in a list stands for a blank line.
void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

// Resolves a path against the current directory of this process, so that the request carries a
// full path. The clean-up is on the text alone: in /work, "src/../a.txt" becomes "/work/a.txt",
// whether or not the file exists, and links are not followed. If the path cannot be made absolute,
// the trimmed text is sent as it is.
std::string Absolute(std::string_view entry) {
  const std::string trimmed(TrimBlank(entry));
  std::error_code ec;
  auto full = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  if (ec) return trimmed;
  return full.lexically_normal().string();
}

// A value of blanks counts as absent, so a column of the output is not left empty. A value that is
// shown keeps its own blanks. The two overloads below convert to an optional string and so follow
// the same rule.
std::string OrPlaceholder(const std::optional<std::string>& value, const char* placeholder) {
  return value && !IsBlank(*value) ? *value : std::string(placeholder);
}
std::string OrPlaceholder(const SharedString& value, const char* placeholder) {
  return OrPlaceholder(value.ToOptional(), placeholder);
}
std::string OrPlaceholder(const CompactString& value, const char* placeholder) {
  return OrPlaceholder(value.ToOptional(), placeholder);
}

// CR and LF become blanks, the ends are trimmed, and a text past the limit is cut with "…".
std::string ShortDescription(const std::optional<std::string>& description) {
  std::string text = description.value_or(std::string());
  // Replacement is one for one, so a CR LF pair in the middle of a text leaves two blanks.
  // Trimming comes afterwards to remove those that line ends left at either end.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  text = std::string(TrimBlank(text));
  // Count characters, not bytes: a UTF-8 sequence is never cut in two.
  std::size_t characters = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped, so the count rises at first
  // bytes only. The cut falls on the first byte of character 141. For example, 140 two-byte
  // letters fill 280 bytes and come back whole; with one more, the result is the first 280 bytes
  // and the ellipsis.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kDescriptionLimit) return text.substr(0, i) + "\xE2\x80\xA6";
    ++characters;
  }
  return text;
}

// A signed 32-bit number with blanks around it and an optional sign.
bool ParseCount(std::string_view text, std::int32_t& value) {
  text = TrimBlank(text);
  // std::from_chars accepts neither a leading plus sign nor leading blanks, so both are taken off
  // before the call.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up: "12x" stops at the x and is refused. 2147483648 does not fit
  // in 32 bits and gives an error, too.
  return error == std::errc() && end == text.data() + text.size();
}

// Prints nothing when the result has no message. The command then ends with its failure code and
// an empty standard error, the case for which the front end writes its own line.
void PrintMessage(const TavrinResult& result) {
  if (result.Msg && !IsBlank(*result.Msg)) Console::Err(*result.Msg);
}

// Binds the workspace, sends the request with the live status and unloads the workspace. The reply
// when it is a Reply that succeeded; otherwise nothing and the exit code in `code`: the binding's,
// or the refusal's after its message (a refusal comes back as a plain result), or 1 after the
// command's failure text for any other answer.
template <class Reply, class Params>
std::shared_ptr<const Reply> RunRequest(TAVCLI& program, const Args& args, std::string_view request,
                                        const Params& params, const char* failureText, std::string& workspaceName,
                                        int& code) {
  WorkspaceHelper* helper = nullptr;
  // Also sets workspaceName, which the callers use for printing after the workspace is unloaded. A
  // failed binding is unloaded as well, so the caller has nothing to undo on any path.
  code = program.EnsureWorkspaceLoaded(args, false, false, helper, workspaceName);
  if (code != 0) {
    program.UnloadBoundWorkspace();
    return nullptr;
  }
  const auto result =
      TAVCLI::ProcessWorkspaceRequestWithStatus(helper, request, Utils::SerializeObjectToJsonString(params, true));
  // The helper must not be used after this call. The result is held by a shared pointer of its
  // own, so it can be examined and printed once the workspace is gone.
  program.UnloadBoundWorkspace();
  // A null result casts to a null reply, so no answer at all ends in the last branch below.
  auto reply = std::dynamic_pointer_cast<const Reply>(result);
  // The returned pointer shares ownership with the result, and code is still 0 from the binding.
  if (reply && reply->Succeeded()) return reply;
  // Takes both a plain refusal and a reply of the right type that failed; the exit code is derived
  // from the result. The other branch is left with no result, or a success of an unexpected type,
  // which carries no error to show.
  if (result && !result->Succeeded()) {
    PrintMessage(*result);
    code = TAVCLI::ExitCodeFromResult(result.get());
  } else {
    Console::Err(failureText);
    code = 1;
  }
  return nullptr;
}

}  // namespace

// Fields are parted by two blanks. With id 42, branch main, operation edit, revision 3 and
// description "Fix", the detailed line ends in "main  edit  r3  Fix" and the short one in "main
// Fix". A time that cannot be formatted appears as "-".
std::string FormatHistoryEntry(const HistoryEntry& entry, bool detailed) {
  const std::string time = FormatLocalDateTime(static_cast<std::int64_t>(entry.TimeStamp)).value_or("-");
  std::string line = std::to_string(entry.CLID) + "  " + time + "  " + OrPlaceholder(entry.User, "<user>") + "  " +
                     OrPlaceholder(entry.Branch, "<branch>") + "  ";
  if (detailed) line += OrPlaceholder(entry.Operation, "<op>") + "  r" + std::to_string(entry.Revision) + "  ";
  return line + ShortDescription(entry.Description);
}

// Goes through the steps of RunRequest by itself, because the paths are checked between binding
// and sending. Each exit after the binding therefore has to unload the workspace first.
int ExecuteHistory(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterHistoryContracts();
  const auto fileValue = args.TryGetOption("file");
  const auto filesValue = args.TryGetOption("files");
  const auto directoryValue = args.TryGetOption("directory");
  // Presence alone selects the mode. An empty file option still counts as file mode and clashes
  // with directory; whether it names anything is checked after the binding.
  const bool fileMode = fileValue.has_value() || filesValue.has_value();
  const bool directoryMode = directoryValue.has_value();
  if (fileMode && directoryMode) {
    Console::Err("file and directory cannot both be specified.");
    return 2;
  }
  std::int32_t count = 50;
  // An absent or blank count keeps the 50 above, while 0, -3 and "12x" are refused before a
  // workspace is bound.
  if (const auto countValue = args.TryGetOption("count"); countValue && !IsBlank(*countValue)) {
    if (!ParseCount(*countValue, count) || count <= 0) {
      Console::Err("Invalid value for: count (expected an integer > 0)");
      return 2;
    }
  }

  WorkspaceHelper* helper = nullptr;
  std::string workspaceName;
  const int bound = program.EnsureWorkspaceLoaded(args, false, false, helper, workspaceName);
  if (bound != 0) {
    program.UnloadBoundWorkspace();
    return bound;
  }
  WorkspaceHelper::GetHistoryParams params;
  params.Count = count;
  if (fileMode) {
    const std::vector<std::string> files = Args::ParseFilesArg(filesValue, fileValue);
    if (files.empty()) {
      program.UnloadBoundWorkspace();
      Console::Err("Missing required option: file");
      return 2;
    }
    // One path from the file option travels in File. A list travels in Files, even a list of one
    // from the files option. The printing below copes with a reply in either shape.
    if (files.size() == 1 && !filesValue) {
      params.File = Absolute(files.front());
    } else {
      params.Files = WorkspaceHelper::StringList();
      for (const auto& file : files) params.Files->emplace_back(Absolute(file));
    }
  } else if (directoryMode) {
    if (IsBlank(*directoryValue)) {
      program.UnloadBoundWorkspace();
      Console::Err("Missing required option: directory");
      return 2;
    }
    params.Directory = Absolute(*directoryValue);
  }
  const auto result =
      TAVCLI::ProcessWorkspaceRequestWithStatus(helper, "GetHistory", Utils::SerializeObjectToJsonString(params, true));
  program.UnloadBoundWorkspace();

  // A plain pointer into result, which lives to the end of the function and so outlasts every use
  // of it.
  const auto* history = dynamic_cast<const WorkspaceHelper::GetHistoryResult*>(result.get());
  // An answer of another type is either a refusal, shown with its message and exit code, or
  // nothing usable, which ends with 1. A reply of the right type can still have failed and is
  // checked next.
  if (!history) {
    if (!result || result->Succeeded()) {
      Console::Err("Failed to retrieve history.");
      return 1;
    }
    PrintMessage(*result);
    return TAVCLI::ExitCodeFromResult(result.get());
  }
  if (!history->Succeeded()) {
    PrintMessage(*history);
    return TAVCLI::ExitCodeFromResult(history);
  }
  const auto& fileHistories = history->FileHistories;
  // With more than one file, each gets its name as a heading and its entries indented below. A
  // file without revisions prints a note and the loop goes on to the next one.
  if (fileMode && fileHistories && fileHistories->size() > 1) {
    for (const auto& fileHistory : *fileHistories) {
      Console::Out(OrPlaceholder(fileHistory.Name, "<file>"));
      if (!fileHistory.Revisions || fileHistory.Revisions->empty()) {
        Console::Out("  <no history>");
        continue;
      }
      for (const auto& entry : *fileHistory.Revisions) Console::Out("  " + FormatHistoryEntry(entry, true));
    }
    return 0;
  }
  std::vector<HistoryEntry> entries = history->Entries.value_or(std::vector<HistoryEntry>());
  // The history of a single file may come in the general entry list or as the one item of the
  // per-file list. The second is read only if the first is empty.
  if (fileMode && entries.empty() && fileHistories && fileHistories->size() == 1)
    entries = fileHistories->front().Revisions.value_or(std::vector<HistoryEntry>());
  // An empty history is an answer, not a failure, so the exit code is 0.
  if (entries.empty()) {
    Console::Out("<no history>");
    return 0;
  }
  // File listings show the operation and revision of each entry; folder and root listings leave
  // them out.
  for (const auto& entry : entries) Console::Out(FormatHistoryEntry(entry, fileMode));
  return 0;
}

int ExecuteShowRevision(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterHistoryContracts();
  const auto clid = args.TryGetOption("clid");
  if (!clid || IsBlank(*clid)) {
    Console::Err("Missing required option: clid");
    return 2;
  }
  WorkspaceHelper::ShowRevisionParams params;
  // Sent as typed, without parsing it here; ExecuteUndoRevision, by contrast, parses its id first.
  params.CLID = *clid;
  std::string workspaceName;
  int code = 0;
  const auto shown = RunRequest<WorkspaceHelper::ShowRevisionResult>(
      program, args, "ShowRevision", params, "Failed to retrieve revision.", workspaceName, code);
  // RunRequest has already reported the failure and set the code, so nothing more is printed here.
  if (!shown) return code;
  // The request can succeed without a revision in the reply; that is reported as not found, with
  // exit code 2.
  if (!shown->Revision) {
    Console::Err("Revision not found.");
    return 2;
  }
  const ChangeList& revision = *shown->Revision;
  const std::string path = TAVCLI::WorkspacePathOf(workspaceName);
  Console::Out("Workspace:");
  TAVCLI::PrintKeyValues({{"Name", workspaceName}, {"Path", path.empty() ? "<none>" : path}}, "  ");
  Console::Out("Revision:");
  TAVCLI::PrintKeyValues(
      {{"ID", std::to_string(revision.Id)},
       {"Repository", OrPlaceholder(revision.R, "<repo>")},
       {"Branch", OrPlaceholder(revision.B, "<branch>")},
       {"User", OrPlaceholder(revision.U, "<user>")},
       {"Workspace", OrPlaceholder(revision.W, "<workspace>")},
       {"Timestamp", FormatLocalDateTime(static_cast<std::int64_t>(revision.T)).value_or("<unknown-time>")},
       {"Operations", std::to_string(shown->OperationCount)},
       {"Description",
        revision.D && !IsBlank(*revision.D) ? Utils::ReplaceEOLWithSpaces(*revision.D) : "<no description>"}},
      "  ");
  Console::Out("");
  Console::Out("Operations:");
  // Null entries are dropped here so that the sort and the printing can use each pointer
  // unchecked. The count printed above comes from the reply itself and not from this list.
  std::vector<std::shared_ptr<ChangeList::Operation>> operations;
  for (const auto& operation : shown->Operations.value_or(ChangeList::OperationList()))
    if (operation) operations.push_back(operation);
  // Orders by file, then operation, then revision, with case folded in both names. An edit of
  // "a.txt" and an add of "A.txt" thus stand together, the add first. Full ties keep the order of
  // the reply.
  std::stable_sort(operations.begin(), operations.end(), [](const auto& a, const auto& b) {
    const int byFile = NameComparison::FoldCase(a->F.value_or("")).compare(NameComparison::FoldCase(b->F.value_or("")));
    if (byFile != 0) return byFile < 0;
    const int byOp = NameComparison::FoldCase(a->Op.value_or("")).compare(NameComparison::FoldCase(b->Op.value_or("")));
    if (byOp != 0) return byOp < 0;
    return a->R < b->R;
  });
  if (operations.empty()) {
    Console::Out("  <none>");
    return 0;
  }
  for (const auto& operation : operations) {
    std::string line = "  " + OrPlaceholder(operation->Op, "<op>") + "  " + OrPlaceholder(operation->F, "<file>");
    // Revision 0 and sizes not above 0 are left out, so a line can end right after the file name.
    if (operation->R != 0) line += " r" + std::to_string(operation->R);
    if (operation->FS > 0) line += " size:" + std::to_string(operation->FS);
    // One side is enough to print the move; a side that is absent or has no name appears as
    // unknown, as in "move:a.txt->" followed by the placeholder.
    if (operation->MS || operation->MD) {
      const std::string source = operation->MS ? OrPlaceholder(operation->MS->File, "<unknown>") : "<unknown>";
      const std::string destination = operation->MD ? OrPlaceholder(operation->MD->File, "<unknown>") : "<unknown>";
      line += " move:" + source + "->" + destination;
    }
    Console::Out(line);
  }
  return 0;
}

// All options are checked before RunRequest binds the workspace, so a mistyped command sends
// nothing.
int ExecuteUndoRevision(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterContracts();
  const auto clid = args.TryGetOption("clid");
  if (!clid || IsBlank(*clid)) {
    Console::Err("Missing required option: clid");
    return 2;
  }
  std::uint64_t id = 0;
  // The parsed number is what gets sent, so " 42 " goes out as "42". Zero parses but is refused.
  if (!WorkspaceCL::TryParseId(TrimBlank(*clid), id) || id == 0) {
    Console::Err("Invalid value for: clid (expected an integer > 0)");
    return 2;
  }
  std::optional<std::string> target;
  // Zero is accepted here, unlike for clid. An option that is present but blank is an error and
  // not the same as leaving it out.
  if (const auto targetValue = args.TryGetOption("target-clid")) {
    std::uint64_t targetId = 0;
    if (IsBlank(*targetValue) || !WorkspaceCL::TryParseId(TrimBlank(*targetValue), targetId)) {
      Console::Err("Invalid value for: target-clid (expected an integer >= 0)");
      return 2;
    }
    target = std::string(TrimBlank(*targetValue));
  }
  const auto description = args.TryGetOption("description");
  if (!TAVCLI::CheckDescriptionLength("description", description)) return 2;

  WorkspaceHelper::UndoRevisionParams params;
  params.CLID = std::to_string(id);
  params.TargetCLID = target;
  // A blank description stays unset, so the request equals one without the option.
  if (description && !IsBlank(*description)) params.Description = *description;
  std::string workspaceName;
  int code = 0;
  const auto undone = RunRequest<WorkspaceHelper::UndoRevisionResult>(program, args, "UndoRevision", params,
                                                                      "Failed to undo revision.", workspaceName, code);
  if (!undone) return code;
  Console::Out("Undo Revision:");
  TAVCLI::PrintKeyValues(
      {{"Source CLID", std::to_string(undone->SourceCLID)},
       {"Target Workspace CL", undone->TargetCLID != 0 ? WorkspaceCL::FormatId(undone->TargetCLID) : "<unknown>"},
       {"Applied", std::to_string(undone->AppliedCount)},
       {"Skipped", std::to_string(undone->SkippedCount)},
       {"Merge session items", std::to_string(undone->MergeSessionItemCount)}},
      "  ");
  // Printed only when the reply has a merge session, so it stands outside the table above; its
  // label is padded by hand to 20 characters.
  if (undone->MergeSession) Console::Out("  Merge session ID    : " + undone->MergeSession->SessionId.ToString());
  std::vector<const UndoRevisionEntry*> skipped;
  for (const auto& entry : undone->Entries.value_or(std::vector<UndoRevisionEntry>()))
    if (!entry.Applied && !entry.RequiresMergeSession) skipped.push_back(&entry);
  if (skipped.empty()) return 0;
  Console::Out("");
  Console::Out("Skipped Entries:");
  for (const auto* entry : skipped)
    Console::Out("  " + OrPlaceholder(entry->Operation, "<op>") + "  " + OrPlaceholder(entry->File, "<file>") +
                 "  reason: " + OrPlaceholder(entry->Reason, "<no reason>"));
  return 0;
}

void PrintHelpHistory() {
  // The default of 50 in this text is a literal and has to follow the starting value of count in
  // ExecuteHistory.
  PrintLines({"Usage:", "  TAVCLI history --file:<path> [options]", "  TAVCLI history --files:<list> [options]",
              "  TAVCLI history --directory:<path> [options]", "  TAVCLI history [options]", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)",
              "  --file:<path>                  Single file path",
              "  --files:<list>                 File list: JSON ([\"a\",\"b\"]) or CSV (a,b)",
              "  --directory:<path>             Single directory path",
              "  --count:<n>                    Number of revisions to show (default: 50)", "",
              "Notes:", "  - --directory cannot be combined with --file or --files.",
              "  - If neither --file, --files, nor --directory is specified, shows workspace root history.", ""});
}

void PrintHelpShowRevision() {
  PrintLines({"Usage:", "  TAVCLI show-revision --clid:<id> [options]", "",
              "Required options:", "  --clid:<id>                     Revision changelist id", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)", ""});
}

void PrintHelpUndoRevision() {
  // The list holds C strings, so the shared note taken by its data pointer has to end in a null
  // character.
  PrintLines(
      {"Usage:", "  TAVCLI undo-revision --clid:<id> [options]", "",
       "Required options:", "  --clid:<id>                     Revision changelist id to invert", "",
       "Options:", "  --workspace:<name>              Workspace name (optional if inferred)",
       "  --target-clid:<id>              Target workspace changelist id for generated ops (default: create new)",
       "  --description:<text>            Description to use when creating/updating target workspace changelist", "",
       "Notes:", "  - Inversion is conservative: unsupported or unsafe entries are skipped with reasons.",
       "  - Non-head edit inversions intentionally set an older base revision to force merge before submit.",
       TAVCLI::kDescriptionLimitNote.data(), ""});
}

// The shared workspace option is named for all three because each one hands its arguments to
// EnsureWorkspaceLoaded.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  program.AddCommand(map, "history", &ExecuteHistory, &PrintHelpHistory, TAVCLI::SharedOptions::Workspace);
  program.AddCommand(map, "show-revision", &ExecuteShowRevision, &PrintHelpShowRevision,
                     TAVCLI::SharedOptions::Workspace);
  program.AddCommand(map, "undo-revision", &ExecuteUndoRevision, &PrintHelpUndoRevision,
                     TAVCLI::SharedOptions::Workspace);
}

}  // namespace tavrin::history_commands
