// The saved sign-in sessions as a crash or another local user could leave them. The first byte of
// the input is 'j' for the stored JSON (encrypted here as a save would), anything else for the
// file's bytes as stored. A file that loads gives every token it lists, each of which can be judged
// valid or not and written again; a file that does not load leaves the store as it was.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "fuzz/FuzzFiles.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::ApplicationDataFolder("sessionstore") + "sessions";
  fuzz::FuzzInput input(data, size);
  fuzz::WriteProtectedFile(path, input);

  OIDCSessionStore store;
  auto kept = std::make_shared<OIDCTokenResult>();
  kept->Success = true;
  store.StoreTokenByKey("keeper", std::string("KEPT|KEY"), kept);
  const bool loaded = store.LoadFromFile(path);
  std::shared_ptr<OIDCTokenResult> found;
  if (!loaded) {
    if (!store.TryGetTokenByKey("keeper", std::string("kept|key"), found) || found != kept)
      fuzz::Fail("a file that did not load changed the store");
    return 0;
  }

  // Every token the file lists (as the reader decrypts it) is in the store, can be judged and
  // written again.
  const auto text = Utils::LoadProtectedText(path);
  const auto state = text ? json::TryRead<OIDCSessionStore::OIDCSessionStoreState>(*text) : std::nullopt;
  if (!state || !state->TokensByKey) fuzz::Fail("the store loaded a file the JSON reader refuses");
  for (const auto& [key, token] : *state->TokensByKey) {
    if (!token) continue;
    if (!store.TryGetTokenByKey("user", key, found) || !found) fuzz::Fail("a loaded token cannot be found: " + key);
    (void)store.IsTokenValid(found.get());
    const std::string written = json::Write(*OIDCSessionStore::SanitizeTokenForStorage(*found));
    if (!json::TryRead<OIDCTokenResult>(written)) fuzz::Fail("a kept token does not read back: " + written);
  }
  return 0;
}
