// Workspace binding and the request runner shared by every workspace command: which workspace
// (the option or the current folder), loading it through the WorkspaceHelper with the saved login
// binding and the authentication options, and running a request while its status shows.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "Common/Json/JsonUtils.h"
#include "Common/base/ResultCode.h"
#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliFailures.h"
#include "tavcli/TavcliWorkspaceStatus.h"

namespace tavrin {

namespace {

// Three bytes in UTF-8 but one character to Length, so a text cut to width - 2 characters plus
// this sign takes width - 1 columns.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string Spaces(std::size_t count) { return std::string(count, ' '); }

std::string CurrentDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

}  // namespace

// ---- Status display ---------------------------------------------------------------------------

WorkspaceStatusDisplay::WorkspaceStatusDisplay() : WorkspaceStatusDisplay(StandardError()) {}

WorkspaceStatusDisplay::WorkspaceStatusDisplay(Terminal terminal) : terminal_(std::move(terminal)) {}

// The status goes to standard error, which keeps it out of standard output when that is piped or
// redirected. A false from Write sends Draw to the one-line fallback.
WorkspaceStatusDisplay::Terminal WorkspaceStatusDisplay::StandardError() {
  Terminal terminal;
  terminal.Write = [](std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
    return std::fflush(stderr) == 0 && written;
  };
  terminal.Width = [] {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return static_cast<int>(size.ws_col);
  };
  terminal.TwoLineMode = [] {
    // Two-line drawing moves the cursor with an escape sequence, which would end up as stray bytes
    // in a file or pipe. An unset TERM still counts as capable; a TERM of "dumb" in any letter
    // case does not.
    if (!::isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return !(term && NameComparison::EqualsIgnoreCase(term, "dumb"));
  };
  return terminal;
}

// Counts characters rather than bytes: in UTF-8 a byte of the form 10xxxxxx continues the
// character before it and is passed over. "né" has three bytes and counts as 2. Wide and combining
// characters count as one each, so for them the figure differs from the columns they take.
std::size_t WorkspaceStatusDisplay::Length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// Shortens a text so that the last column stays free, as filling it could wrap the line and upset
// the cursor moves in Draw. At width 80 a text of 79 characters is returned whole, while one of 80
// keeps 78 and gets the ellipsis, 79 in all. Widths up to 4, including the 0 for an unknown width,
// cut nothing.
std::string WorkspaceStatusDisplay::Cut(const std::string& text, int width) {
  if (width <= 4 || Length(text) <= static_cast<std::size_t>(width - 1)) return text;
  const std::size_t keep = static_cast<std::size_t>(width - 2);
  std::size_t characters = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (characters == keep) break;
      ++characters;
    }
  }
  return text.substr(0, at) + std::string(kEllipsis);
}

