// The attachment commands: each reads its target, checks its options in the order of its target's
// table, binds the workspace, sends its named request to the WorkspaceHelper and prints what the
// command prints.
#include "tavcli/TavcliAttachments.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinRequest.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/LocalDateTime.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/attachments/WorkspaceAttachments.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliHistory.h"
#include "tavcli/TavcliStashes.h"

namespace tavrin::attachment_commands {

namespace {

using Args = TAVCLI::ParsedArgs;
using WH = WorkspaceHelper;

// In the order of the per-target tables below.
enum class Target { Repo, WorkspaceCl, Stash };

// The checks made before binding, each with its message.
enum class Check { C1, C2, F1, F2, F3, F4, F5, K1, K2, O1 };

// Prints its own message on failure and leaves target unset, so the caller must not read target
// unless this returned true. The word is trimmed and matched in any case, so " Repo " is accepted.
bool TryGetAttachmentTarget(const Args& args, Target& target) {
  const auto value = args.TryGetOption("target");
  if (!value || IsBlank(*value)) {
    Console::Err("Missing required option: target");
    return false;
  }
  const std::string_view word = TrimBlank(*value);
  if (NameComparison::EqualsIgnoreCase(word, "repo")) {
    target = Target::Repo;
  } else if (NameComparison::EqualsIgnoreCase(word, "workspace-cl")) {
    target = Target::WorkspaceCl;
  } else if (NameComparison::EqualsIgnoreCase(word, "stash")) {
    target = Target::Stash;
  } else {
    Console::Err("Invalid value for: target (expected: repo|workspace-cl|stash)");
    return false;
  }
  return true;
}

// The values the checks read and produce.
struct Options {
  // Zero means no id: C2 refuses it for the two changelist targets, and it stays zero for a stash.
  std::uint64_t Clid = 0;
  std::string File;  // as given
  std::string Key;   // trimmed
  // Set by O1 alone, so it is empty for the commands whose tables lack that check.
  std::string Output;
};

// Runs one check and prints its message if it fails. The checks also fill options, so their order
// within a table matters: F2, F3 and F5 read the File that F1 stores, and K2 reads the Key that K1
// stores.
bool Passes(const Args& args, Check check, Options& options) {
  const auto fail = [](const char* message) {
    Console::Err(message);
    return false;
  };
  switch (check) {
    case Check::C1:
      if (!args.NonBlankOption("clid")) return fail("Missing required option: clid");
      return true;
    case Check::C2:
      // A result of zero is refused even when the parse succeeds. The empty fallback spares this
      // check from depending on C1 having run.
      if (!WorkspaceCL::TryParseId(args.TryGetOption("clid").value_or(""), options.Clid) || options.Clid == 0)
        return fail("Invalid value for: clid (expected a positive integer)");
      return true;
    case Check::F1:
      if (!args.NonBlankOption("file")) return fail("Missing required option: file");
      // NonBlankOption has just found the option, so the dereference has a value. The path is
      // stored untrimmed.
      options.File = *args.TryGetOption("file");
      return true;
    case Check::F2: {
      std::error_code ec;
      // The error_code overload reports trouble as false instead of throwing, so a missing path, a
      // directory and a path that cannot be examined all give the same message.
      if (!std::filesystem::is_regular_file(options.File, ec)) return fail("File not found.");
      return true;
    }
    case Check::F3:
      // A path ending in a separator has an empty file name, which could not serve as a key.
      if (IsBlank(std::filesystem::path(options.File).filename().string())) return fail("Invalid file name.");
      return true;
    case Check::F4:
      // Uses TryGetOption, not NonBlankOption, so even an empty "--key:" is refused rather than
      // silently ignored.
      if (args.TryGetOption("key")) return fail("Unsupported option: key (attachment key is always the filename)");
      return true;
    case Check::F5:
      // Only the copy being validated is lower-cased; the key sent later keeps the file name as
      // written.
      if (!TavrinRequest::Validation::IsValidChangeListAttachmentKey(
              Utils::ToLowerInvariant(std::filesystem::path(options.File).filename().string())))
        return fail(
            "Invalid file name for an attachment key (path separators, control characters, and platform-reserved "
            "characters are not allowed)");
      return true;
    case Check::K1:
      if (!args.NonBlankOption("key")) return fail("Missing required option: key");
      // Trimmed before K2 validates it, so the text that is checked is also the text that is sent.
      options.Key = std::string(TrimBlank(*args.TryGetOption("key")));
      return true;
    case Check::K2:
      if (!TavrinRequest::Validation::IsValidChangeListAttachmentKey(Utils::ToLowerInvariant(options.Key)))
        return fail(
            "Invalid value for: key (path separators, control characters, and platform-reserved characters are not "
            "allowed)");
      return true;
    case Check::O1:
      // "out" wins when both are given, and a blank "out" falls through to "output". The path is
      // passed on untrimmed.
      if (auto out = args.NonBlankOption("out")) {
        options.Output = *out;
      } else if (auto output = args.NonBlankOption("output")) {
        options.Output = *output;
      } else {
        return fail("Missing required option: out");
      }
      return true;
  }
  // Every case above returns, so this is reached only by a value outside the enum.
  return false;
}

// Three-way result, so the sort can tell a tie (0) from an order and move on to its next
// criterion.
int CompareIgnoringCase(std::string_view a, std::string_view b) {
  return NameComparison::FoldCase(a).compare(NameComparison::FoldCase(b));
}

// Missing values become placeholders so that every line keeps the same columns. Only a stash
// attachment falls back to its key when the file name is blank.
std::string AttachmentLine(const ChangeListAttachment& attachment, Target target) {
  std::string name = attachment.OriginalFilename.value_or("");
  if (IsBlank(name) && target == Target::Stash) name = attachment.Key.value_or("");
  if (IsBlank(name)) name = "<no-filename>";
  // The sign is tested before the cast, since -1 as an unsigned 64-bit number would print as an
  // enormous size.
  const std::string size =
      attachment.Size < 0 ? "<size>" : TAVCLI::FormatBytes(static_cast<std::uint64_t>(attachment.Size));
  const std::string user = attachment.User && !IsBlank(*attachment.User) ? *attachment.User : "<user>";
  std::string line = "  " + name + "  " + size + "  user:" + user + "  " +
                     FormatLocalDateTime(static_cast<std::int64_t>(attachment.Timestamp)).value_or("<unknown-time>");
  // A zero hash counts as not known, and the column is left out.
  if (attachment.MD5 != 0) line += "  md5:" + UInt128ToString(attachment.MD5);
  return line;
}

// Unpacks the result type that belongs to the target, then sorts and prints the attachments. It
// returns 1 for a missing or unexpected result, the code derived from the result when that reports
// a failure, and 0 otherwise. Only clid or stash matters, depending on the target.
int PrintListing(const std::shared_ptr<const TavrinResult>& result, Target target, std::uint64_t clid,
                 const std::string& workspaceName, const StashChangeList& stash) {
  ChangeListAttachmentList attachments;
  std::optional<std::uint64_t> listedClid;
  if (target == Target::Stash) {
    // dynamic_cast gives null both for a null result and for one of another type, so a single test
    // covers both.
    const auto* listed = dynamic_cast<const RequestStashAttachmentsResult*>(result.get());
    if (!listed) {
      Console::Err("Failed to list stash attachments.");
      return 1;
    }
    if (listed->Code != ResultCode::Ok) return TAVCLI::ExitCodeFromResult(listed);
    // The list, the entry and the pointer inside the entry may each be absent. Whichever is
    // missing, attachments stays empty and the listing says that none were found.
    if (listed->Attachments)
      if (const auto* entry = listed->Attachments->Find(stash.GUID.value_or("")); entry && *entry)
        attachments = **entry;
  } else {
    const auto* listed = dynamic_cast<const RequestChangeListAttachmentsResult*>(result.get());
    if (!listed) {
      Console::Err(target == Target::Repo ? "Failed to list changelist attachments."
                                          : "Failed to list workspace changelist attachments.");
      return 1;
    }
    if (listed->Code != ResultCode::Ok) return TAVCLI::ExitCodeFromResult(listed);
    if (listed->Attachments) {
      // A repo listing is looked up under the id that was asked for.
      if (target == Target::Repo) {
        if (const auto* entry = listed->Attachments->Find(clid); entry && *entry) attachments = **entry;
      } else if (!listed->Attachments->empty()) {
        // Here the first entry is taken whatever its key, because the key is a CLID that can
        // differ from the requested workspace id. It is kept in listedClid for the header.
        const auto& [key, list] = *listed->Attachments->begin();
        listedClid = key;
        if (list) attachments = *list;
      }
    }
  }
  // Orders by key ignoring case, then newest first, then by file name. The stable sort leaves full
  // ties in the order received. The list is a copy, since the result itself is const.
  std::stable_sort(attachments.begin(), attachments.end(), [](const auto& a, const auto& b) {
    if (int c = CompareIgnoringCase(a.Key.value_or(""), b.Key.value_or(""))) return c < 0;
    if (a.Timestamp != b.Timestamp) return a.Timestamp > b.Timestamp;
    return CompareIgnoringCase(a.OriginalFilename.value_or(""), b.OriginalFilename.value_or("")) < 0;
  });

  std::string header = "Workspace: " + workspaceName;
  // The path is optional: when none is known for the workspace, the header shows the name alone.
  if (const std::string path = TAVCLI::WorkspacePathOf(workspaceName); !path.empty()) header += "  (" + path + ")";
  Console::Out(header);
  if (target == Target::Repo) {
    Console::Out("Changelist: " + std::to_string(clid));
  } else if (target == Target::WorkspaceCl) {
    // Printed through FormatId rather than as a bare number, because workspace changelist ids can
    // be names like 'default'.
    Console::Out("Workspace changelist: " + WorkspaceCL::FormatId(clid));
    // A zero CLID is treated as none, and its line is left out.
    if (listedClid && *listedClid != 0) Console::Out("CLID: " + std::to_string(*listedClid));
  } else {
    const auto name = stash.Name();
    Console::Out("Stash: " + (name && !IsBlank(*name) ? *name : std::string("<no-name>")) +
                 "  scope:" + stash_commands::ScopeLabel(stash) +
                 "  guid:" + (stash.GUID && !IsBlank(*stash.GUID) ? *stash.GUID : std::string("<no-guid>")));
  }
  // An empty listing is a success, so the exit code is 0.
  if (attachments.empty()) {
    Console::Out("No attachments found.");
    return 0;
  }
  Console::Out("Attachments:");
  for (const auto& attachment : attachments) Console::Out(AttachmentLine(attachment, target));
  return 0;
}

}  // namespace

namespace {

// The parameters record of a request, filled from the options and the chosen stash revision: each
// record takes the members it has.
template <class Record>
std::string PayloadOf(const Options& options, const StashChangeList* stash) {
  // Each requires test is settled at compile time for the given record. A member whose name does
  // not match exactly is therefore skipped without a compile error, so a new or renamed field must
  // be matched here too. Without a stash, StashGUID is sent as nullopt.
  Record record;
  if constexpr (requires { record.CLID; }) record.CLID = options.Clid;
  if constexpr (requires { record.StashGUID; }) record.StashGUID = stash ? stash->GUID : std::nullopt;
  if constexpr (requires { record.Key; }) record.Key = options.Key;
  if constexpr (requires { record.OutputPath; }) record.OutputPath = options.Output;
  if constexpr (requires { record.SourcePath; }) record.SourcePath = options.File;
  return Utils::SerializeObjectToJsonString(record, true);
}

// One command: the checks of each target (repo, workspace-cl, stash) in order, then the binding,
// the stash revision for the stash target, the request of the target's record, the unloading, and
// the listing or the exit code of the result.
template <class RepoRecord, class ChangeListRecord, class StashRecord>
int RunAttachmentCommand(TAVCLI& program, const Args& args, const std::array<std::vector<Check>, 3>& checks,
                         const std::array<const char*, 3>& requests, bool listing) {
  // A refused option ends the command with exit code 2 before any workspace is bound. Later codes
  // come from the binding, the stash lookup or the result of the request.
  WH::RegisterAttachmentContracts();
  Target target;
  if (!TryGetAttachmentTarget(args, target)) return 2;
  // The enum value selects the row in both checks and requests: Repo is 0, WorkspaceCl 1 and Stash
  // 2. Reordering the enum without the tables would send one target's request with another's
  // checks.
  const auto index = static_cast<std::size_t>(target);
  Options options;
  // Stops at the first failure, so the order of a row decides which message the user sees when
  // several options are wrong.
  for (const Check check : checks[index])
    if (!Passes(args, check, options)) return 2;
  // An upload to a submitted change list names its key: the file name as written.
  if (options.Key.empty() && !options.File.empty())
    options.Key = std::filesystem::path(options.File).filename().string();

  WorkspaceHelper* helper = nullptr;
  std::string workspaceName;
  // Filled only for the stash target; for the others it stays default-constructed and is not read.
  StashChangeList revision;
  int code = program.EnsureWorkspaceLoaded(args, false, false, helper, workspaceName);
  // Needs the bound helper, so it runs only after the binding has succeeded. Its code replaces the
  // zero, and one test below covers both steps.
  if (code == 0 && target == Target::Stash) code = stash_commands::ResolveStashRevisionFromArgs(args, helper, revision);
  if (code != 0) {
    // Once the binding has been tried, every way out unloads the workspace exactly once, including
    // a failed binding or stash lookup.
    program.UnloadBoundWorkspace();
    return code;
  }
  // Only the stash record is given the revision; the other two carry the changelist id from
  // options.
  const std::string payload = target == Target::Repo          ? PayloadOf<RepoRecord>(options, nullptr)
                              : target == Target::WorkspaceCl ? PayloadOf<ChangeListRecord>(options, nullptr)
                                                              : PayloadOf<StashRecord>(options, &revision);
  const auto result = TAVCLI::ProcessWorkspaceRequestWithStatus(helper, requests[index], payload);
  // Unloading before printing is possible because the shared pointer keeps the result alive, and
  // the name and revision are local copies.
  program.UnloadBoundWorkspace();
  // Upload, download and delete print no listing; their outcome is the exit code alone.
  if (!listing) return TAVCLI::ExitCodeFromResult(result.get());
  return PrintListing(result, target, options.Clid, workspaceName, revision);
}

using C = Check;

}  // namespace

// The stash row has no checks, because a stash has no changelist id and its revision is resolved
// after the binding.
int ExecuteListAttachments(TAVCLI& program, const Args& args) {
  return RunAttachmentCommand<WH::ListChangeListAttachmentsParams, WH::ListWorkspaceChangeListAttachmentsParams,
                              WH::ListStashAttachmentsParams>(
      program, args, {{{C::C1, C::C2}, {C::C1, C::C2}, {}}},
      {"ListChangeListAttachments", "ListWorkspaceChangeListAttachments", "ListStashAttachments"}, true);
}

// For workspace-cl, C1 comes first but C2 last. With "--clid:0" and a file that does not exist, a
// repo upload therefore complains about the clid, while a workspace-cl upload reports "File not
// found."
int ExecuteUploadAttachment(TAVCLI& program, const Args& args) {
  return RunAttachmentCommand<WH::UploadChangeListAttachmentParams, WH::UploadWorkspaceChangeListAttachmentParams,
                              WH::UploadStashAttachmentParams>(
      program, args,
      {{{C::C1, C::C2, C::F1, C::F2, C::F3, C::F4, C::F5},
        {C::C1, C::F1, C::F2, C::F3, C::F4, C::F5, C::C2},
        {C::F1, C::F2, C::F3, C::F4, C::F5}}},
      {"UploadChangeListAttachment", "UploadWorkspaceChangeListAttachment", "UploadStashAttachment"}, false);
}

// The key is checked before the output path. As with upload, the workspace-cl row leaves the
// parsing of the clid to the end, and C2 must stay in the row because it is what fills Clid.
int ExecuteDownloadAttachment(TAVCLI& program, const Args& args) {
  return RunAttachmentCommand<WH::DownloadChangeListAttachmentParams, WH::DownloadWorkspaceChangeListAttachmentParams,
                              WH::DownloadStashAttachmentParams>(
      program, args,
      {{{C::C1, C::C2, C::K1, C::K2, C::O1}, {C::C1, C::K1, C::K2, C::O1, C::C2}, {C::K1, C::K2, C::O1}}},
      {"DownloadChangeListAttachment", "DownloadWorkspaceChangeListAttachment", "DownloadStashAttachment"}, false);
}

// Needs only the key besides the target's own id, so the rows are those of download without O1.
int ExecuteDeleteAttachment(TAVCLI& program, const Args& args) {
  return RunAttachmentCommand<WH::DeleteChangeListAttachmentParams, WH::DeleteWorkspaceChangeListAttachmentParams,
                              WH::DeleteStashAttachmentParams>(
      program, args, {{{C::C1, C::C2, C::K1, C::K2}, {C::C1, C::K1, C::K2, C::C2}, {C::K1, C::K2}}},
      {"DeleteChangeListAttachment", "DeleteWorkspaceChangeListAttachment", "DeleteStashAttachment"}, false);
}

// ---- Help ----

namespace {

// Shared by the four help screens, so the wording and the columns stay the same in each.
constexpr const char* kTargetLine = "  --target:repo|workspace-cl|stash  Attachment target";
constexpr const char* kClidLine = "  --clid:<id>                              Changelist id (repo/workspace-cl scopes)";
constexpr const char* kIdLine = "  --id:<number>                              Numeric stash ID (stash scope)";

// Prints the options common to the four commands, then the command's own notes ahead of the two
// fixed ones. An empty list leaves just the fixed notes under the heading.
void PrintCommonOptionsAndNotes(std::initializer_list<std::string_view> notes) {
  Console::OutLines({"Options:", "  --workspace:<name>                       Workspace name (optional if inferred)",
                     "  --stash-scope:all|local|remote           Restrict stash search to a scope (default: all)",
                     "  --revision:<n>                           Select a stash revision (0 = latest, otherwise 1..N)",
                     "", "Notes:"});
  Console::OutLines(notes);
  Console::OutLines({"  - Workspace changelist ids can be names like 'default'.",
                     "  - Repo changelist ids must be positive integers.", ""});
}

}  // namespace

// Shows --clid and --id together because the target decides which of them applies; the clid checks
// run for repo and workspace-cl only.
void PrintHelpListAttachments() {
  Console::OutLines({"Usage:", "  TAVCLI list-attachments --target:repo|workspace-cl|stash [options]", "",
                     "Required options:", kTargetLine, kClidLine, kIdLine, ""});
  PrintCommonOptionsAndNotes({});
}

// The note on the key matches checks F4 and F5: --key is refused, and the file name itself must be
// a valid key.
void PrintHelpUploadAttachment() {
  Console::OutLines({"Usage:", "  TAVCLI upload-attachment --target:repo|workspace-cl|stash --file:<path> [options]",
                     "", "Required options:", kTargetLine, "  --file:<path>                            File to upload",
                     kClidLine, kIdLine, ""});
  PrintCommonOptionsAndNotes({"  - The attachment key is always the file name."});
}

// The directory rule in the note is not applied by this command's checks: O1 only requires a
// non-blank path, which PayloadOf passes on unchanged as OutputPath.
void PrintHelpDownloadAttachment() {
  Console::OutLines(
      {"Usage:", "  TAVCLI download-attachment --target:repo|workspace-cl|stash --key:<key> --out:<path> [options]", "",
       "Required options:", kTargetLine, "  --key:<key>                              Attachment key",
       "  --out:<path>                             Output file or directory", kClidLine, kIdLine, ""});
  PrintCommonOptionsAndNotes(
      {"  - If --out is a directory (or ends with a slash), the attachment is saved as <key> inside it."});
}

void PrintHelpDeleteAttachment() {
  Console::OutLines({"Usage:", "  TAVCLI delete-attachment --target:repo|workspace-cl|stash --key:<key> [options]", "",
                     "Required options:", kTargetLine, "  --key:<key>                              Attachment key",
                     kClidLine, kIdLine, ""});
  PrintCommonOptionsAndNotes({});
}

// Ties each command name to its execute and help functions. The last list names the options a
// command takes beyond the shared workspace ones, so it has to keep up with what the checks and
// the stash lookup read.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  auto add = [&](const char* name, int (*execute)(TAVCLI&, const Args&), void (*help)(),
                 std::vector<std::string> more = {}) {
    program.AddCommand(map, name, execute, help, TAVCLI::SharedOptions::Workspace, std::move(more));
  };
  // The stash revision is chosen with "scope" (the help texts show "--stash-scope"); upload refuses
  // "key" with a message of its own; download takes "output" for "out".
  add("list-attachments", &ExecuteListAttachments, &PrintHelpListAttachments, {"scope"});
  add("upload-attachment", &ExecuteUploadAttachment, &PrintHelpUploadAttachment, {"scope", "key"});
  add("download-attachment", &ExecuteDownloadAttachment, &PrintHelpDownloadAttachment, {"scope", "output"});
  add("delete-attachment", &ExecuteDeleteAttachment, &PrintHelpDeleteAttachment, {"scope"});
}

}  // namespace tavrin::attachment_commands
