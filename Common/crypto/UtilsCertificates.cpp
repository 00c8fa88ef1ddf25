#include "Common/crypto/UtilsCertificates.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>

#include "Common/base/Version.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::Utils {

namespace {

// SHA-1 pins stop being honoured from program version 0.9.0 on.
bool Sha1PinsHonoured() { return !Version::IsVersionAtLeast(&Version::Current(), 0, 9, 0); }

bool Matches(const std::string& actual, std::string_view expected, std::size_t digits) {
  if (IsBlank(expected)) return false;
  const std::string wanted = NormalizeThumbprint(expected);
  if (wanted.size() != digits) return false;
  for (char c : wanted) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return wanted == actual;
}

bool ListsUsage(const std::optional<std::vector<std::string>>& usages, std::string_view oid) {
  if (!usages) return false;
  for (const auto& u : *usages) {
    if (u == oid) return true;
  }
  return false;
}

bool ListsUsage(const X509Certificate& certificate, std::string_view oid) {
  return certificate && ListsUsage(certificate.EnhancedKeyUsageOids(), oid);
}

constexpr std::string_view kServerAuthentication = "1.3.6.1.5.5.7.3.1";

// Length in bytes of a UTF-8 white-space character at the start of the text, or 0.
std::size_t WhiteSpaceLength(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if ((n == s.size() || (static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) && IsBlank(s.substr(0, n))) return n;
  }
  return 0;
}

}  // namespace

std::string NormalizeThumbprint(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ':' || c == '-') {
      ++i;
      continue;
    }
    if (const std::size_t ws = WhiteSpaceLength(text.substr(i)); ws > 0) {
      i += ws;
      continue;
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ++i;
  }
  return out;
}

std::optional<std::string> GetSha256ThumbprintFromCertificate(const X509Certificate& certificate) {
  if (!certificate) return std::nullopt;
  return certificate.Sha256Thumbprint();
}

std::optional<std::string> GetSha1ThumbprintFromCertificate(const X509Certificate& certificate) {
  if (!certificate) return std::nullopt;
  return certificate.Sha1Thumbprint();
}

bool DoesCertificateSha256ThumbprintMatch(const X509Certificate& certificate, std::string_view expected) {
  if (!certificate) return false;
  return Matches(certificate.Sha256Thumbprint(), expected, 64);
}

bool DoesSha256ThumbprintMatch(const std::string& thumbprint, std::string_view expected) {
  return !thumbprint.empty() && Matches(thumbprint, expected, 64);
}

bool DoesCertificateSha1ThumbprintMatch(const X509Certificate& certificate, std::string_view expected) {
  if (!certificate || !Sha1PinsHonoured()) return false;
  return Matches(certificate.Sha1Thumbprint(), expected, 40);
}

PinnedThumbprint WhichThumbprintIsPinned(const std::optional<std::string>& sha256,
                                         const std::optional<std::string>& sha1) {
  if (sha256 && !IsBlank(*sha256)) return PinnedThumbprint::Sha256;
  if (sha1 && !IsBlank(*sha1)) return PinnedThumbprint::Sha1;
  return PinnedThumbprint::None;
}

bool MatchesPinnedThumbprint(const X509Certificate& certificate, const std::optional<std::string>& sha256,
                             const std::optional<std::string>& sha1) {
  switch (WhichThumbprintIsPinned(sha256, sha1)) {
    case PinnedThumbprint::Sha256:
      return DoesCertificateSha256ThumbprintMatch(certificate, *sha256);
    case PinnedThumbprint::Sha1:
      return DoesCertificateSha1ThumbprintMatch(certificate, *sha1);
    case PinnedThumbprint::None:
      break;
  }
  return false;
}

bool CanCertificateBeUsedForServerAuth(const X509Certificate& certificate) {
  return ListsUsage(certificate, kServerAuthentication);
}

bool CanCertificateBeUsedForServerAuth(const X509Certificate::Outline& outline) {
  return ListsUsage(outline.EnhancedKeyUsageOids, kServerAuthentication);
}

bool CanCertificateBeUsedForClientAuth(const X509Certificate& certificate) {
  return ListsUsage(certificate, "1.3.6.1.5.5.7.3.2");
}

std::string GetCertificateUsages(const X509Certificate& certificate) {
  if (!certificate) return {};
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (const auto flags = certificate.KeyUsageFlags()) {
    struct Name {
      X509KeyUsage flag;
      std::string_view name;
    };
    static constexpr Name kNames[] = {
        {X509KeyUsage::EncipherOnly, "EncipherOnly"},         {X509KeyUsage::CrlSign, "CrlSign"},
        {X509KeyUsage::KeyCertSign, "KeyCertSign"},           {X509KeyUsage::KeyAgreement, "KeyAgreement"},
        {X509KeyUsage::DataEncipherment, "DataEncipherment"}, {X509KeyUsage::KeyEncipherment, "KeyEncipherment"},
        {X509KeyUsage::NonRepudiation, "NonRepudiation"},     {X509KeyUsage::DigitalSignature, "DigitalSignature"},
        {X509KeyUsage::DecipherOnly, "DecipherOnly"},
    };
    if (*flags == 0) add("None");
    for (const auto& n : kNames) {
      if (*flags & static_cast<std::uint32_t>(n.flag)) add(n.name);
    }
  }
  if (const auto ekus = certificate.EnhancedKeyUsageOids()) {
    for (const auto& oid : *ekus) {
      const std::string name = OidFriendlyName(oid);
      add(name.empty() ? oid : name);
    }
  }
  return out;
}

std::string GetIssuerSimpleName(const X509Certificate& certificate) {
  X509* native = NativeCertificate(certificate);
  if (native == nullptr) return {};
  const X509_NAME* issuer = X509_get_issuer_name(native);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(issuer, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index)));
    if (length < 0) continue;
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (!name.empty()) return name;
  }
  return certificate.Issuer();
}

}  // namespace tavrin::Utils