// Builds the two status texts, cuts them to the terminal and rewrites what changed since the last
// call. The last... fields record what is on the screen, and the padding depends on them, so
// nothing else should write to the terminal between two draws. A missing or blank status returns
// early and leaves the earlier drawing in place.
void WorkspaceStatusDisplay::Draw(const std::optional<Details>& details) {
  if (!details || !details->Status || IsBlank(*details->Status)) return;
  std::string first = Utils::ReplaceEOLWithSpaces(*details->Status);
  const std::string additional = Utils::ReplaceEOLWithSpaces(details->AdditionalInfo.value_or(""));
  std::string transfer;
  if (details->BytesReceived != 0 || details->BytesSent != 0)
    transfer = TAVCLI::FormatBytes(details->BytesReceived) + " received / " + TAVCLI::FormatBytes(details->BytesSent) +
               " sent";
  std::string second = transfer;
  if (!IsBlank(additional)) second = transfer + (IsBlank(transfer) ? "" : "  ") + additional;

  int width = 0;
  try {
    width = terminal_.Width ? terminal_.Width() : 0;
    if (width < 0) {
      DrawFallback(first, second, 0);
      return;
    }
    first = Cut(first, width);
    second = Cut(second, width);
    const Mode mode = terminal_.TwoLineMode && terminal_.TwoLineMode() ? Mode::TwoLine : Mode::OneLine;
    // Draw is called on a timer while a request waits, so an unchanged status is not written
    // again. A change of mode still gets through, because the two modes leave the screen in
    // different states.
    if (drawn_ && (mode == lastMode_ || lastMode_ == Mode::None) && first == lastFirst_ && second == lastSecond_)
      return;
    bool ok = true;
    if (mode == Mode::TwoLine) {
      const std::size_t firstLength = Length(first);
      const std::size_t secondLength = Length(second);
      if (!drawn_) {
        // No line break follows the second text: the cursor stays on the second line, and the
        // later redraws count on finding it there.
        ok = terminal_.Write(first + "\n" + second);
        lastFirstLength_ = firstLength;
        lastSecondLength_ = secondLength;
        drawn_ = true;
      } else if (first != lastFirst_) {
        // Moves up one line and back to its start, then rewrites both lines. Spaces cover what is
        // left of a longer earlier text: 12 characters over 20 need 8 spaces.
        ok = terminal_.Write("\x1b[1A\r" + first +
                             Spaces(lastFirstLength_ > firstLength ? lastFirstLength_ - firstLength : 0) + "\n\r" +
                             second + Spaces(lastSecondLength_ > secondLength ? lastSecondLength_ - secondLength : 0));
        lastFirstLength_ = firstLength;
        lastSecondLength_ = secondLength;
      } else if (second != lastSecond_) {
        ok = terminal_.Write("\r" + second +
                             Spaces(lastSecondLength_ > secondLength ? lastSecondLength_ - secondLength : 0));
        lastSecondLength_ = secondLength;
      }
      lastMode_ = Mode::TwoLine;
    } else {
      const std::string text = IsBlank(second) ? first : first + "  " + second;
      const std::size_t length = Length(text);
      // In this mode lastSecondLength_ holds the length of the whole joined line, as DrawFallback
      // also records it, so either can blank out what the other drew.
      ok = terminal_.Write("\r" + text + Spaces(lastSecondLength_ > length ? lastSecondLength_ - length : 0));
      lastSecondLength_ = length;
      drawn_ = true;
      lastMode_ = Mode::OneLine;
    }
    lastFirst_ = first;
    lastSecond_ = second;
    if (!ok) DrawFallback(Utils::ReplaceEOLWithSpaces(*details->Status), second, width);
  } catch (const std::exception&) {
    DrawFallback(first, second, width);
  }
}

// Draws everything as one line with nothing but a carriage return, and records one-line mode
// whatever the terminal allows. Draw comes here after a negative width, a failed write or an
// exception. The result of Write is not looked at, so a write that fails here is dropped and the
// request goes on.
void WorkspaceStatusDisplay::DrawFallback(const std::string& first, const std::string& second, int width) {
  const std::string text = Cut(IsBlank(second) ? first : first + "  " + second, width);
  const std::size_t length = Length(text);
  if (terminal_.Write)
    terminal_.Write("\r" + text + Spaces(lastSecondLength_ > length ? lastSecondLength_ - length : 0));
  lastSecondLength_ = length;
  lastFirst_ = first;
  lastSecond_ = second;
  lastMode_ = Mode::OneLine;
  drawn_ = true;
}

// ---- Binding ----------------------------------------------------------------------------------

std::string TAVCLI::FormatBytes(std::uint64_t count) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count);
  std::size_t unit = 0;
  // The bound of 4 keeps the index inside the five units, so anything larger stays in TB: 1536
  // gives "1.500 KB", 1023 gives "1023.000 B" and 2^51 bytes give "2048.000 TB".
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f %s", value, units[unit]);
  return buffer;
}

std::string TAVCLI::KnownWorkspacesLine() {
  std::vector<std::string> names;
  for (const auto& desc : Utils::GetAllWorkspacesDescriptions())
    if (desc->Name && !IsBlank(*desc->Name)) names.push_back(*desc->Name);
  if (names.empty()) return "No workspaces yet: tavcli create-workspace makes one";
  std::sort(names.begin(), names.end(), IgnoreCaseLess());
  std::string line = "Known workspaces: ";
  for (const auto& name : names) line += (&name == &names.front() ? "" : ", ") + name;
  return line;
}

