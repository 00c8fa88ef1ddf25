// A certificate's outline read from its DER bytes alone, as a kept TLS session hands them over
// (the session's file as a crash or another local user could leave it). The outline answers or
// not; when it answers for bytes that decode whole as a certificate written in DER, it says what
// the decoding says of the thumbprint, the dates and the enhanced key usages.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "Common/crypto/X509Certificate.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> der(data, size);
  const auto outline = X509Certificate::OutlineFromDer(der);
  if (!outline) return 0;
  if (outline->Sha256Thumbprint.size() != 64) fuzz::Fail("an outline's thumbprint is not 64 digits");
  std::optional<X509Certificate> decoded;
  try {
    decoded = X509Certificate::FromEncoded(der);
  } catch (const std::exception&) {
    return 0;  // the outline reads less than a decoding does
  }
  // Bytes a decoding would write otherwise (not DER) have another thumbprint than their own.
  if (decoded->GetRawData() != std::vector<std::uint8_t>(der.begin(), der.end())) return 0;
  if (outline->Sha256Thumbprint != decoded->Sha256Thumbprint()) fuzz::Fail("the outline's thumbprint differs");
  if (outline->NotBefore != decoded->NotBefore() || outline->NotAfter != decoded->NotAfter())
    fuzz::Fail("the outline's dates differ");
  if (outline->EnhancedKeyUsageOids && outline->EnhancedKeyUsageOids != decoded->EnhancedKeyUsageOids())
    fuzz::Fail("the outline's enhanced key usages differ");
  return 0;
}
