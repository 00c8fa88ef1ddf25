/*
 * Derives keys from passwords, encrypts texts, bytes and records, packs data with raw deflate and
 * makes self-signed certificates, using OpenSSL and zlib. A record passes through layers:
 * EncryptObject wraps its JSON in an envelope, EncryptBytes optionally deflates that, and
 * AesEncrypt puts a random IV before the ciphertext; DecryptObject peels them off in reverse.
 * Compression precedes encryption because ciphertext hardly shrinks. The shared state belongs to
 * the OpenSSL warm-up: a thread, a pending flag and a built flag under two locks. A started
 * warm-up must be joined through WaitForOpenSslWarmUp before static objects are destroyed.
 */
#include "Common/crypto/Crypto.h"
#include "Common/Json/Utf8.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Common/Json/JsonUtils.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/X509CertificateNative.h"

namespace tavrin {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so an absent or shorter key
// has to be stopped before the cipher is initialised.
void RequireKey(const TavrinKey& key) {
  if (!key.DerivedBytes || key.DerivedBytes->size() != TavrinKey::kSize) {
    throw std::invalid_argument("The key must hold 32 bytes.");
  }
}

// IV followed by the ciphertext. Throws std::runtime_error when OpenSSL fails.
std::vector<std::uint8_t> AesEncrypt(std::span<const std::uint8_t> plain, const TavrinKey& key) {
  SettleOpenSslTrim();
  RequireKey(key);
  // The IV opens the output buffer. The cipher context takes its own copy during initialisation,
  // so the resize below may move the buffer without harm.
  std::vector<std::uint8_t> out = Crypto::GenerateIV();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.DerivedBytes->data(), out.data()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("Cannot initialise the cipher.");
  }
  const std::size_t head = out.size();
  // Padding adds 1 to 16 bytes, so one extra block is enough room. For 20 plain bytes the buffer
  // is 16 + 20 + 16 = 52 bytes, the ciphertext takes 32, and the last resize leaves 48.
  out.resize(head + plain.size() + 16);
  int len1 = 0;
  int len2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data() + head, &len1, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + head + len1, &len2) != 1) {
    ERR_clear_error();
    throw std::runtime_error("Encryption failed.");
  }
  out.resize(head + static_cast<std::size_t>(len1 + len2));
  return out;
}

// Decrypts the ciphertext after the IV; nothing when padding or length is wrong.
std::optional<std::vector<std::uint8_t>> AesDecrypt(std::span<const std::uint8_t> data, const TavrinKey& key) {
  SettleOpenSslTrim();
  // A bad key is answered with nothing here, where AesEncrypt throws. Data of exactly 16 bytes
  // passes this test but fails at the final step, since padded ciphertext has at least one block.
  if (!key.DerivedBytes || key.DerivedBytes->size() != TavrinKey::kSize || data.size() < Crypto::kIVSize) {
    return std::nullopt;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.DerivedBytes->data(), data.data()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const auto cipher = data.subspan(Crypto::kIVSize);
  std::vector<std::uint8_t> out(cipher.size() + 16);
  int len1 = 0;
  int len2 = 0;
  // The update holds back the last block until the final call has checked its padding. For the 32
  // ciphertext bytes of a 20-byte text, len1 is 16 and len2 is 4.
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len1, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> Crypto::RandomBytes(std::size_t count) {
  SettleOpenSslTrim();
  std::vector<std::uint8_t> out(count);
  // A count of zero skips OpenSSL and gives an empty vector.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    ERR_clear_error();
    throw std::runtime_error("The secure random source failed.");
  }
  return out;
}

std::vector<std::uint8_t> Crypto::GenerateIV() { return RandomBytes(kIVSize); }

namespace {
std::mutex g_warmUpLock;
std::thread g_warmUp;  // guarded by g_warmUpLock; joined by WaitForOpenSslWarmUp
// Set once a warm-up thread has started and cleared after its join, so that without a warm-up the
// readers return without taking a lock.
std::atomic<bool> g_warmUpPending{false};
// Held while the tables are built, by the warm-up thread or by the first reader that finds it not
// yet begun: the other then waits for them, or finds them built.
std::mutex g_buildLock;
bool g_built = false;  // guarded by g_buildLock

// What the saved log-in's reading asks of OpenSSL first: an HMAC-SHA256 (the name keys' check)
// and an AES-256-CBC decryption, each through the same calls as there.
void WarmUpOpenSsl() {
  const std::vector<std::uint8_t> key(TavrinKey::kSize, 0);
  unsigned char mac[32];
  unsigned int length = 0;
  (void)HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), mac, 0, mac, &length);
  TavrinKey aesKey;
  const std::vector<std::uint8_t> block(Crypto::kIVSize + 16, 0);
  (void)AesDecrypt(block, aesKey);  // the padding of zeros does not read: only the tables were wanted
  ERR_clear_error();
}

