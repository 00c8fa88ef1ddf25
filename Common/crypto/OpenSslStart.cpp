#include <openssl/conf.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common/crypto/X509CertificateNative.h"
#include "Common/files/UtilsFiles.h"

// Part of OpenSSL's archives (not of its shared libraries' interface): the default provider's
// entry point, which the trimmed provider below starts from.
extern "C" OSSL_provider_init_fn ossl_default_provider_init __attribute__((weak));

namespace tavrin {

namespace {

// The configuration files known to set nothing the library reads, by their SHA-256: the one
// Debian 12 installs with OpenSSL 3.0 (its initialisation section is empty: no provider, TLS
// default, random generator or algorithm property is set; the rest is for the command-line tools).
constexpr unsigned char kInertConfigurations[][SHA256_DIGEST_LENGTH] = {
    {0x7a, 0xe8, 0xca, 0xe2, 0xe6, 0x48, 0x56, 0xb3, 0x4c, 0x80, 0x27, 0x6d, 0xeb, 0x1d, 0xcf, 0x60,
     0xf7, 0x6d, 0xa2, 0x7b, 0xc1, 0xe0, 0x03, 0x82, 0x20, 0x1b, 0xa7, 0xbb, 0x7d, 0xc3, 0x33, 0x11},
};
// Larger than any file above: a larger file is not one of them.
constexpr std::size_t kMostInertConfigurationBytes = 64 * 1024;

// Whether the configuration file OpenSSL would read (OPENSSL_CONF, else the one of its folder) is
// one of the files above, byte for byte. Any other file, or one that cannot be read, is not. Its
// SHA-256 is taken with the low-level functions, without a provider (OpenSSL's one-shot SHA256
// fetches its digest, which would read the configuration first).
bool OpenSslConfigurationIsInert() {
  char* path = CONF_get1_default_config_file();
  if (path == nullptr) return false;
  const std::optional<std::string> bytes = Utils::ReadAllBytes(path, kMostInertConfigurationBytes);
  OPENSSL_free(path);
  if (!bytes) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes->data(), bytes->size());
  SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  return std::any_of(std::begin(kInertConfigurations), std::end(kInertConfigurations),
                     [&](const auto& known) { return std::memcmp(known, digest, sizeof digest) == 0; });
}

// What the trimmed provider keeps of the default provider's algorithms, for the operations it
// trims (of the others it keeps every one: keys, key exchanges, signatures, decoders, encoders).
// The ciphers: every record cipher of the TLS library the default provider has (the TLS suites,
// and the combined AES-HMAC ciphers a TLS 1.2 link uses when it can), those of the random
// generator (CTR-DRBG with its derivation function) and this program's own AES-256-CBC. The
// digests: those of TLS (its signature schemes, its handshake hashes), MD5 (file contents), SHA-1
// and SHA-256 (certificate thumbprints), SHA-256 (key derivation). The MACs and key derivations:
// those of TLS, and PBKDF2. The random generators: the default one and its seed source. A command
// uses nothing else before it reads a key file or a certificate bundle, or checks a certificate's
// chain, each of which first loads the default provider whole.
constexpr std::string_view kTrimmedCiphers[] = {"AES-128-CBC",
                                                "AES-256-CBC",
                                                "AES-128-GCM",
                                                "AES-256-GCM",
                                                "AES-128-CCM",
                                                "AES-256-CCM",
                                                "ARIA-128-GCM",
                                                "ARIA-256-GCM",
                                                "CAMELLIA-128-CBC",
                                                "CAMELLIA-256-CBC",
                                                "ChaCha20-Poly1305",
                                                "DES-EDE3-CBC",
                                                "NULL",
                                                "AES-128-CBC-HMAC-SHA1",
                                                "AES-256-CBC-HMAC-SHA1",
                                                "AES-128-CBC-HMAC-SHA256",
                                                "AES-256-CBC-HMAC-SHA256",
                                                "AES-128-CTR",
                                                "AES-192-CTR",
                                                "AES-256-CTR",
                                                "AES-128-ECB",
                                                "AES-192-ECB",
                                                "AES-256-ECB"};
constexpr std::string_view kTrimmedDigests[] = {"SHA1",         "SHA2-224",     "SHA2-256", "SHA2-384", "SHA2-512",
                                                "SHA2-512/224", "SHA2-512/256", "MD5",      "MD5-SHA1", "NULL"};
constexpr std::string_view kTrimmedMacs[] = {"HMAC"};
constexpr std::string_view kTrimmedKeyDerivations[] = {"TLS13-KDF", "TLS1-PRF", "HKDF", "PBKDF2"};
constexpr std::string_view kTrimmedRandomGenerators[] = {"CTR-DRBG", "SEED-SRC"};
struct TrimmedOperation {
  int operation;
  std::span<const std::string_view> kept;
};
constexpr TrimmedOperation kTrimmedOperations[] = {
    {OSSL_OP_CIPHER, kTrimmedCiphers},     {OSSL_OP_DIGEST, kTrimmedDigests},        {OSSL_OP_MAC, kTrimmedMacs},
    {OSSL_OP_KDF, kTrimmedKeyDerivations}, {OSSL_OP_RAND, kTrimmedRandomGenerators},
};

constexpr const char* kTrimmedProviderName = "tavrin-default-trimmed";

struct TrimmedProvider {
  OSSL_FUNC_provider_query_operation_fn* innerQuery = nullptr;
  OSSL_DISPATCH dispatch[32] = {};
  // The kept algorithms of each trimmed operation (zero-terminated), in the order of
  // kTrimmedOperations; kept to the end of the process.
  const OSSL_ALGORITHM* kept[std::size(kTrimmedOperations)] = {};
};
TrimmedProvider g_trimmedProvider;
std::atomic<bool> g_trimmedProviderActive{false};

// The algorithms of the operation whose first name is one of the kept ones.
const OSSL_ALGORITHM* KeptAlgorithms(const OSSL_ALGORITHM* all, std::span<const std::string_view> names) {
  std::vector<OSSL_ALGORITHM> kept;
  for (const OSSL_ALGORITHM* algorithm = all; algorithm != nullptr && algorithm->algorithm_names != nullptr;
       ++algorithm) {
    const std::string_view given(algorithm->algorithm_names);
    const std::string_view first = given.substr(0, given.find(':'));
    if (std::find(names.begin(), names.end(), first) != names.end()) kept.push_back(*algorithm);
  }
  auto* list = new OSSL_ALGORITHM[kept.size() + 1]();
  std::copy(kept.begin(), kept.end(), list);
  return list;
}

const OSSL_ALGORITHM* TrimmedProviderQuery(void* providerContext, int operation, int* noCache) {
  for (std::size_t i = 0; i < std::size(kTrimmedOperations); ++i) {
    if (kTrimmedOperations[i].operation == operation && g_trimmedProvider.kept[i] != nullptr) {
      *noCache = 0;
      return g_trimmedProvider.kept[i];
    }
  }
  return g_trimmedProvider.innerQuery(providerContext, operation, noCache);
}

// The default provider's own start, with its answer to "which algorithms of an operation" trimmed
// as above: its algorithms run with its own provider context, as in the default provider.
int TrimmedProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                        void** providerContext) {
  const OSSL_DISPATCH* inner = nullptr;
  if (ossl_default_provider_init == nullptr || ossl_default_provider_init(handle, in, &inner, providerContext) != 1)
    return 0;
  TrimmedProvider& trimmed = g_trimmedProvider;
  OSSL_FUNC_provider_teardown_fn* teardown = nullptr;
  std::size_t count = 0;
  for (; inner[count].function_id != 0; ++count) {
    if (inner[count].function_id == OSSL_FUNC_PROVIDER_TEARDOWN) teardown = OSSL_FUNC_provider_teardown(&inner[count]);
    if (inner[count].function_id == OSSL_FUNC_PROVIDER_QUERY_OPERATION)
      trimmed.innerQuery = OSSL_FUNC_provider_query_operation(&inner[count]);
  }
  if (trimmed.innerQuery == nullptr || count >= std::size(trimmed.dispatch)) {
    if (teardown != nullptr) teardown(*providerContext);
    *providerContext = nullptr;
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    trimmed.dispatch[i] = inner[i];
    if (inner[i].function_id == OSSL_FUNC_PROVIDER_QUERY_OPERATION)
      trimmed.dispatch[i].function = reinterpret_cast<void (*)(void)>(&TrimmedProviderQuery);
  }
  trimmed.dispatch[count] = {0, nullptr};
  for (std::size_t i = 0; i < std::size(kTrimmedOperations); ++i) {
    if (trimmed.kept[i] != nullptr) continue;
    int noCache = 0;
    trimmed.kept[i] = KeptAlgorithms(trimmed.innerQuery(*providerContext, kTrimmedOperations[i].operation, &noCache),
                                     kTrimmedOperations[i].kept);
  }
  *out = trimmed.dispatch;
  return 1;
}

}  // namespace

