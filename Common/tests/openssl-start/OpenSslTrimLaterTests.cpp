// OpenSSL trimmed later, as tavcli's main has it when a command warms OpenSSL up beside its start
// (TrimOpenSslForOneCommandLater): whichever use of OpenSSL comes first, the warm-up's thread or
// any of the entries that settle the trim, the trim comes before it, once, and every other use
// waits for it. Each case runs in a process of its own (a child of this one, which never touches
// OpenSSL), so that each starts OpenSSL afresh.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/crypto/Md5.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/net/TcpConnectionTls.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

// An entry of the process into OpenSSL and whether what it gave is right.
struct TrimLaterEntry {
  const char* name;
  std::function<bool()> use;
};

const std::vector<TrimLaterEntry>& TrimLaterEntries() {
  static const std::vector<TrimLaterEntry> entries = {
      {"MD5",
       [] {
         Md5Hasher md5;
         md5.Update("abc", 3);
         return Md5DigestToHex(md5.FinalDigest()) == "900150983cd24fb0d6963f7d28e17f72";
       }},
      {"HMAC-SHA256",
       [] {
         // RFC 4231, test case 2.
         const std::string jefe = "Jefe";
         return testing::ToHex(Crypto::HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(jefe.data()), 4),
                                                  "what do ya want for nothing?")) ==
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
       }},
      {"PBKDF2",
       [] {
         const TavrinKey key = Crypto::GenerateTavrinKey("a password");
         return key.DerivedBytes && Crypto::GenerateTavrinKey("a password").DerivedBytes == key.DerivedBytes;
       }},
      {"random bytes", [] { return Crypto::RandomBytes(48).size() == 48; }},
      {"AES-256-CBC",
       [] {
         const TavrinKey key = Crypto::GenerateTavrinKey("another password");
         return Crypto::DecryptString(Crypto::EncryptString("saved log-in", key), key) == "saved log-in";
       }},
      {"the warm-up's tables",
       [] {
         EnsureOpenSslTablesBuilt();
         return true;
       }},
      {"the providers",
       [] {
         EnsureOpenSslProviders();
         EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
         EVP_MD_free(sha256);
         return sha256 != nullptr;
       }},
      {"the TLS client context",
       [] {
         std::string error;
         SSL_CTX* context = TlsSocket::SharedClientContext(error);
         if (context == nullptr) return false;
         SSL_CTX_free(context);
         return true;
       }},
  };
  return entries;
}

// What a child reports in its exit code.
constexpr int kUseFailed = 1;
constexpr int kNotTrimmed = 2;
constexpr int kDefaultProviderLoaded = 4;

// In a child: OpenSSL started as tavcli's main starts it, the trim left for later; then the
// entries named, each on a thread of its own, all let go at once; then what came of it.
int TrimLaterChild(const std::vector<const TrimLaterEntry*>& entries, bool warmUp) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  TrimOpenSslForOneCommandLater();
  if (warmUp) StartOpenSslWarmUp();
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (const TrimLaterEntry* entry : entries)
    threads.emplace_back([&, entry] {
      while (!go.load()) std::this_thread::yield();
      try {
        if (!entry->use()) failed = true;
      } catch (...) {
        failed = true;
      }
    });
  go = true;
  for (auto& thread : threads) thread.join();
  WaitForOpenSslWarmUp();
  int code = failed ? kUseFailed : 0;
  if (!TrimmedOpenSslProviderActive()) code |= kNotTrimmed;
  // Had any use come before the trim, OpenSSL would have loaded its default provider for it.
  if (OSSL_PROVIDER_available(nullptr, "default") == 1) code |= kDefaultProviderLoaded;
  return code;
}

int InChild(const std::function<int()>& run) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(run());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(OpenSslTrimLater, WhicheverUseComesFirstTheTrimComesBeforeIt) {
  // Where the machine's configuration file sets something, nothing is trimmed, now or later.
  const bool inert = InChild([] {
                       OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
                       TrimOpenSslForOneCommand();
                       return TrimmedOpenSslProviderActive() ? 0 : 1;
                     }) == 0;
  if (!inert)
    GTEST_SKIP() << "This machine's OpenSSL configuration file is not one known to set nothing: "
                    "OpenSSL starts as configured, untrimmed.";
  struct Case {
    std::string name;
    std::vector<const TrimLaterEntry*> entries;
    bool warmUp;
  };
  std::vector<Case> cases;
  std::vector<const TrimLaterEntry*> all;
  for (const TrimLaterEntry& entry : TrimLaterEntries()) {
    cases.push_back({std::string(entry.name) + " alone, first", {&entry}, false});
    all.push_back(&entry);
  }
  cases.push_back({"all at once", all, false});
  cases.push_back({"all at once, beside the warm-up", all, true});
  cases.push_back({"the warm-up alone", {}, true});
  for (const Case& c : cases) {
    const int code = InChild([&c] { return TrimLaterChild(c.entries, c.warmUp); });
    ASSERT_GE(code, 0) << c.name << ": the child did not end by itself";
    EXPECT_EQ(code & kUseFailed, 0) << c.name << ": a use of OpenSSL failed or gave a wrong result";
    EXPECT_EQ(code & kNotTrimmed, 0) << c.name << ": OpenSSL was not trimmed";
    EXPECT_EQ(code & kDefaultProviderLoaded, 0) << c.name << ": a use came before the trim";
  }
}

}  // namespace
}  // namespace tavrin
