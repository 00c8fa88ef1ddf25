// The saved login ("token") as a crash or another local user could leave it. The first byte of the
// input says what the rest is:
//   'j'  the token's JSON, stored as a save would encrypt it
//   'k'  the plain envelope of the user's key and of the client certificate reference, put into a
//        token of the user "fuzz" encrypted and compressed as a save would
//   'z'  a deflate stream, put encrypted into such a token as its key: the reader inflates it
//   else the file's bytes as stored
// Reading may find nothing; it may not fail in any other way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/LogInToken.h"
#include "fuzz/FuzzFiles.h"

using namespace tavrin;

namespace {

const TavrinKey& UserKey() {
  static const TavrinKey key = Crypto::GenerateTavrinKey("fuzz");
  return key;
}
const TavrinKey& MachineKey() {
  static const TavrinKey key = Crypto::GenerateTavrinKey(Utils::GetMachineName());
  return key;
}

// A token of the user "fuzz" whose key and certificate reference hold the given encrypted bytes.
std::string TokenText(const std::optional<std::vector<std::uint8_t>>& key,
                      const std::optional<std::vector<std::uint8_t>>& certificate) {
  LogInToken token;
  token.Endpoint = "scm.example:8666";
  token.User = "fuzz";
  token.k = key;
  token.ClientCertificate = certificate;
  return json::Write(token, json::Format::Indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::ApplicationDataFolder("logintoken") + "token";
  fuzz::FuzzInput input(data, size);
  if (size > 0 && (data[0] == 'k' || data[0] == 'z')) {
    const bool compressed = input.Byte() == 'k';
    const std::string_view rest = input.Rest();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    const auto key = Crypto::EncryptBytes(bytes, UserKey(), compressed);
    const auto certificate = Crypto::EncryptBytes(bytes, MachineKey(), compressed);
    if (!key || !certificate) fuzz::Fail("cannot encrypt the input");
    fuzz::WriteFileBytes(path, Crypto::EncryptString(TokenText(key, certificate), fuzz::ProtectionKey()));
  } else {
    fuzz::WriteProtectedFile(path, input);
  }

  std::string endpoint, loginName;
  std::optional<TavrinKey> key;
  bool mustTrust = true;
  std::optional<CertificateReference> certificate;
  std::optional<std::string> thumbprint;
  const auto token = Utils::LoadFromLogInToken(endpoint, loginName, key, mustTrust, certificate, thumbprint);
  if (!token && (!endpoint.empty() || !loginName.empty() || key || mustTrust || certificate || thumbprint))
    fuzz::Fail("an unreadable token left outputs behind");
  if (token) (void)token->IsValidNow();
  return 0;
}
