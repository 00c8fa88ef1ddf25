#pragma once
// Failures a command would otherwise end without a word about. The program notes the last result
// that decided a failure exit code and the server a command set out to reach; when a command ends
// with a failure code having written nothing on standard error, the front end writes one line
// made from them: the result's text and, where it helps, what to do (log in, start the server).
//
// Thread contract: the notes are kept under a lock; any thread may add to them or read them.
#include <optional>
#include <string>
#include <string_view>

#include "Common/base/TavrinResult.h"

namespace tavrin::failure_notes {

// A result that becomes a failure exit code (null: the command had no result at all).
void NoteResult(const TavrinResult* result);
// The server endpoint and the user a command logs in with or binds its workspace with.
void NoteServer(const std::string& endpoint, const std::string& user);
// Forgets both (a new command starts).
void Clear();

// What a command without a saved login or a server to talk to says to do.
inline constexpr const char* kNotLoggedIn = "Not logged in: run tavcli login --server:<host:port> --user:<name>";

// What is wrong with an endpoint written by hand ("the port is missing"); nothing when it has the
// form <host>:<port> with a port from 1 to 65535.
std::optional<std::string> EndpointProblem(std::string_view endpoint);

// True for the codes a link that never came up ends with (no answer, refused, timed out, lost).
bool IsConnectionFailure(const TavrinResult& result);
// Whether a server answers at the endpoint: a TLS handshake is tried with a short time limit;
// false with the reason when it does not answer.
bool CanReachServer(const std::string& endpoint, std::string& reason);
// "cannot reach <endpoint> (<reason>): check that the server runs and the address is right".
std::string CannotReach(const std::string& endpoint, const std::string& reason);

// The line for a command that ended with a failure code and wrote nothing on standard error:
// "<command> failed: " and what went wrong. The log file is named when nothing better is known.
std::string Explain(std::string_view command, const std::string& logFile);

}  // namespace tavrin::failure_notes