void BuildTablesOnce() {
  // A trim left to the warm-up comes before any table is built.
  SettleOpenSslTrim();
  std::lock_guard guard(g_buildLock);
  if (g_built) return;
  WarmUpOpenSsl();
  g_built = true;
}

// Then the TLS client context every link of the process is made from, which the log-in's link
// takes made: a process's first context also fetches the ciphers, digests, groups and signature
// schemes the TLS library offers (about 0.7 ms in all).
void WarmUp() {
  BuildTablesOnce();
  PrepareTlsClientContext();
}
}  // namespace

// Does nothing while an earlier thread is still unjoined. After a join a new call starts another
// thread, which finds the tables built and only prepares the TLS context again.
void StartOpenSslWarmUp() {
  std::lock_guard guard(g_warmUpLock);
  if (g_warmUp.joinable()) return;
  // The thread takes no signal: a signal meant for the program's own handling (a Ctrl-C) must
  // not end the process through it, whenever it is started.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A new thread inherits its creator's signal mask, so everything is blocked just around the
  // creation. The caller's mask is put back afterwards whether or not the thread could be started.
  try {
    g_warmUp = std::thread(WarmUp);
    g_warmUpPending.store(true, std::memory_order_release);
  } catch (const std::system_error&) {
    // No thread: the first use builds the tables, as without a warm-up.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Covers only the tables: with a warm-up pending, the caller builds them itself or waits on
// g_buildLock until they are built. It does not wait for the TLS context, which only the join in
// WaitForOpenSslWarmUp does.
void EnsureOpenSslTablesBuilt() {
  SettleOpenSslTrim();
  if (!g_warmUpPending.load(std::memory_order_acquire)) return;
  BuildTablesOnce();
}

void WaitForOpenSslWarmUp() {
  if (!g_warmUpPending.load(std::memory_order_acquire)) return;
  std::lock_guard guard(g_warmUpLock);
  // Asked again under the lock, because another waiter may have joined the thread since the flag
  // was read; joining twice would throw.
  if (g_warmUp.joinable()) g_warmUp.join();
  g_warmUpPending.store(false, std::memory_order_release);
}

std::vector<std::uint8_t> Crypto::HmacSha256(std::span<const std::uint8_t> key, std::string_view data) {
  SettleOpenSslTrim();
  std::vector<std::uint8_t> mac(32);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &length) == nullptr ||
      length != mac.size()) {
    ERR_clear_error();
    throw std::runtime_error("HMAC-SHA256 failed.");
  }
  return mac;
}

TavrinKey Crypto::GenerateTavrinKey(std::string_view password) {
  SettleOpenSslTrim();
  // A new key must already hold its 32-byte buffer, since the derivation writes straight through
  // DerivedBytes.
  TavrinKey key;
  // Salt, iteration count, digest and length all shape the key. Changing any of them makes data
  // encrypted under password-derived keys unreadable.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(kKeyDerivationSalt.data()),
                        static_cast<int>(kKeyDerivationSalt.size()), kKeyDerivationIterations, EVP_sha256(),
                        static_cast<int>(TavrinKey::kSize), key.DerivedBytes->data()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("Key derivation failed.");
  }
  return key;
}

// The fresh IV makes equal texts encrypt differently each time. A 5-byte text gives 16 + 16 = 32
// bytes, which is 44 Base64 characters.
std::string Crypto::EncryptString(std::string_view text, const TavrinKey& key) {
  return Base64::Encode(AesEncrypt(AsBytes(text), key));
}

std::optional<std::string> Crypto::DecryptString(std::string_view encrypted, const std::optional<TavrinKey>& key) {
  // Without a key the text is not looked at, so even one that is too short gives nothing instead
  // of throwing.
  if (!key) return std::nullopt;
  return DecryptString(encrypted, *key);
}