// An unknown workspace, a description without a path and a blank path all give an empty string; a
// caller cannot tell them apart.
std::string TAVCLI::WorkspacePathOf(const std::string& name) {
  auto desc = Utils::GetWorkspaceDescription<WorkspaceDesc>(name);
  if (!desc || !desc->WorkspacePath || IsBlank(*desc->WorkspacePath)) return std::string();
  return *desc->WorkspacePath;
}

// Finds the workspace whose root folder holds the path. On success name is set and error is left
// untouched; on failure name is empty and error holds text ready to print. The callers shown run
// Init on the helper first.
bool TAVCLI::TryInferWorkspaceFromPath(WorkspaceHelper* helper, const std::string& path, std::string& name,
                                       std::string& error) {
  name.clear();
  if (IsBlank(path)) {
    error = "Missing required option: workspace (and current directory is unavailable)";
    return false;
  }
  if (!helper) {
    error = "Missing required option: workspace (and failed to infer workspace from current directory)";
    return false;
  }
  const auto available = helper->GetAvailableWorkspacesByPath(path);
  if (available.Code != ResultCode::Ok) {
    error =
        "Missing required option: workspace (and workspace inference failed: " + ResultCodeName(available.Code) + ")";
    return false;
  }
  using Desc = WorkspaceHelper::GetAvailableWorkspacesResult::WorkspaceDesc;
  std::vector<const Desc*> candidates;
  if (available.WorkspaceDescriptions)
    for (const auto& desc : *available.WorkspaceDescriptions)
      if (desc && desc->Name && !IsBlank(*desc->Name) && desc->WorkspacePath && !IsBlank(*desc->WorkspacePath) &&
          Utils::IsPathWithinRootForWorkspaceInference(path, *desc->WorkspacePath))
        candidates.push_back(desc.get());
  // Roots holding the same path are nested, so the longest is the innermost: in /work/game/art,
  // with workspaces at /work and /work/game, the second is chosen. This compares text lengths and
  // expects roots stored in one form, as ExecuteCreateWorkspace writes them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Desc* a, const Desc* b) { return a->WorkspacePath->size() > b->WorkspacePath->size(); });
  if (candidates.empty()) {
    error = "Missing required option: workspace (and no workspace matches current directory: " + path + ")";
    return false;
  }
  const Desc* chosen = candidates.front();
  // Two roots of equal length are the same folder for this path. That is ambiguous when the names
  // differ; entries whose names match when case is ignored count as one workspace.
  bool ambiguous = false;
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i]->WorkspacePath->size() == chosen->WorkspacePath->size() &&
        !NameComparison::EqualsIgnoreCase(*candidates[i]->Name, *chosen->Name))
      ambiguous = true;
  if (ambiguous) {
    std::string text =
        "Missing required option: workspace (multiple workspaces match current directory; specify --workspace).\n";
    text += "Current directory: " + path + "\r\n";
    for (const Desc* candidate : candidates)
      if (candidate->WorkspacePath->size() == chosen->WorkspacePath->size())
        text += "  " + *candidate->Name + "  (" + *candidate->WorkspacePath + ")\r\n";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
      text.pop_back();
    error = text;
    return false;
  }
  name = *chosen->Name;
  return true;
}

