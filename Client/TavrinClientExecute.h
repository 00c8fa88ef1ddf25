#pragma once
// The common send path of the TavrinClient operations, shared by the files that define them:
// faulted link, missing link, send with the request time-out, conversion of the reply to the
// expected result record, and the command line in the log. Include only from those files.
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "Client/TavrinClient.h"

namespace tavrin {

namespace client_detail {

// The reply as the expected result record: the record itself when it is one; a new record with
// the code and message fields of any other result (a failure reply may be a plain result);
// nothing when the reply is not a result at all.
template <class TResult>
std::optional<TResult> ConvertResult(const std::shared_ptr<json::Record>& reply) {
  auto* result = dynamic_cast<TavrinResult*>(reply.get());
  if (!result) return std::nullopt;
  if constexpr (std::is_same_v<TResult, TavrinResult>) {
    return static_cast<const TavrinResult&>(*result);
  } else {
    if (auto* typed = dynamic_cast<TResult*>(result)) return *typed;
    TResult converted;
    converted.Code = result->Code;
    converted.Msg = result->Msg;
    converted.MsgKey = result->MsgKey;
    converted.MsgArgs = result->MsgArgs;
    return converted;
  }
}

// The query of the file-operation time stamp takes a reply of its own type, or a failure's code
// alone (its message fields are dropped); a successful reply of another type counts as none.
template <>
inline std::optional<QueryFileOpsChangedResult> ConvertResult<QueryFileOpsChangedResult>(
    const std::shared_ptr<json::Record>& reply) {
  auto* result = dynamic_cast<TavrinResult*>(reply.get());
  if (!result) return std::nullopt;
  if (result->Code != ResultCode::Ok) return QueryFileOpsChangedResult(result->Code);
  if (auto* typed = dynamic_cast<QueryFileOpsChangedResult*>(result)) return *typed;
  return std::nullopt;
}

}  // namespace client_detail

template <class TResult>
TResult TavrinClient::Execute(std::shared_ptr<const TavrinRequest> request, const Outcomes& outcomes,
                              const CommandText* command, std::chrono::steady_clock::time_point* startedOut) {
  if (IsConnectionFaulted()) return TResult(ResultCode::ConnectionLost);
  const auto started = std::chrono::steady_clock::now();
  if (startedOut) *startedOut = started;

  std::optional<TResult> outcome;
  if (!connection_) {
    // Operations that do not check for a link fail as a send without one would.
    outcome.emplace(outcomes.notLoggedIn ? *outcomes.notLoggedIn : outcomes.raised);
  } else {
    try {
      std::shared_ptr<json::Record> reply = connection_->SendRequest(request, kRequestTimeoutMilliseconds);
      outcome = client_detail::ConvertResult<TResult>(reply);
      if (!outcome) outcome.emplace(outcomes.noReply);
    } catch (const std::exception& e) {
      LogResult(1, "Request " + RequestTypeName(request->GetRequestType()) +
                       " could not be sent or its reply read: " + LogManager::ExceptionText(e));
      outcome.emplace(outcomes.raised);
    }
  }
  if (command) LogCommand(*command, *outcome, started);
  return std::move(*outcome);
}

}  // namespace tavrin
