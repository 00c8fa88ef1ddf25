#pragma once
// Certificate checks used for pinning and for choosing certificates: thumbprints, thumbprint
// matching and key usages.
#include <optional>
#include <string>
#include <string_view>

#include "Common/crypto/X509Certificate.h"

namespace tavrin::Utils {

// Upper-case hexadecimal of the SHA-256 (64 digits) / SHA-1 (40 digits) hash of the DER
// encoding; nothing for no certificate.
std::optional<std::string> GetSha256ThumbprintFromCertificate(const X509Certificate& certificate);
std::optional<std::string> GetSha1ThumbprintFromCertificate(const X509Certificate& certificate);

// True when the expected text, without ":", "-" and white space and ignoring letter case, is
// exactly the certificate's thumbprint. SHA-1 pins are no longer honoured from version 0.9.0 on.
bool DoesCertificateSha256ThumbprintMatch(const X509Certificate& certificate, std::string_view expected);
bool DoesCertificateSha1ThumbprintMatch(const X509Certificate& certificate, std::string_view expected);
// The same for a SHA-256 thumbprint read without the certificate (an outline's).
bool DoesSha256ThumbprintMatch(const std::string& thumbprint, std::string_view expected);

// A peer's certificate pinned by thumbprint: the SHA-256 pin when one is given (not blank), else
// the SHA-1 pin; none when neither is given. Every check of a pinned peer (the server a client
// connects to, the file server of a contract, the client a contract names) goes through these two.
enum class PinnedThumbprint { None, Sha256, Sha1 };
PinnedThumbprint WhichThumbprintIsPinned(const std::optional<std::string>& sha256,
                                         const std::optional<std::string>& sha1);
// Whether the certificate matches the pin WhichThumbprintIsPinned chooses; false without a pin.
bool MatchesPinnedThumbprint(const X509Certificate& certificate, const std::optional<std::string>& sha256,
                             const std::optional<std::string>& sha1);
// The same for the client pin a transfer contract carries (its ClientCertificateSha256Thumbprint
// and ClientCertificateThumbprint).
template <class Contract>
bool MatchesClientPin(const X509Certificate& certificate, const Contract& contract) {
  return MatchesPinnedThumbprint(certificate, contract.ClientCertificateSha256Thumbprint,
                                 contract.ClientCertificateThumbprint);
}

// The thumbprint text as it is compared: separators and white space removed, upper case.
std::string NormalizeThumbprint(std::string_view text);

// Whether the enhanced-key-usage extension lists server / client authentication. A certificate
// without that extension yields false.
bool CanCertificateBeUsedForServerAuth(const X509Certificate& certificate);
bool CanCertificateBeUsedForClientAuth(const X509Certificate& certificate);
// The same for the usages an outline read (X509Certificate::Outline::EnhancedKeyUsageOids).
bool CanCertificateBeUsedForServerAuth(const X509Certificate::Outline& outline);

// The key-usage flag names in increasing flag value, then the enhanced key usages' friendly
// names, joined by ", "; "" when the certificate has neither extension.
std::string GetCertificateUsages(const X509Certificate& certificate);

// The simple display name of the certificate's issuer: the issuer's common name, else its first
// organisational unit, organisation or e-mail address, else the whole issuer name; "" without a
// certificate. For a self-signed certificate it is the holder's own common name.
std::string GetIssuerSimpleName(const X509Certificate& certificate);

}  // namespace tavrin::Utils