// Binds the helper and loads the workspace named by the option or inferred from the current
// folder. Returns 0 when loaded, 2 for a bad option or an unknown workspace, otherwise the exit
// code of the failed load. helper is set before the first check that can fail, so callers can run
// UnloadBoundWorkspace after either outcome.
int TAVCLI::EnsureWorkspaceLoaded(const ParsedArgs& args, bool refreshAfterLoad, bool autoReconcile,
                                  WorkspaceHelper*& helper, std::string& workspaceName) {
  helper = &WorkspaceHelper::GetInstance();
  helper->Init();
  // Outside a tool call the workspace is unloaded when this command ends: a file watcher's events
  // would reach no one.
  helper->SetWatchFiles(InToolCall());
  // A one-shot command writes the saved login binding while its request runs; the unload at its
  // end waits for it.
  helper->SetSaveBindingAlongside(processEndsWithCommand_ && !InToolCall());
  // A command prints a marking's outcome alone: the files' states and operations a reply may carry
  // are for the tool calls.
  helper->SetFileDetailsInReplies(!processEndsWithCommand_ || InToolCall());
  // std::exchange stands first in this condition and the two below, so the one-time wish is
  // cleared even when the rest of the condition is false. Placed later, short-circuiting could
  // leave the wish set for another load in the same process.
  helper->SetListFolderAhead(std::exchange(listFolderAheadOnNextLoad_, false) && processEndsWithCommand_ &&
                             !InToolCall());
  helper->SetRefreshAhead((std::exchange(refreshAheadOnNextLoad_, false) || refreshAfterLoad) &&
                          processEndsWithCommand_ && !InToolCall());
  // A workspace a tool call keeps may serve a sync next.
  helper->SetFetchFileServersAfterLogin(
      !(std::exchange(noFileServersOnNextLoad_, false) && processEndsWithCommand_ && !InToolCall()));
  {
    // The Ctrl-C handler reaches the running request through the bound helper.
    std::lock_guard guard(cancelLock_);
    workspaceHelper_ = helper;
  }

  if (auto server = args.NonBlankOption("server"))
    if (auto problem = failure_notes::EndpointProblem(*server)) {
      Console::Err("Invalid value for: server (expected <host:port>; " + *problem + ")");
      return 2;
    }
  if (auto option = args.NonBlankOption("workspace")) {
    workspaceName = std::string(TrimBlank(*option));
    // A name with no description: said here, with the names there are, before anything loads.
    if (Utils::GetWorkspaceDescriptionPath(workspaceName) && !Utils::GetWorkspaceDescription(workspaceName)) {
      Console::Err("Workspace not found: " + workspaceName);
      Console::Err(KnownWorkspacesLine());
      return 2;
    }
  } else {
    std::string error;
    if (!TryInferWorkspaceFromPath(helper, CurrentDirectory(), workspaceName, error)) {
      Console::Err(error);
      return 2;
    }
  }

  WorkspaceHelper::LoadWorkspaceRequest request;
  request.Workspace = workspaceName;
  request.RefreshAfterLoad = refreshAfterLoad;
  request.AutoReconcile = autoReconcile;
  // The server, user and certificate: the saved login binding's, the options' over them. What a
  // failed load is explained with: the server and user it set out with (the helper adds the saved
  // binding's for blank ones, as read here).
  auto complete = [&args](WorkspaceHelper::LoadWorkspaceRequest& into) {
    std::string endpoint;
    std::string loginName;
    std::optional<TavrinKey> key;
    bool mustTrust = false;
    std::optional<CertificateReference> clientCertificate;
    std::optional<std::string> thumbprint;
    if (Utils::LoadFromLogInToken(endpoint, loginName, key, mustTrust, clientCertificate, thumbprint)) {
      into.ServerAddress = endpoint;
      into.Username = loginName;
      into.ServerMustProvideTrustedCertificate = mustTrust;
      if (thumbprint && !IsBlank(*thumbprint)) into.ServerCertificateSha256Thumbprint = thumbprint;
      if (clientCertificate && clientCertificate->CertificateSource == CertificateReference::Source::Store)
        into.ClientCertificateThumbprint = clientCertificate->CertificateStoreThumbprint;
    }
    // Both fields need a value here, even an empty one, because the NoteServer call below
    // dereferences them whether or not a login was saved.
    if (!into.ServerAddress) into.ServerAddress = std::string();
    if (!into.Username) into.Username = std::string();
    if (auto server = args.NonBlankOption("server")) into.ServerAddress = *server;
    if (auto user = args.NonBlankOption("user")) into.Username = *user;
    if (auto pass = args.NonBlankOption("pass")) into.Password = *pass;
    if (args.NonBlankOption("trustedservercert")) {
      bool trusted = false;
      if (args.TryGetBool("trustedservercert", false, trusted)) into.ServerMustProvideTrustedCertificate = trusted;
    }
    if (auto value = args.NonBlankOption("servercertthumbprint"))
      into.ServerCertificateSha256Thumbprint = std::string(TrimBlank(*value));
    if (auto value = args.NonBlankOption("certthumbprint")) into.ClientCertificateThumbprint = *value;
    if (auto value = args.NonBlankOption("certpfx")) into.ClientCertificatePFX = *value;
    if (auto value = args.NonBlankOption("certpfxpwd")) into.ClientCertificatePFXPwd = *value;
    failure_notes::NoteServer(*into.ServerAddress, *into.Username);
  };

  // A one-shot command's workspace begins to load before the saved login binding is read: its
  // decryption waits for OpenSSL's tables, which the load does not need.
  const bool completeLater = processEndsWithCommand_ && !InToolCall();
  // In a tool call the request has to be complete before CanReuseLoadedWorkspace judges it. When
  // deferred, the payload is serialized without server and user, and the callable passed to
  // LoadWorkspace supplies them. complete refers to args, so it must not be kept after this
  // function returns.
  if (!completeLater) complete(request);
  // In a tool call a compatible loaded workspace serves again (refreshed when the command asks).
  if (InToolCall() && helper->CanReuseLoadedWorkspace(&request)) {
    if (refreshAfterLoad)
      helper->ProcessRequest("RefreshWorkspace",
                             Utils::SerializeObjectToJsonString(WorkspaceHelper::RefreshWorkspaceParams(), true));
    return 0;
  }
  // The first Ctrl-C ends the load.
  const std::string payload = Utils::SerializeObjectToJsonString(request, true);
  const auto result = completeLater ? helper->LoadWorkspace(payload, CommandCancellation(), complete)
                                    : helper->LoadWorkspace(payload, CommandCancellation());
  if (result.Code == ResultCode::Ok) return 0;
  return ExitCodeFromResult(result);
}

