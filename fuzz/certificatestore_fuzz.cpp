// The personal certificate store's files as another local user or a crash could leave them: the
// input is the bytes of one ".p12" file of the store, read by listing the store and by looking the
// file's thumbprint up. A second, intact certificate beside it must still be listed and found.
// Reading may find nothing or refuse the damaged file with an error; it may not fail otherwise.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/crypto/CertificateStore.h"
#include "Common/crypto/Crypto.h"
#include "fuzz/FuzzFiles.h"

using namespace tavrin;

namespace {

// The name under which the input is stored (any 40 hex digits: a file renamed by hand).
constexpr std::string_view kDamagedThumbprint = "00112233445566778899AABBCCDDEEFF00112233";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string intact = [] {
    fuzz::ApplicationDataFolder("certificatestore");
    return CertificateStore::Import(Crypto::GenerateSelfSignedCertificate());
  }();
  const std::string file = CertificateStore::FolderPath() + std::string(kDamagedThumbprint) + ".p12";
  fuzz::WriteFileBytes(file, std::string_view(reinterpret_cast<const char*>(data), size));

  bool intactListed = false;
  for (const X509Certificate& certificate : CertificateStore::List()) {
    if (!certificate) fuzz::Fail("the store listed an empty certificate");
    if (certificate.Sha1Thumbprint() == intact) intactListed = true;
  }
  if (!intactListed) fuzz::Fail("a damaged file hid an intact certificate from the list");
  if (!CertificateStore::FindByThumbprint(intact)) fuzz::Fail("a damaged file hid an intact certificate");

  try {
    const X509Certificate found = CertificateStore::FindByThumbprint(kDamagedThumbprint);
    if (found && found.Sha1Thumbprint() != kDamagedThumbprint)
      fuzz::Fail("a renamed file answered for another certificate");
  } catch (const std::runtime_error&) {
    // a damaged file is refused with its reason
  }
  return 0;
}
