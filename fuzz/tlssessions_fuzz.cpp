// The kept TLS sessions ("tls-sessions") as a crash or another local user could leave them. The
// first byte of the input is 'j' for the stored JSON (encrypted here as a save would), anything
// else for the file's bytes as stored. Whatever the file holds, a lookup answers (a session or
// none), a new session can be kept over it and is then found, the file keeps no more sessions than
// its limit, and a session forgotten is no longer found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/files/UtilsFiles.h"
#include "Common/net/TlsSessionStore.h"
#include "fuzz/FuzzFiles.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::ApplicationDataFolder("tlssessions") + "tls-sessions";
  fuzz::FuzzInput input(data, size);
  fuzz::WriteProtectedFile(path, input);

  const std::string thumbprint(64, 'A');
  for (const char* user : {"alice", "bob"}) {
    const auto found = TlsSessionStore::Find(path, "scm.example:8666", user, thumbprint);
    if (found.size() > TlsSessionStore::kMostSessionBytes) fuzz::Fail("a session longer than any kept is handed out");
  }

  const std::vector<std::uint8_t> session{0x30, 0x82, 0x01, 0x02, 0x17, 0x2a};
  if (!TlsSessionStore::Keep(path, "scm.example:8666", "alice", thumbprint, session))
    fuzz::Fail("a session cannot be kept over the file");
  if (TlsSessionStore::Find(path, "scm.example:8666", "alice", thumbprint) != session)
    fuzz::Fail("a session just kept is not found");
  const auto text = Utils::LoadProtectedText(path, TlsSessionStore::kMostFileBytes);
  if (!text) fuzz::Fail("the file just saved does not read");
  std::size_t sessions = 0;
  for (std::size_t at = text->find("\"Session\""); at != std::string::npos; at = text->find("\"Session\"", at + 1))
    ++sessions;
  if (sessions > TlsSessionStore::kMostSessions) fuzz::Fail("the file keeps more sessions than its limit");

  TlsSessionStore::Forget(path, "scm.example:8666", "alice");
  if (!TlsSessionStore::Find(path, "scm.example:8666", "alice", thumbprint).empty())
    fuzz::Fail("a session forgotten is still found");
  return 0;
}
