/*
 * Keeps each certificate as a PKCS#12 file with an empty password, named by its thumbprint.
 * Nothing is cached: lookups, listings and removals go to the folder each time. Texts from callers
 * pass CanonicalThumbprint before they become part of a path, while Import uses the certificate's
 * own thumbprint, so the two must agree on upper-case hexadecimal for a stored file to be found
 * again.
 */
#include "Common/crypto/CertificateStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".p12";

// Upper-case hexadecimal of a SHA-1 thumbprint, or "" when the text is not 40 hex digits (so
// that no text can reach outside the store folder).
std::string CanonicalThumbprint(std::string_view text) {
  // A thumbprint written as 20 pairs with blanks between them has 59 characters and is refused;
  // separators are not stripped.
  if (text.size() != 40) return {};
  std::string out;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

X509Certificate LoadStoreFile(const fs::path& file) {
  return X509Certificate::FromPkcs12(X509Certificate::ReadCertificateFile(file.string()), "");
}

}  // namespace

std::string CertificateStore::FolderPath() { return Utils::GetApplicationDataPath() + "CertStore/My/"; }

X509Certificate CertificateStore::FindByThumbprint(std::string_view thumbprint) {
  if (thumbprint.empty()) throw std::invalid_argument("The thumbprint is missing.");
  const std::string canonical = CanonicalThumbprint(thumbprint);
  // Malformed text counts as not found, while an empty one has already thrown above.
  if (canonical.empty()) return {};
  const fs::path file = fs::path(FolderPath()) / (canonical + std::string(kExtension));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  X509Certificate cert = LoadStoreFile(file);
  // A file renamed by hand does not answer for another certificate.
  if (cert.Sha1Thumbprint() != canonical) return {};
  return cert;
}

std::vector<X509Certificate> CertificateStore::List() {
  std::vector<std::pair<std::string, X509Certificate>> found;
  std::error_code ec;
  fs::directory_iterator it(FolderPath(), ec);
  // A store folder that does not exist yet gives an empty list, not an error.
  if (ec) return {};
  for (const auto& entry : it) {
    if (entry.path().extension() != kExtension) continue;
    // The try sits inside the loop so that one damaged file does not hide the others.
    try {
      X509Certificate cert = LoadStoreFile(entry.path());
      found.emplace_back(cert.Sha1Thumbprint(), std::move(cert));
    } catch (const std::exception& e) {
      // An unreadable entry is left out of the list, and said so.
      LogManager::GetLogger("[CertificateStore]").Warn("Left out '" + entry.path().string() + "': " + e.what());
    }
  }
  // Directory iteration has no defined order; sorting by thumbprint makes the list repeatable.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<X509Certificate> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string CertificateStore::Import(const X509Certificate& certificate) {
  if (!certificate) throw std::invalid_argument("No certificate to import.");
  // The thumbprint becomes the file name, so importing the same certificate again targets the same
  // file.
  const std::string thumbprint = certificate.Sha1Thumbprint();
  const std::vector<std::uint8_t> p12 = certificate.ExportPkcs12("");
  const std::string folder = FolderPath();
  const std::string path = folder + thumbprint + std::string(kExtension);
  const std::string_view data(reinterpret_cast<const char*>(p12.data()), p12.size());
  if (!Utils::SaveOwnerOnlyFile(data, path, true))
    throw std::runtime_error("Cannot write the store file '" + path + "'.");
  // The store folders are ours: keep them owner-only even when they were made by hand.
  ::chmod(fs::path(folder).parent_path().c_str(), 0700);
  ::chmod(fs::path(folder).parent_path().parent_path().c_str(), 0700);
  return thumbprint;
}

bool CertificateStore::Remove(std::string_view thumbprint) {
  const std::string canonical = CanonicalThumbprint(thumbprint);
  if (canonical.empty()) return false;
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; true means a file was
  // deleted.
  return fs::remove(fs::path(FolderPath()) / (canonical + std::string(kExtension)), ec);
}

}  // namespace tavrin
