// The notes that explain a failure a command would otherwise end without a word about.
#include "tavcli/TavcliFailures.h"

#include <memory>
#include <mutex>
#include <optional>

#include "Client/ServerReachability.h"
#include "Common/base/ErrorCodeTranslator.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin::failure_notes {

namespace {

// Holds what was last noted about the result and the server. A later note replaces the earlier
// one, and the mutex guards the other fields.
struct Notes {
  std::mutex lock;
  bool resultNoted = false;
  std::optional<TavrinResult> result;  // nothing when the command had no result
  bool serverNoted = false;
  std::string endpoint;
  std::string user;
};

Notes& State() {
  static Notes notes;
  return notes;
}

// The result in words: its localized text, its message when that says more, and its code name.
std::string ResultText(const TavrinResult& result) {
  // The detail is added when it is not blank and repeats neither the localized text nor the code's
  // standard message. "Access denied" with the detail "branch main" gives "Access denied: branch
  // main", followed by the code name in parentheses.
  std::string text = ErrorCodeTranslator::GetLocalizedMessage(result.Code);
  const std::string detail = result.GetDisplayText();
  if (!IsBlank(detail) && !NameComparison::EqualsIgnoreCase(detail, text) &&
      detail != ErrorCodeTranslator::GetMessage(result.Code))
    text += ": " + detail;
  return text + " (" + ResultCodeName(result.Code) + ")";
}

}  // namespace

void NoteResult(const TavrinResult* result) {
  Notes& notes = State();
  std::lock_guard guard(notes.lock);
  notes.resultNoted = true;
  notes.result.reset();
  // A copy is kept, so the caller's result need not outlive this call.
  if (result) notes.result.emplace(*result);
}

void NoteServer(const std::string& endpoint, const std::string& user) {
  Notes& notes = State();
  std::lock_guard guard(notes.lock);
  notes.serverNoted = true;
  notes.endpoint = endpoint;
  notes.user = user;
}

void Clear() {
  Notes& notes = State();
  std::lock_guard guard(notes.lock);
  notes.resultNoted = false;
  notes.result.reset();
  notes.serverNoted = false;
  notes.endpoint.clear();
  notes.user.clear();
}

bool IsConnectionFailure(const TavrinResult& result) { return ServerReachability::IsConnectionFailure(result); }

std::optional<std::string> EndpointProblem(std::string_view endpoint) {
  return ServerReachability::EndpointProblem(endpoint);
}

bool CanReachServer(const std::string& endpoint, std::string& reason) {
  return ServerReachability::CanReachServer(endpoint, reason);
}

std::string CannotReach(const std::string& endpoint, const std::string& reason) {
  return "cannot reach " + endpoint + " (" + reason + "): check that the server runs and the address is right";
}

std::string Explain(std::string_view command, const std::string& logFile) {
  // The fields are copied one by one because the mutex makes Notes uncopyable. The lock is
  // released before the server is tried below, so other threads can still add notes meanwhile.
  Notes copy;
  {
    Notes& notes = State();
    std::lock_guard guard(notes.lock);
    copy.resultNoted = notes.resultNoted;
    copy.result = notes.result;
    copy.serverNoted = notes.serverNoted;
    copy.endpoint = notes.endpoint;
    copy.user = notes.user;
  }
  const std::string head = std::string(command) + " failed: ";
  const std::string seeLog = "see the log file " + logFile;
  // The causes are tried from the most basic on: no login data, a malformed address, no result, an
  // unreachable server, a missing login, and last the result's own text. A blank endpoint must be
  // caught before it is checked as an address.
  if (copy.serverNoted && (IsBlank(copy.endpoint) || IsBlank(copy.user)))
    return head + "not logged in: run tavcli login --server:<host:port> --user:<name>";
  if (copy.serverNoted) {
    if (auto problem = EndpointProblem(copy.endpoint))
      return head + "invalid value for: server (expected <host:port>; " + *problem + ")";
  }
  if (!copy.result) return head + seeLog;
  const TavrinResult& result = *copy.result;
  if (copy.serverNoted && IsConnectionFailure(result)) {
    // The server is tried again now, at the time of explaining. If it answers and the code is not
    // UserNotLoggedIn, the result is explained by the general lines below.
    std::string reason;
    if (!CanReachServer(copy.endpoint, reason)) return head + CannotReach(copy.endpoint, reason);
    if (result.Code == ResultCode::UserNotLoggedIn)
      return head + "not logged in as " + copy.user + " on " + copy.endpoint +
             ": run tavcli login --server:" + copy.endpoint + " --user:" + copy.user;
  }
  // The general Failed code without a message tells the user nothing, so the log file is named
  // instead.
  if (result.Code == ResultCode::Failed && (!result.Msg || IsBlank(*result.Msg))) return head + seeLog;
  return head + ResultText(result);
}

}  // namespace tavrin::failure_notes
