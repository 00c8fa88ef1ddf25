#include "Common/crypto/SelfSignedClientCertificate.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin {

namespace {

// A saved certificate is replaced this long before its end, so that no link starts with one that
// runs out while it is open.
constexpr auto kRenewBefore = std::chrono::hours(24 * 7);

const LogManager::AotLog& Log() { return LogManager::GetLogger("[CertificateStore]"); }

// Within its dates, and not yet due to be replaced.
bool CurrentNow(std::chrono::system_clock::time_point notBefore, std::chrono::system_clock::time_point notAfter) {
  const auto now = std::chrono::system_clock::now();
  return notBefore <= now && now + kRenewBefore < notAfter;
}
bool CurrentNow(const X509Certificate& certificate) {
  return CurrentNow(certificate.NotBefore(), certificate.NotAfter());
}

bool UsableNow(const X509Certificate& certificate) {
  return certificate && certificate.HasPrivateKey() && CurrentNow(certificate);
}

// Key bytes wiped before they are let go.
struct CleansedBytes {
  std::vector<std::uint8_t> bytes;
  CleansedBytes() = default;
  CleansedBytes(const CleansedBytes&) = delete;
  CleansedBytes& operator=(const CleansedBytes&) = delete;
  ~CleansedBytes() { Clear(); }
  void Clear() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
  }
};

// The saved certificate when it is usable now; empty when it is missing, unreadable or too old.
X509Certificate LoadSaved(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  try {
    CleansedBytes file;
    file.bytes = X509Certificate::ReadCertificateFile(path);
    X509Certificate saved = X509Certificate::FromPemWithPrivateKey(file.bytes);
    if (UsableNow(saved)) return saved;
  } catch (const std::exception& e) {
    Log().Warn("The saved client certificate '" + path + "' is replaced: " + e.what());
  }
  return {};
}

std::mutex g_processLock;
// The certificate of this process once it has one; set once, never changed after.
X509Certificate g_process;
// The saved file as SavedThumbprint() read it, and its certificate's thumbprint, until Get()
// decodes these bytes: Get() then presents the certificate SavedThumbprint() answered, whatever
// the file holds by then.
CleansedBytes g_savedFile;
std::optional<std::string> g_savedThumbprint;

}  // namespace

std::string SelfSignedClientCertificate::FilePath() {
  return Utils::GetApplicationDataPath() + "CertStore/SelfSigned/client.pem";
}

X509Certificate SelfSignedClientCertificate::LoadOrCreate() {
  const std::string path = FilePath();
  if (X509Certificate saved = LoadSaved(path)) return saved;
  X509Certificate made = Crypto::GenerateSelfSignedCertificate();
  try {
    std::string pem = made.ExportPemWithPrivateKey();
    const bool saved = Utils::SaveOwnerOnlyFile(pem, path, true);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!saved)
      Log().Warn("The client certificate could not be saved to '" + path + "'; this process uses it unsaved.");
  } catch (const std::exception& e) {
    Log().Warn(std::string("The client certificate could not be saved: ") + e.what());
  }
  return made;
}

const X509Certificate& SelfSignedClientCertificate::Get() {
  std::lock_guard guard(g_processLock);
  if (!g_process && g_savedThumbprint) {
    try {
      X509Certificate saved = X509Certificate::FromPemWithPrivateKey(g_savedFile.bytes);
      if (UsableNow(saved) && saved.Sha256Thumbprint() == *g_savedThumbprint) g_process = std::move(saved);
    } catch (const std::exception&) {
      // No usable key beside it: LoadOrCreate reads the file again, and says why it replaces it.
    }
    g_savedFile.Clear();
    g_savedThumbprint.reset();
  }
  if (!g_process) g_process = LoadOrCreate();
  return g_process;
}

std::optional<std::string> SelfSignedClientCertificate::SavedThumbprint() {
  std::lock_guard guard(g_processLock);
  if (g_process) return g_process.Sha256Thumbprint();
  if (g_savedThumbprint) return g_savedThumbprint;
  const std::string path = FilePath();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // Only outlined here; decoded with its key when Get() needs it (a resumed link never does).
  try {
    CleansedBytes file;
    file.bytes = X509Certificate::ReadCertificateFile(path);
    const auto outline = X509Certificate::OutlineFromPem(file.bytes);
    if (!outline || !CurrentNow(outline->NotBefore, outline->NotAfter)) return std::nullopt;
    g_savedFile.bytes = std::move(file.bytes);
    g_savedThumbprint = outline->Sha256Thumbprint;
  } catch (const std::exception&) {
    return std::nullopt;  // Get() makes a new one, and says why
  }
  return g_savedThumbprint;
}

}  // namespace tavrin