void TAVCLI::UnloadBoundWorkspace() {
  // A tool call leaves the workspace loaded for the next compatible call.
  if (InToolCall()) return;
  auto* helper = BoundWorkspaceHelper();
  if (!helper) return;
  if (processEndsWithCommand_) {
    // The model of a large workspace takes longer to free than to use once: its memory goes back
    // with the process. Kept here, it outlives the helper's reference.
    static auto* const kept = new std::vector<std::shared_ptr<Workspace>>();
    // The reference is taken before UnloadWorkspace, while the helper still has the workspace to
    // give. The vector is allocated once and not deleted, so no destructor frees the workspaces at
    // exit.
    if (auto workspace = helper->LoadedWorkspace()) kept->push_back(std::move(workspace));
  }
  helper->UnloadWorkspace();
}

// Runs one request on the loaded workspace, then draws the final status, prints the notices and
// prints the result, in that order. An exception from the request becomes a result with code
// Exception and its text, so those steps still run and the caller gets an exit code from it.
std::shared_ptr<const TavrinResult> TAVCLI::ProcessWorkspaceRequestWithStatus(WorkspaceHelper* helper,
                                                                              std::string_view name,
                                                                              std::string_view parameters) {
  if (!helper) return std::make_shared<TavrinResult>(ResultCode::Failed, "Workspace helper not initialized.");
  WorkspaceStatusDisplay display;
  auto draw = [helper, &display] {
    auto details = helper->GetWorkspaceStatusDetails();
    if (details)
      display.Draw(WorkspaceStatusDisplay::Details{details->Status, details->AdditionalInfo, details->BytesReceived,
                                                   details->BytesSent});
    else
      display.Draw(std::nullopt);
  };
  // The request runs on this thread; its waits for the worker draw the status every 100 ms while
  // they last, and its end wakes this thread at once.
  std::shared_ptr<const TavrinResult> result;
  {
    const WorkspaceHelper::WaitTicker ticker(std::chrono::milliseconds(100), draw);
    try {
      result = helper->ProcessRequest(name, parameters);
    } catch (const std::exception& e) {
      result = std::make_shared<TavrinResult>(ResultCode::Exception, std::string(e.what()));
    }
  }
  // A short request can end before the first 100 ms tick, and a longer one can change its status
  // after the last, so the end state is drawn once here.
  auto details = helper->GetWorkspaceStatusDetails();
  if (details)
    display.Draw(WorkspaceStatusDisplay::Details{details->Status, details->AdditionalInfo, details->BytesReceived,
                                                 details->BytesSent});
  // The display leaves the cursor at the end of its text; without this break the first notice
  // would run on from the status.
  if (display.Drawn()) Console::ErrText("\n");
  for (const auto& notice : helper->TakeWorkspaceNotices()) Console::Err(notice);
  PrintResult(result.get());
  return result;
}

}  // namespace tavrin
