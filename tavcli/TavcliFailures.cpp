// The notes that explain a failure a command would otherwise end without a word about.
#include "tavcli/TavcliFailures.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "Common/net/TcpConnection.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"
#include "Common/base/ErrorCodeTranslator.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin::failure_notes {

namespace {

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

// A probe never waits as long as a log-in does: it only tells whether anything answers.
constexpr std::chrono::milliseconds kProbeTimeout{5000};

// The result in words: its localized text, its message when that says more, and its code name.
std::string ResultText(const TavrinResult& result) {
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

bool IsConnectionFailure(const TavrinResult& result) {
  switch (result.Code) {
    case ResultCode::Failed:
    case ResultCode::Timeout:
    case ResultCode::ConnectionRefused:
    case ResultCode::ConnectionLost:
    case ResultCode::CannotResolveHost:
    case ResultCode::UserNotLoggedIn:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> EndpointProblem(std::string_view endpoint) {
  const std::string_view text = TrimBlank(endpoint);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string("the port is missing");
  if (text.find(':', colon + 1) != std::string_view::npos) return std::string("one ':' separates the host and the port");
  if (IsBlank(text.substr(0, colon))) return std::string("the host is missing");
  const std::string_view port = text.substr(colon + 1);
  if (port.empty()) return std::string("the port is missing");
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return std::string("the port is not a number from 1 to 65535");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::string("the port is not a number from 1 to 65535");
  return std::nullopt;
}

bool CanReachServer(const std::string& endpoint, std::string& reason) {
  if (auto problem = EndpointProblem(endpoint)) {
    reason = *problem;
    return false;
  }
  std::string address;
  int port = -1;
  const TavrinResult resolved = Utils::ResolveEndpointToIPAddress(endpoint, address, port);
  if (resolved.Code != ResultCode::Ok) {
    reason = "the address cannot be resolved";
    if (resolved.Msg && !IsBlank(*resolved.Msg)) reason += ": " + *resolved.Msg;
    return false;
  }
  auto probe = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerConnection(),
                                     TcpConnectionTimeouts::Default(), false);
  probe->SetClientSetupTimeout(kProbeTimeout);
  if (probe->ProbeServerCertificate(address, port)) return true;
  reason = probe->FaultReason();
  if (IsBlank(reason)) reason = "no answer";
  return false;
}

std::string CannotReach(const std::string& endpoint, const std::string& reason) {
  return "cannot reach " + endpoint + " (" + reason + "): check that the server runs and the address is right";
}

std::string Explain(std::string_view command, const std::string& logFile) {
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
  if (copy.serverNoted && (IsBlank(copy.endpoint) || IsBlank(copy.user)))
    return head + "not logged in: run tavcli login --server:<host:port> --user:<name>";
  if (copy.serverNoted) {
    if (auto problem = EndpointProblem(copy.endpoint))
      return head + "invalid value for: server (expected <host:port>; " + *problem + ")";
  }
  if (!copy.result) return head + seeLog;
  const TavrinResult& result = *copy.result;
  if (copy.serverNoted && IsConnectionFailure(result)) {
    std::string reason;
    if (!CanReachServer(copy.endpoint, reason)) return head + CannotReach(copy.endpoint, reason);
    if (result.Code == ResultCode::UserNotLoggedIn)
      return head + "not logged in as " + copy.user + " on " + copy.endpoint +
             ": run tavcli login --server:" + copy.endpoint + " --user:" + copy.user;
  }
  if (result.Code == ResultCode::Failed && (!result.Msg || IsBlank(*result.Msg))) return head + seeLog;
  return head + ResultText(result);
}

}  // namespace tavrin::failure_notes
