#pragma once
// Where a certificate is taken from: a certificate file (.pfx/.p12 bundles with their private
// key, or a single PEM/DER certificate) or the current user's personal certificate store.
#include <cstdint>
#include <optional>
#include <string>

#include "Common/Json/JsonContract.h"
#include "Common/crypto/X509Certificate.h"

namespace tavrin {

class CertificateReference : public json::Record {
 public:
  enum class Source : std::int32_t { None = 0, File = 1, Store = 2 };

  Source CertificateSource = Source::None;
  std::optional<std::string> CertificateFileLocation;
  std::optional<std::string> CertificateFilePassword;  // of a PKCS#12 file; none = empty password
  std::optional<std::string> CertificateStoreThumbprint;

  // Reason of the last failed load; not part of the record's JSON form. A successful load
  // leaves an earlier text in place.
  std::optional<std::string> LoadError;

  // The certificate, or an empty one when the source is None (error text untouched) or loading
  // failed (error text set).
  X509Certificate LoadX509Certificate();

  friend bool operator==(const CertificateReference& a, const CertificateReference& b) {
    return a.CertificateSource == b.CertificateSource && a.CertificateFileLocation == b.CertificateFileLocation &&
           a.CertificateFilePassword == b.CertificateFilePassword &&
           a.CertificateStoreThumbprint == b.CertificateStoreThumbprint;
  }
};
// JSON: CertificateSource (number, left out when None), CertificateFileLocation,
// CertificateFilePassword (secret in logs), CertificateStoreThumbprint; the load error is not a
// member. Envelope name "TavrinSCM.Common.CertificateReference, Common".
TAVRIN_JSON_CONTRACT(CertificateReference);

}  // namespace tavrin
