// OpenSSL started as a one-command program starts it (TrimOpenSslForOneCommand, before anything
// else, as tavcli's main does), with OpenSSL's archives linked in as tavcli links them: whatever a
// command does finds its algorithms, and TLS offers and negotiates what it does with the default
// provider whole (a library context of its own here).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/crypto/Md5.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/net/TcpConnectionTls.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

// Before main, as tavcli's main does before anything else.
[[maybe_unused]] const bool kTrimmed = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  TrimOpenSslForOneCommand();
  return true;
}();

#define SKIP_UNLESS_TRIMMED()                                                                   \
  if (!TrimmedOpenSslProviderActive())                                                          \
  GTEST_SKIP() << "This machine's OpenSSL configuration file is not one known to set nothing: " \
                  "OpenSSL starts as configured, untrimmed."

// The default provider whole, in a library context of its own: what the process had before.
OSSL_LIB_CTX* WholeDefault() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) std::abort();
    return c;
  }();
  return context;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client context as the transport sets one up, in the given library context (null: the
// process's, trimmed).
CtxPtr ClientContext(OSSL_LIB_CTX* library) {
  CtxPtr ctx(SSL_CTX_new_ex(library, nullptr, TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// What a client hello offers: its cipher suites, and its extensions in order, the key share's
// keys left out (they are new in every hello) and the padding dropped (it follows the length).
struct Offer {
  std::vector<std::uint8_t> suites;
  std::vector<std::pair<int, std::vector<std::uint8_t>>> extensions;
  bool operator==(const Offer&) const = default;
};

std::size_t Read16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 2 <= b.size() ? (std::size_t{b[at]} << 8) | b[at + 1] : 0;
}

Offer OfferOf(SSL_CTX* ctx) {
  SslPtr ssl(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_tlsext_host_name(ssl.get(), "server.example");
  EXPECT_EQ(SSL_connect(ssl.get()), -1);  // waits for the server's answer
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  const std::vector<std::uint8_t> record(data, data + length);
  Offer offer;
  // record header (5), handshake header (4), version (2), random (32), session id
  std::size_t at = 5 + 4 + 2 + 32;
  if (record.size() < at + 1) {
    ADD_FAILURE() << "no client hello";
    return offer;
  }
  at += 1 + record[at];
  const std::size_t suites = Read16(record, at);
  offer.suites.assign(record.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      record.begin() + static_cast<std::ptrdiff_t>(at + 2 + suites));
  at += 2 + suites;
  at += 1 + record[at];  // compression methods
  const std::size_t end = at + 2 + Read16(record, at);
  at += 2;
  while (at + 4 <= end && end <= record.size()) {
    const int type = static_cast<int>(Read16(record, at));
    const std::size_t size = Read16(record, at + 2);
    std::vector<std::uint8_t> body(record.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                   record.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    at += 4 + size;
    if (type == TLSEXT_TYPE_padding) continue;
    if (type == TLSEXT_TYPE_key_share) {
      // client_shares: (group, key) each; only the groups stay.
      std::vector<std::uint8_t> groups;
      for (std::size_t k = 2; k + 4 <= body.size(); k += 4 + Read16(body, k + 2))
        groups.insert(groups.end(), body.begin() + static_cast<std::ptrdiff_t>(k),
                      body.begin() + static_cast<std::ptrdiff_t>(k + 2));
      body = groups;
    }
    offer.extensions.emplace_back(type, std::move(body));
  }
  EXPECT_EQ(at, end);
  return offer;
}

std::vector<std::string> CipherNames(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  return names;
}

TEST(OpenSslStart, TlsOffersWhatItOffersWithTheWholeDefaultProvider) {
  SKIP_UNLESS_TRIMMED();
  const CtxPtr trimmed = ClientContext(nullptr);
  const CtxPtr whole = ClientContext(WholeDefault());
  ASSERT_TRUE(trimmed && whole);
  EXPECT_EQ(CipherNames(trimmed.get()), CipherNames(whole.get()));
  const Offer fromTrimmed = OfferOf(trimmed.get());
  const Offer fromWhole = OfferOf(whole.get());
  EXPECT_FALSE(fromWhole.suites.empty());
  EXPECT_EQ(fromTrimmed.suites, fromWhole.suites);
  EXPECT_EQ(fromTrimmed, fromWhole);
  // The transport's own context offers the same.
  std::string error;
  SSL_CTX* shared = TlsSocket::SharedClientContext(error);
  ASSERT_NE(shared, nullptr) << error;
  EXPECT_EQ(OfferOf(shared).suites, fromWhole.suites);
  SSL_CTX_free(shared);
}

// A key and a certificate of it, made in the given library context: self-signed, or signed by the
// issuer's key with the digest given.
std::pair<EVP_PKEY*, X509*> KeyAndCertificate(OSSL_LIB_CTX* library, const char* type, const char* parameter,
                                              const char* subject = "server.example", EVP_PKEY* issuerKey = nullptr,
                                              X509* issuer = nullptr, const EVP_MD* digest = EVP_sha256()) {
  EVP_PKEY* key = parameter ? EVP_PKEY_Q_keygen(library, nullptr, type, parameter)
                            : EVP_PKEY_Q_keygen(library, nullptr, type, static_cast<size_t>(2048));
  X509* cert = X509_new_ex(library, nullptr);
  if (!key || !cert) return {key, cert};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  EXPECT_GT(X509_sign(cert, issuerKey ? issuerKey : key, digest), 0);
  return {key, cert};
}

// Runs the handshake of a trimmed client and a server of the whole default provider over a pair
// of memory BIOs, then a record each way; the suite negotiated.
std::string Negotiated(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
  SslPtr server(SSL_new(serverCtx));
  SslPtr client(SSL_new(clientCtx));
  BIO* serverSide = nullptr;
  BIO* clientSide = nullptr;
  if (!server || !client || BIO_new_bio_pair(&serverSide, 0, &clientSide, 0) != 1) return "no objects";
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_bio(client.get(), clientSide, clientSide);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  bool serverDone = false;
  bool clientDone = false;
  for (int turn = 0; turn < 50 && !(serverDone && clientDone); ++turn) {
    if (!clientDone) {
      const int rc = SSL_do_handshake(client.get());
      clientDone = rc == 1;
      if (rc <= 0 && SSL_get_error(client.get(), rc) != SSL_ERROR_WANT_READ) return "client failed";
    }
    if (!serverDone) {
      const int rc = SSL_do_handshake(server.get());
      serverDone = rc == 1;
      if (rc <= 0 && SSL_get_error(server.get(), rc) != SSL_ERROR_WANT_READ) return "server failed";
    }
  }
  ERR_clear_error();
  if (!serverDone || !clientDone) return "no handshake";
  const std::string message = "a frame";
  char buffer[64];
  for (auto [from, to] : {std::pair{client.get(), server.get()}, std::pair{server.get(), client.get()}}) {
    if (SSL_write(from, message.data(), static_cast<int>(message.size())) != static_cast<int>(message.size()))
      return "write failed";
    const int got = SSL_read(to, buffer, sizeof buffer);
    if (got <= 0 || std::string(buffer, static_cast<std::size_t>(got)) != message) return "read failed";
  }
  return SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
}

TEST(OpenSslStart, TrimmedClientNegotiatesEverySuiteItOffers) {
  SKIP_UNLESS_TRIMMED();
  auto [rsaKey, rsaCert] = KeyAndCertificate(WholeDefault(), "RSA", nullptr);
  auto [ecKey, ecCert] = KeyAndCertificate(WholeDefault(), "EC", "P-256");
  ASSERT_TRUE(rsaKey && rsaCert && ecKey && ecCert);
  struct Case {
    bool ec;
    int version;
    const char* suite;
    const char* groups;
  };
  const Case cases[] = {
      {false, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519"},
      {false, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "P-384"},
      {true, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "X448"},
      {false, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "ffdhe2048"},
      {false, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "P-256"},
      {false, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "X25519"},
      {false, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", "X25519"},
      {false, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", "P-521"},
      {false, TLS1_2_VERSION, "DHE-RSA-AES256-GCM-SHA384", "X25519"},
      {false, TLS1_2_VERSION, "DHE-RSA-CHACHA20-POLY1305", "X25519"},
      {true, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256"},
      {true, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", "X25519"},
      {false, TLS1_2_VERSION, "AES256-SHA256", "X25519"},
      {false, TLS1_2_VERSION, "AES128-SHA", "X25519"},
  };
  const CtxPtr client = ClientContext(nullptr);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    CtxPtr server(SSL_CTX_new_ex(WholeDefault(), nullptr, TLS_server_method()));
    ASSERT_TRUE(server);
    SSL_CTX_set_min_proto_version(server.get(), c.version);
    SSL_CTX_set_max_proto_version(server.get(), c.version);
    SSL_CTX_set_dh_auto(server.get(), 1);
    ASSERT_EQ(c.version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(server.get(), c.suite)
                                          : SSL_CTX_set_cipher_list(server.get(), c.suite),
              1);
    ASSERT_EQ(SSL_CTX_set1_groups_list(server.get(), c.groups), 1);
    ASSERT_EQ(SSL_CTX_use_certificate(server.get(), c.ec ? ecCert : rsaCert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server.get(), c.ec ? ecKey : rsaKey), 1);
    EXPECT_EQ(Negotiated(server.get(), client.get()), c.suite);
  }
  EVP_PKEY_free(rsaKey);
  EVP_PKEY_free(ecKey);
  X509_free(rsaCert);
  X509_free(ecCert);
}

TEST(OpenSslStart, ACommandsOwnAlgorithmsAreFound) {
  SKIP_UNLESS_TRIMMED();
  // HMAC-SHA256 (the name keys' check): RFC 4231, test case 2.
  const std::string jefe = "Jefe";
  EXPECT_EQ(
      testing::ToHex(Crypto::HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(jefe.data()), jefe.size()),
                                        "what do ya want for nothing?")),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // MD5 of a file's bytes.
  const std::string abc = "abc";
  Md5Hasher md5;
  md5.Update(abc.data(), abc.size());
  EXPECT_EQ(Md5DigestToHex(md5.FinalDigest()), "900150983cd24fb0d6963f7d28e17f72");
  // PBKDF2 (a password's key), the random source and AES-256-CBC (the saved log-in's texts and
  // envelopes), raw or deflated.
  const TavrinKey key = Crypto::GenerateTavrinKey("a password");
  EXPECT_EQ(Crypto::GenerateTavrinKey("a password").DerivedBytes, key.DerivedBytes);
  EXPECT_EQ(Crypto::RandomBytes(48).size(), 48u);
  EXPECT_EQ(Crypto::DecryptString(Crypto::EncryptString("saved log-in", key), key), "saved log-in");
  const std::vector<std::uint8_t> plain(5000, 7);
  for (bool compress : {false, true}) {
    const auto sealed = Crypto::EncryptBytes(plain, key, compress);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Crypto::DecryptBytes(*sealed, key, compress), plain);
  }
  // The key derivations of TLS, and every cipher TLS and the random generator may take.
  for (const char* name : {"TLS13-KDF", "TLS1-PRF", "HKDF", "PBKDF2"}) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EXPECT_NE(kdf, nullptr) << name;
    EVP_KDF_free(kdf);
  }
  for (const char* name : {"AES-128-CBC",           "AES-256-CBC",
                           "AES-128-GCM",           "AES-256-GCM",
                           "AES-128-CCM",           "AES-256-CCM",
                           "ARIA-128-GCM",          "ARIA-256-GCM",
                           "CAMELLIA-128-CBC",      "CAMELLIA-256-CBC",
                           "ChaCha20-Poly1305",     "DES-EDE3-CBC",
                           "AES-128-CBC-HMAC-SHA1", "AES-256-CBC-HMAC-SHA256",
                           "AES-128-CTR",           "AES-192-CTR",
                           "AES-256-CTR",           "AES-128-ECB",
                           "AES-192-ECB",           "AES-256-ECB"}) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    EVP_CIPHER_free(cipher);
  }
  ERR_clear_error();
}

// A bundle or key file loads the default provider whole first: a bundle sealed with a cipher the
// trimmed provider leaves out opens, and our own certificates go out and back in both forms.
TEST(OpenSslStart, KeyFilesAndBundlesFindEveryAlgorithm) {
  SKIP_UNLESS_TRIMMED();
  auto [key, cert] = KeyAndCertificate(WholeDefault(), "RSA", nullptr);
  ASSERT_TRUE(key && cert);
  PKCS12* sealed = PKCS12_create_ex("pass", nullptr, key, cert, nullptr, NID_aes_192_cbc, NID_aes_192_cbc, 2048, 1, 0,
                                    WholeDefault(), nullptr);
  ASSERT_NE(sealed, nullptr);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(sealed, &der);
  ASSERT_GT(length, 0);
  const std::vector<std::uint8_t> bundle(der, der + length);
  OPENSSL_free(der);
  PKCS12_free(sealed);
  const bool trimmedStill = !OSSL_PROVIDER_available(nullptr, "default");
  if (trimmedStill) {
    // Not among the trimmed provider's ciphers...
    EVP_CIPHER* absent = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    EXPECT_EQ(absent, nullptr);
    EVP_CIPHER_free(absent);
    ERR_clear_error();
  }
  // ...yet the bundle opens.
  const X509Certificate opened = X509Certificate::FromPkcs12(bundle, "pass");
  EXPECT_TRUE(opened.HasPrivateKey());
  EXPECT_EQ(X509_cmp(NativeCertificate(opened), cert), 0);
  EVP_PKEY_free(key);
  X509_free(cert);

  const X509Certificate made = Crypto::GenerateSelfSignedCertificate();
  EXPECT_EQ(X509Certificate::FromPkcs12(made.ExportPkcs12("word"), "word"), made);
  const std::string pem = made.ExportPemWithPrivateKey();
  const X509Certificate back =
      X509Certificate::FromPemWithPrivateKey(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
  EXPECT_EQ(back, made);
  EXPECT_TRUE(back.HasPrivateKey());
}

// A chain is checked with the default provider whole: its signatures may use a digest the trimmed
// provider leaves out.
TEST(OpenSslStart, AChainSignedWithAnyDigestIsChecked) {
  SKIP_UNLESS_TRIMMED();
  auto [authorityKey, authority] = KeyAndCertificate(WholeDefault(), "RSA", nullptr, "authority.example");
  ASSERT_TRUE(authorityKey && authority);
  EVP_MD* sha3 = EVP_MD_fetch(WholeDefault(), "SHA3-256", nullptr);
  ASSERT_NE(sha3, nullptr);
  auto [leafKey, leaf] =
      KeyAndCertificate(WholeDefault(), "EC", "P-256", "server.example", authorityKey, authority, sha3);
  ASSERT_TRUE(leafKey && leaf);
  // Both as a peer's certificates are: read in this process's own library context.
  const auto read = [](X509* made) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(made, &der);
    const unsigned char* p = der;
    X509* copy = length > 0 ? d2i_X509(nullptr, &p, length) : nullptr;
    OPENSSL_free(der);
    return copy;
  };
  X509* peer = read(leaf);
  X509* peerAuthority = read(authority);
  ASSERT_TRUE(peer && peerAuthority);
  X509_STORE* empty = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(context, empty, peer, nullptr), 1);
  const ChainReport report = BuildCertificateChain(context, {MakeX509Certificate(peerAuthority, nullptr)}, "");
  EXPECT_TRUE(report.valid);
  ASSERT_EQ(report.elements.size(), 2u);
  EXPECT_TRUE(report.elements[0].statuses.empty());
  X509_STORE_CTX_free(context);
  X509_STORE_free(empty);
  EVP_MD_free(sha3);
  EVP_PKEY_free(authorityKey);
  EVP_PKEY_free(leafKey);
  X509_free(authority);
  X509_free(leaf);
  X509_free(peer);
}

// A configuration file that sets something is read, and OpenSSL is left whole: a system-wide TLS
// policy holds. Run in a process of its own, started with the file named by OPENSSL_CONF.
TEST(OpenSslStart, AConfigurationThatSetsSomethingIsReadAndNothingTrimmed) {
  if (std::getenv("TAVRIN_TEST_OPENSSL_POLICY") != nullptr) {
    EXPECT_FALSE(TrimmedOpenSslProviderActive());
    const CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    int older = 0;
    for (const std::string& name : CipherNames(ctx.get())) {
      if (name.rfind("TLS_", 0) != 0) {
        ++older;
        EXPECT_EQ(name.rfind("ECDHE-", 0), 0u) << name;
        EXPECT_NE(name.find("GCM"), std::string::npos) << name;
      }
    }
    EXPECT_GT(older, 0);
    return;
  }
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("openssl-policy-" + std::to_string(::getpid()) + ".cnf");
  std::ofstream(file) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                         "system_default = system_default_sect\n[system_default_sect]\nCipherString = ECDHE+AESGCM\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "OPENSSL_CONF='" + file.string() + "' TAVRIN_TEST_OPENSSL_POLICY=1 '" + self +
                              "' --gtest_filter=OpenSslStart.AConfigurationThatSetsSomethingIsReadAndNothingTrimmed "
                              "> /dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tavrin