std::optional<std::string> Crypto::DecryptString(std::string_view encrypted, const TavrinKey& key) {
  auto data = Base64::Decode(encrypted);
  if (!data) return std::nullopt;
  // Tested before AesDecrypt, which would answer nothing for short data and so turn this case into
  // an empty text.
  if (data->size() < kIVSize)
    throw std::invalid_argument("The encrypted text is shorter than its initialisation vector.");
  auto plain = AesDecrypt(*data, key);
  // An encrypted empty text gives the same answer, so callers cannot tell it from a failed
  // decryption.
  if (!plain) return std::string();
  return ToValidUtf8(*plain);
}

std::optional<std::vector<std::uint8_t>> Crypto::EncryptBytes(std::span<const std::uint8_t> plain, const TavrinKey& key,
                                                              bool compress) {
  // The catch turns a bad key, which EncryptString lets through as an exception, into an empty
  // answer.
  try {
    if (compress) {
      const auto packed = CompressByteArray(plain, CompressionLevel::Fastest);
      return AesEncrypt(packed, key);
    }
    return AesEncrypt(plain, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> Crypto::DecryptBytes(std::span<const std::uint8_t> data, const TavrinKey& key,
                                                              bool compressed, std::size_t maxDecompressed) {
  if (data.size() < kIVSize) return std::nullopt;
  auto plain = AesDecrypt(data, key);
  if (!plain) return std::nullopt;
  // The size limit applies to inflating only. If the writer did compress and the flag says
  // otherwise, the deflate stream itself is returned, without an error.
  if (!compressed) return plain;
  try {
    return Decompress(*plain, maxDecompressed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Crypto::RegisterEnvelopeTypes() {
  static std::once_flag once;
  // Runs once even when several threads arrive together; if a registration throws, the next call
  // tries again.
  std::call_once(once, [] {
    json::TypeRegistry::Register<TavrinKey>();
    json::TypeRegistry::Register<CertificateReference>("TavrinSCM.Common.CertificateReference", "Common");
  });
}

std::optional<Bytes> Crypto::EncryptObject(const json::Record& record, const TavrinKey& key, bool compress) {
  try {
    RegisterEnvelopeTypes();
    EncryptionObject envelope;
    // The lookup goes by run-time type, so a record passed as its base class still gets its own
    // name. Registration has to come first for the names to be found.
    if (auto name = json::TypeRegistry::EnvelopeName(typeid(record))) {
      envelope.ObjectType = std::move(*name);
    } else if (const json::TypeInfo* info = json::FindRuntimeType(typeid(record))) {
      envelope.ObjectType = "TavrinSCM." + info->Name + ", TavrinSCM";  // written, but never resolves
    } else {
      return std::nullopt;
    }
    // The record's JSON becomes a text member of the envelope, so it is serialised twice and has
    // to be parsed twice on reading.
    envelope.ObjectJson = Utils::SerializeObjectToJsonString(record, true);
    const std::string text = Utils::SerializeObjectToJsonString(envelope, true);
    return EncryptBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key, compress);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::unique_ptr<json::Record> Crypto::DecryptObject(const std::optional<Bytes>& data,
                                                    const std::optional<TavrinKey>& key, bool compressed,
                                                    std::size_t maxDecompressed) {
  if (!data || data->size() < kIVSize || !key) return nullptr;
  try {
    RegisterEnvelopeTypes();
    const auto plain = DecryptBytes(*data, *key, compressed, maxDecompressed);
    if (!plain) return nullptr;
    const std::string text = ToValidUtf8(*plain);
    const auto envelope = Utils::DeserializeFromJsonString<EncryptionObject>(text);
    // Must precede the two dereferences below, because either member may be absent from the JSON.
    if (!envelope || !IsValid(*envelope)) return nullptr;
    // The name inside the decrypted envelope decides which record type is built; one that does not
    // resolve ends here, before its JSON is read.
    const json::TypeInfo* type = json::TypeRegistry::Resolve(*envelope->ObjectType);
    if (type == nullptr) return nullptr;
    return Utils::DeserializeFromJsonString(*type, *envelope->ObjectJson);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::vector<std::uint8_t> Crypto::CompressByteArray(std::span<const std::uint8_t> bytes, CompressionLevel level) {
  int zlevel = Z_DEFAULT_COMPRESSION;
  switch (level) {
    case CompressionLevel::Optimal:
      zlevel = Z_DEFAULT_COMPRESSION;
      break;
    case CompressionLevel::Fastest:
      zlevel = Z_BEST_SPEED;
      break;
    case CompressionLevel::NoCompression:
      zlevel = Z_NO_COMPRESSION;
      break;
    case CompressionLevel::SmallestSize:
      zlevel = Z_BEST_COMPRESSION;
      break;
  }
  z_stream zs{};
  // Negative window bits ask zlib for a raw stream without header or checksum, with a 32 KiB
  // window. Decompress passes the same -15 and has to change with it.
  if (deflateInit2(&zs, zlevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("Cannot initialise deflate.");
  }
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can complete the stream and no loop is needed.
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  // Ended before the result is judged, so that zlib's state is freed on the failing path too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("Deflate failed.");
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> Crypto::Decompress(std::span<const std::uint8_t> bytes, std::size_t maxOutput) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("Cannot initialise inflate.");
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // Only the stream's own end mark stops the loop normally. When the input runs out first, inflate
  // can make no progress and returns Z_BUF_ERROR, so truncated or empty input throws instead of
  // looping. Bytes after the end mark are ignored.
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error(rc == Z_BUF_ERROR ? "The deflate stream is truncated."
                                                 : "The data is not a deflate stream.");
    }
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // The output never exceeds maxOutput, so the subtraction cannot wrap. With a limit of 20000, a
    // full first chunk of 16384 leaves 3616: a second chunk of 3616 is accepted, one of 3617
    // throws before it is appended.
    if (produced > maxOutput - out.size()) {
      inflateEnd(&zs);
      throw std::runtime_error("The deflate stream inflates to more than " + std::to_string(maxOutput) + " bytes.");
    }
    out.insert(out.end(), chunk, chunk + produced);
  }
  inflateEnd(&zs);
  return out;
}

std::string Crypto::ToValidUtf8(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < b.size()) {
    char32_t cp;
    const int len = DecodeUtf8(b.data() + i, b.data() + b.size(), cp);
    // A length of 0 marks a byte that starts no valid sequence. One byte is skipped and one
    // replacement written, so two such bytes in a row give two replacement characters.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(&b[i]), static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};

// X509_add_ext stores a copy, so the extension made here is freed on both paths; freeing a null
// one is harmless.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    throw std::runtime_error("Cannot add a certificate extension: " + TakeOpenSslError());
  }
  X509_EXTENSION_free(ext);
}

// Calendar addition of whole years in UTC; 29 February becomes 28 February when needed.
std::time_t AddYearsUtc(std::time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  // Months count from 0, so 1 is February. One year from 29 February 2024 gives 2025, not a leap
  // year, hence the 28th; left at 29, timegm would roll over to 1 March.
  if (tm.tm_mon == 1 && tm.tm_mday == 29) {
    const int y = tm.tm_year + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (!leap) tm.tm_mday = 28;
  }
  return timegm(&tm);
}

}  // namespace

// The smart pointers hold key and certificate until the end, so a throw at any step on the way
// frees both.
X509Certificate Crypto::GenerateSelfSignedCertificate() {
  EnsureEveryOpenSslAlgorithm();
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("Cannot create an RSA key: " + TakeOpenSslError());
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) throw std::runtime_error("Cannot create a certificate.");
  X509_set_version(cert.get(), 2);  // v3

  // A positive random serial number of 16 bytes.
  auto serialBytes = RandomBytes(16);
  // Clearing the top bit keeps the encoded integer positive, and setting the lowest bit keeps the
  // first byte from being zero, so the length stays at 16 bytes: 0x80 becomes 0x01, 0xFF becomes
  // 0x7F.
  serialBytes[0] &= 0x7F;
  serialBytes[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  // This points into the certificate, so the entry added below changes the subject in place. Using
  // the same name as issuer makes the certificate its own issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SelfSigned"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  const std::time_t now = std::time(nullptr);
  // Starting a day back lets a peer whose clock runs somewhat behind accept the certificate at
  // once. The end is counted from now, not from this start.
  std::time_t notBefore = now - 24 * 3600;
  std::time_t notAfter = AddYearsUtc(now, 1);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &notBefore) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &notAfter)) {
    throw std::runtime_error("Cannot set the validity: " + TakeOpenSslError());
  }
  // The key must be in place before the extensions, because the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert.get(), &ctx, NID_key_usage, "digitalSignature,keyEncipherment");
  AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:SelfSigned");
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");

  // Signing comes last: the signature covers the names, dates, key and extensions, and a later
  // change to any of them would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("Cannot sign the certificate: " + TakeOpenSslError());
  }
  return MakeX509Certificate(cert.release(), key.release());
}

}  // namespace tavrin
