/*
 * Turns a certificate reference into a loaded certificate, from a file or from the user's store,
 * and lays down the reference's JSON members. The file and store readers report trouble by
 * throwing; LoadX509Certificate catches std::exception and turns it into LoadError plus an empty
 * certificate. Callers therefore test the returned certificate.
 */
#include "Common/crypto/CertificateReference.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "Common/crypto/CertificateStore.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin {

namespace {

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The extension alone picks the reader, in any letter case: "Site.PFX" is read as PKCS#12 with the
// password, any other ending as a single certificate without one.
X509Certificate LoadFromFile(const std::string& path, const std::optional<std::string>& password) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With the error_code overload an empty path, a folder and a missing file all end in this one
  // message.
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Could not find file '" + path + "'.");
  const std::vector<std::uint8_t> bytes = X509Certificate::ReadCertificateFile(path);
  const std::string ext = LowerAscii(fs::path(path).extension().string());
  if (ext == ".pfx" || ext == ".p12") return X509Certificate::FromPkcs12(bytes, password.value_or(""));
  return X509Certificate::FromEncoded(bytes);
}

}  // namespace

TAVRIN_JSON_CONTRACT(CertificateReference) {
  static const json::TypeInfo& info =
      json::RecordContract<CertificateReference>("CertificateReference")
          .Member("CertificateSource", &CertificateReference::CertificateSource)
          .Member("CertificateFileLocation", &CertificateReference::CertificateFileLocation)
          .Member("CertificateFilePassword", &CertificateReference::CertificateFilePassword, json::Secret)
          .Member("CertificateStoreThumbprint", &CertificateReference::CertificateStoreThumbprint)
          .Build();
  return info;
}

X509Certificate CertificateReference::LoadX509Certificate() {
  switch (CertificateSource) {
    case Source::File: {
      const std::string path = CertificateFileLocation.value_or("");
      try {
        return LoadFromFile(path, CertificateFilePassword);
      } catch (const std::exception& e) {
        LoadError = "Failed to load certificate from file '" + path + "'. " + e.what();
        return {};
      }
    }
    case Source::Store: {
      const std::string thumbprint = CertificateStoreThumbprint.value_or("");
      try {
        // A missing thumbprint stops here; one that is present but empty gets the same message
        // from FindByThumbprint.
        if (!CertificateStoreThumbprint) throw std::invalid_argument("The thumbprint is missing.");
        X509Certificate cert = CertificateStore::FindByThumbprint(thumbprint);
        if (cert) return cert;
        // An empty answer means no match rather than an exception, so it needs its own text.
        LoadError = "Failed to load certificate from the store (Thumbprint=" + thumbprint + "'";
        return {};
      } catch (const std::exception& e) {
        LoadError =
            "Exception while trying to load certificate from the store (Thumbprint=" + thumbprint + "'). " + e.what();
        return {};
      }
    }
    default:
      return {};
  }
}

}  // namespace tavrin