void TrimOpenSslForOneCommand() {
  if (!OpenSslConfigurationIsInert()) return;
  // The file sets nothing: it is not read.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    ERR_clear_error();
    return;
  }
  // With nothing configured, OpenSSL would activate its default provider at the first use; the
  // trimmed one stands in for it. A provider that does not start leaves that as it was.
  if (ossl_default_provider_init == nullptr) return;
  if (OSSL_PROVIDER_add_builtin(nullptr, kTrimmedProviderName, &TrimmedProviderInit) != 1 ||
      OSSL_PROVIDER_load(nullptr, kTrimmedProviderName) == nullptr) {
    ERR_clear_error();
    return;
  }
  g_trimmedProviderActive.store(true, std::memory_order_release);
}

bool TrimmedOpenSslProviderActive() { return g_trimmedProviderActive.load(std::memory_order_acquire); }

namespace {
std::atomic<bool> g_trimLater{false};
std::once_flag g_trimOnce;
}  // namespace

void TrimOpenSslForOneCommandLater() { g_trimLater.store(true, std::memory_order_release); }

void SettleOpenSslTrim() {
  if (!g_trimLater.load(std::memory_order_acquire)) return;
  // The first caller trims; any other waits here until it has, and so comes after it.
  std::call_once(g_trimOnce, TrimOpenSslForOneCommand);
}

}  // namespace tavrin
