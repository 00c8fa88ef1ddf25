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

bool UsableNow(const X509Certificate& certificate) {
  if (!certificate || !certificate.HasPrivateKey()) return false;
  const auto now = std::chrono::system_clock::now();
  return certificate.NotBefore() <= now && now + kRenewBefore < certificate.NotAfter();
}

// The saved certificate when it is usable now; empty when it is missing, unreadable or too old.
X509Certificate LoadSaved(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  try {
    std::vector<std::uint8_t> bytes = X509Certificate::ReadCertificateFile(path);
    X509Certificate saved;
    try {
      saved = X509Certificate::FromPemWithPrivateKey(bytes);
    } catch (...) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      throw;
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (UsableNow(saved)) return saved;
  } catch (const std::exception& e) {
    Log().Warn("The saved client certificate '" + path + "' is replaced: " + e.what());
  }
  return {};
}

// The certificate of this process once it has one; set once, never changed after.
std::mutex g_processLock;
X509Certificate g_process;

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
  if (!g_process) g_process = LoadOrCreate();
  return g_process;
}

X509Certificate SelfSignedClientCertificate::Saved() {
  std::lock_guard guard(g_processLock);
  if (!g_process) g_process = LoadSaved(FilePath());
  return g_process;
}

}  // namespace tavrin
