#pragma once
// TLS sessions kept between runs of a program, so that its next link to the same server resumes
// one instead of running a full handshake (no certificate sent, signed or checked by a chain on
// either side; the key exchange itself is new every time). A session holds the secret its
// resumption rests on, so it is kept as the saved log-in is: encrypted in an owner-only file (0600,
// in the 0700 application-data folder). Each one is bound to the server's endpoint, the pinned
// SHA-256 thumbprint of its certificate and the user, and is handed out again only for those three
// and while it is younger than kMaxAgeSeconds. A missing, foreign or corrupt file has no sessions.
//
// Thread contract: any thread; two processes saving at once leave one of their files whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::TlsSessionStore {

// No older session is handed out (the server's own tickets last as long).
inline constexpr std::int64_t kMaxAgeSeconds = 2 * 3600;
// Sessions kept in one file; the oldest goes first.
inline constexpr std::size_t kMostSessions = 16;
// A longer session is not kept (one with the server's certificate takes a few kilobytes).
inline constexpr std::size_t kMostSessionBytes = 64 * 1024;
// A longer file is not read: it has no sessions (the most it holds, encoded twice, is below 2 MiB).
inline constexpr std::size_t kMostFileBytes = 4 * 1024 * 1024;

// The session kept for the endpoint, user and thumbprint (ASCII case ignored in the thumbprint),
// or empty when there is none, it is stale, or the file cannot be read.
std::vector<std::uint8_t> Find(const std::string& path, std::string_view endpoint, std::string_view user,
                               std::string_view sha256Thumbprint);
// The SHA-256 thumbprint of the certificate the session kept for the endpoint and user was made
// with, or empty when none is kept, it is stale, or the file cannot be read: what a link opened
// before its server's certificate is named may be pinned to.
std::string KeptThumbprint(const std::string& path, std::string_view endpoint, std::string_view user);
// Keeps the session for the endpoint and user, replacing theirs. False when it cannot be saved or
// is longer than kMostSessionBytes.
bool Keep(const std::string& path, std::string_view endpoint, std::string_view user, std::string_view sha256Thumbprint,
          const std::vector<std::uint8_t>& session);
// Drops the session of the endpoint and user, if any.
void Forget(const std::string& path, std::string_view endpoint, std::string_view user);

}  // namespace tavrin::TlsSessionStore
