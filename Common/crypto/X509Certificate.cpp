#include "Common/crypto/X509Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Common/crypto/X509CertificateNative.h"

// Part of OpenSSL's archives (not of its shared libraries' interface): each loads all the error
// texts of its library, and does nothing for texts already loaded.
extern "C" int ossl_err_load_crypto_strings(void) __attribute__((weak));
extern "C" int ossl_err_load_SSL_strings(void) __attribute__((weak));

namespace tavrin {

X509Certificate::Impl::~Impl() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

X509Certificate MakeX509Certificate(X509* cert, EVP_PKEY* key) {
  return X509Certificate(std::make_shared<const X509Certificate::Impl>(cert, key));
}

namespace {
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

void UnloadProviders() {
  if (g_legacyProvider != nullptr) OSSL_PROVIDER_unload(g_legacyProvider);
  if (g_defaultProvider != nullptr) OSSL_PROVIDER_unload(g_defaultProvider);
  g_legacyProvider = g_defaultProvider = nullptr;
}
}  // namespace

void EnsureOpenSslProviders() {
  SettleOpenSslTrim();
  if (!TrimmedOpenSslProviderActive()) EnsureEveryOpenSslAlgorithm();
}

void EnsureEveryOpenSslAlgorithm() {
  SettleOpenSslTrim();
  static std::once_flag once;
  std::call_once(once, [] {
    // Loaded explicitly, so that a provider loaded later (the legacy one) never stops the
    // automatic load of the default one.
    g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    // Registered after OpenSSL's own exit handler, so it runs before OpenSSL cleans up.
    std::atexit(UnloadProviders);
  });
}

void EnsureLegacyOpenSslProvider() {
  EnsureEveryOpenSslAlgorithm();
  static std::once_flag once;
  std::call_once(once, [] {
    // A module of its own, loaded only when an older PKCS#12 file is opened: most runs never need it.
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (g_legacyProvider == nullptr) ERR_clear_error();
  });
}

namespace {
// Set once, before any thread starts, by a program that tells OpenSSL not to load its texts.
std::atomic<bool> g_errorTextsDeferred{false};
}  // namespace

void DeferOpenSslErrorTexts() {
  // OpenSSL's own loaders of the whole tables come with the archives linked in; the shared
  // libraries do not export them. Without them the texts load as OpenSSL loads them by default
  // (at the first use of its error queue), since the older per-library calls leave some out.
  if (ossl_err_load_crypto_strings == nullptr || ossl_err_load_SSL_strings == nullptr) return;
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) != 1) return;
  g_errorTextsDeferred.store(true, std::memory_order_release);
}

void KeepOpenSslTlsTextsDeferred() {
  // The TLS library loads its texts as its first context is made, unless told otherwise first.
  if (g_errorTextsDeferred.load(std::memory_order_acquire)) OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS, nullptr);
}

void LoadOpenSslErrorTexts() {
  // Loaded when an error is first told, not at start: a command that meets no error never pays
  // for the tables.
  if (g_errorTextsDeferred.load(std::memory_order_acquire)) {
    static std::once_flag once;
    std::call_once(once, [] {
      ossl_err_load_crypto_strings();
      ossl_err_load_SSL_strings();
    });
    return;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

std::string TakeOpenSslError() {
  LoadOpenSslErrorTexts();
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The password callback of every PEM read: a block marked encrypted is refused, never prompted
// for on the terminal (OpenSSL's own callback would wait there for someone to type).
int RefusePassword(char*, int, int, void*) { return 0; }

std::string HexUpper(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Distinguished names read most specific first, separated by a comma and a blank ("CN=host, O=Org").
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const unsigned long flags =
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  X509_NAME_print_ex(bio.get(), name, 0, flags);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string ObjectText(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

const X509Certificate::Impl& Need(const std::shared_ptr<const X509Certificate::Impl>& impl) {
  if (!impl) throw std::logic_error("no certificate");
  return *impl;
}

// ---- PKCS#12 work bound ----------------------------------------------------------------------

// The iterations an encryption algorithm's parameters ask for (scrypt: its cost parameter); 0 when
// the parameters are not of a kind read here (OpenSSL then refuses them itself).
std::int64_t AlgorithmIterations(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr || algorithm->parameter == nullptr) return 0;
  std::int64_t iterations = 0;
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid == NID_pbes2) {
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (pbe2 == nullptr) return 0;
    const int kdf = pbe2->keyfunc ? OBJ_obj2nid(pbe2->keyfunc->algorithm) : NID_undef;
    if (kdf == NID_id_pbkdf2 && pbe2->keyfunc->parameter) {
      auto* params =
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
      if (params && params->iter && ASN1_INTEGER_get_int64(&iterations, params->iter) != 1) iterations = INT64_MAX;
      PBKDF2PARAM_free(params);
    } else if (kdf == NID_id_scrypt && pbe2->keyfunc->parameter) {
      auto* params = static_cast<SCRYPT_PARAMS*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
      if (params && params->costParameter && ASN1_INTEGER_get_int64(&iterations, params->costParameter) != 1) {
        iterations = INT64_MAX;
      }
      SCRYPT_PARAMS_free(params);
    }
    PBE2PARAM_free(pbe2);
  } else {
    auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    if (pbe && pbe->iter && ASN1_INTEGER_get_int64(&iterations, pbe->iter) != 1) iterations = INT64_MAX;
    PBEPARAM_free(pbe);
  }
  ERR_clear_error();
  return iterations;
}

struct SafeBagsDeleter {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
using SafeBagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagsDeleter>;

std::int64_t MostBagIterations(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
  std::int64_t most = 0;
  if (bags == nullptr || depth > 8) return most;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    const int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_pkcs8ShroudedKeyBag) {
      const X509_ALGOR* algorithm = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
      most = std::max(most, AlgorithmIterations(algorithm));
    } else if (nid == NID_safeContentsBag) {
      most = std::max(most, MostBagIterations(PKCS12_SAFEBAG_get0_safes(bag), depth + 1));
    }
  }
  return most;
}

// The most iterations any key derivation of the bundle asks for: its MAC, its encrypted parts and
// its encrypted keys. An encrypted part is opened to see the keys inside only after its own count
// passed the bound.
std::int64_t MostPkcs12Iterations(const PKCS12* p12, const std::string& password) {
  const ASN1_INTEGER* macIterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
  std::int64_t most = 0;
  if (macIterations != nullptr && ASN1_INTEGER_get_int64(&most, macIterations) != 1) return INT64_MAX;
  if (most > X509Certificate::kMaxPkcs12Iterations) return most;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes != nullptr && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    const int nid = OBJ_obj2nid(safe->type);
    if (nid == NID_pkcs7_data) {
      SafeBagsPtr bags(PKCS12_unpack_p7data(safe));
      most = std::max(most, MostBagIterations(bags.get(), 0));
    } else if (nid == NID_pkcs7_encrypted && safe->d.encrypted && safe->d.encrypted->enc_data) {
      const std::int64_t own = AlgorithmIterations(safe->d.encrypted->enc_data->algorithm);
      most = std::max(most, own);
      if (own > X509Certificate::kMaxPkcs12Iterations) break;
      SafeBagsPtr bags(PKCS12_unpack_p7encdata(safe, password.c_str(), -1));
      if (!bags && password.empty()) bags.reset(PKCS12_unpack_p7encdata(safe, nullptr, 0));
      most = std::max(most, MostBagIterations(bags.get(), 0));
    }
    if (most > X509Certificate::kMaxPkcs12Iterations) break;
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_clear_error();
  return most;
}

}  // namespace

std::vector<std::uint8_t> X509Certificate::ReadCertificateFile(const std::string& path) {
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw std::runtime_error("Could not read file '" + path + "'. " + std::strerror(errno));
  // Read up to one byte past the bound: a file that grows meanwhile is still caught.
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[16384];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > kMaxCertificateFileBytes) {
      throw std::runtime_error("The file '" + path + "' is larger than " + std::to_string(kMaxCertificateFileBytes) +
                               " bytes; it is not a certificate.");
    }
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) throw std::runtime_error("Could not read file '" + path + "'.");
  return bytes;
}

X509Certificate X509Certificate::FromEncoded(std::span<const std::uint8_t> bytes) {
  EnsureOpenSslProviders();
  ERR_clear_error();
  const unsigned char* p = bytes.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    cert = PEM_read_bio_X509(bio.get(), nullptr, RefusePassword, nullptr);
  }
  if (cert == nullptr) {
    ERR_clear_error();
    throw std::runtime_error("Cannot find the requested object.");
  }
  return MakeX509Certificate(cert, nullptr);
}

namespace {

// Reads the header of the DER element at p, which must be of the tag and class given, of definite
// length, constructed or not as asked, and end by end: p is then at its content, of the length
// answered. False otherwise (p is then of no use).
bool EnterElement(const unsigned char*& p, const unsigned char* end, int wantedTag, int wantedClass, bool constructed,
                  long& length) {
  if (p >= end) return false;
  int tag = 0;
  int cls = 0;
  const int info = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - p));
  return info == (constructed ? V_ASN1_CONSTRUCTED : 0) && tag == wantedTag && cls == wantedClass && length >= 0 &&
         length <= end - p;
}

bool SkipElement(const unsigned char*& p, const unsigned char* end, int wantedTag, bool constructed) {
  long length = 0;
  if (!EnterElement(p, end, wantedTag, V_ASN1_UNIVERSAL, constructed, length)) return false;
  p += length;
  return true;
}

// One date of the validity, which must fill [p, end) exactly when last.
std::optional<std::chrono::system_clock::time_point> ReadDate(const unsigned char*& p, const unsigned char* end) {
  ASN1_TIME* time = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(end - p));
  std::tm tm{};
  const bool read = time != nullptr && ASN1_TIME_to_tm(time, &tm) == 1;
  ASN1_TIME_free(time);
  if (!read) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The object identifiers the enhanced-key-usage extension of the extensions [p, end) lists (the
// content of tbsCertificate's [3]); nothing when it is absent or there twice (as OpenSSL's lookup
// of an extension answers), or when the extensions do not read as DER.
std::optional<std::vector<std::string>> ReadEnhancedKeyUsage(const unsigned char* p, const unsigned char* const end) {
  // Extensions ::= SEQUENCE OF Extension; Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
  // critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }; ExtKeyUsageSyntax ::= SEQUENCE OF
  // KeyPurposeId (an OBJECT IDENTIFIER each).
  static constexpr unsigned char kExtendedKeyUsage[] = {0x55, 0x1D, 0x25};  // 2.5.29.37
  long length = 0;
  if (!EnterElement(p, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, length) || p + length != end) return std::nullopt;
  std::optional<std::vector<std::string>> found;
  bool seen = false;
  while (p < end) {
    if (!EnterElement(p, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, length)) return std::nullopt;
    const unsigned char* const extensionEnd = p + length;
    if (!EnterElement(p, extensionEnd, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false, length)) return std::nullopt;
    const bool usage = std::equal(p, p + length, std::begin(kExtendedKeyUsage), std::end(kExtendedKeyUsage));
    p += length;
    if (const unsigned char* critical = p; SkipElement(critical, extensionEnd, V_ASN1_BOOLEAN, false)) p = critical;
    if (!EnterElement(p, extensionEnd, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false, length) ||
        p + length != extensionEnd)
      return std::nullopt;
    if (usage) {
      if (seen) return std::nullopt;
      seen = true;
      const unsigned char* q = p;
      long listLength = 0;
      if (!EnterElement(q, extensionEnd, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, listLength) ||
          q + listLength != extensionEnd)
        return std::nullopt;
      std::vector<std::string> oids;
      while (q < extensionEnd) {
        ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(extensionEnd - q));
        if (object == nullptr) return std::nullopt;
        oids.push_back(ObjectText(object));
        ASN1_OBJECT_free(object);
      }
      found = std::move(oids);
    }
    p = extensionEnd;
  }
  return found;
}

}  // namespace

std::optional<X509Certificate::Outline> X509Certificate::OutlineFromPem(std::span<const std::uint8_t> bytes) {
  EnsureOpenSslProviders();
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  unsigned char* der = nullptr;
  long derLength = 0;
  char* name = nullptr;
  // The block PEM_read_bio_X509 would read: the first certificate.
  if (!bio || PEM_bytes_read_bio(&der, &derLength, &name, PEM_STRING_X509, bio.get(), RefusePassword, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  OPENSSL_free(name);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* d) { OPENSSL_free(d); });
  return OutlineFromDer(std::span<const std::uint8_t>(der, static_cast<std::size_t>(derLength)));
}

std::optional<X509Certificate::Outline> X509Certificate::OutlineFromDer(std::span<const std::uint8_t> der) {
  EnsureOpenSslProviders();
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  // signature, issuer, validity SEQUENCE { notBefore, notAfter }, subject, subjectPublicKeyInfo,
  // [1] issuerUniqueID OPTIONAL, [2] subjectUniqueID OPTIONAL, [3] extensions OPTIONAL }, ... }
  const unsigned char* p = der.data();
  const unsigned char* const end = der.data() + der.size();
  long length = 0;
  if (!EnterElement(p, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, length) || p + length != end) return std::nullopt;
  if (!EnterElement(p, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, length)) return std::nullopt;
  const unsigned char* const tbsEnd = p + length;
  if (const unsigned char* version = p; EnterElement(version, tbsEnd, 0, V_ASN1_CONTEXT_SPECIFIC, true, length))
    p = version + length;
  if (!SkipElement(p, tbsEnd, V_ASN1_INTEGER, false) || !SkipElement(p, tbsEnd, V_ASN1_SEQUENCE, true) ||
      !SkipElement(p, tbsEnd, V_ASN1_SEQUENCE, true) ||
      !EnterElement(p, tbsEnd, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, length))
    return std::nullopt;
  const unsigned char* const validityEnd = p + length;
  const auto notBefore = ReadDate(p, validityEnd);
  const auto notAfter = notBefore ? ReadDate(p, validityEnd) : std::nullopt;
  ERR_clear_error();
  if (!notAfter || p != validityEnd) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Outline outline{HexUpper(md, n), *notBefore, *notAfter, std::nullopt};
  // The extensions, past the subject, its key and the unique identifiers of the older versions.
  if (SkipElement(p, tbsEnd, V_ASN1_SEQUENCE, true) && SkipElement(p, tbsEnd, V_ASN1_SEQUENCE, true)) {
    for (int tag = 1; tag <= 2; ++tag)
      if (const unsigned char* unique = p; EnterElement(unique, tbsEnd, tag, V_ASN1_CONTEXT_SPECIFIC, false, length))
        p = unique + length;
    if (EnterElement(p, tbsEnd, 3, V_ASN1_CONTEXT_SPECIFIC, true, length) && p + length == tbsEnd)
      outline.EnhancedKeyUsageOids = ReadEnhancedKeyUsage(p, tbsEnd);
  }
  ERR_clear_error();
  return outline;
}

X509Certificate X509Certificate::FromPkcs12(std::span<const std::uint8_t> bytes, std::string_view password) {
  EnsureLegacyOpenSslProvider();
  ERR_clear_error();
  const unsigned char* p = bytes.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  if (p12 == nullptr) {
    ERR_clear_error();
    throw std::runtime_error(kNotAPkcs12Bundle);
  }
  const std::string pass(password);
  // Every key derivation runs as many rounds as the file says: bound them before any runs.
  if (const std::int64_t iterations = MostPkcs12Iterations(p12, pass); iterations > kMaxPkcs12Iterations) {
    PKCS12_free(p12);
    throw std::runtime_error("The certificate bundle asks for " + std::to_string(iterations) +
                             " key derivation iterations; at most " + std::to_string(kMaxPkcs12Iterations) +
                             " are accepted.");
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  // An empty password also opens bundles made without any password (OpenSSL tries both).
  const int ok = PKCS12_parse(p12, pass.c_str(), &key, &cert, &ca);
  PKCS12_free(p12);
  sk_X509_pop_free(ca, X509_free);
  if (ok != 1 || cert == nullptr) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == PKCS12_R_MAC_VERIFY_FAILURE) {
      ERR_clear_error();
      EVP_PKEY_free(key);
      X509_free(cert);
      throw std::runtime_error(kWrongPkcs12Password);
    }
    const std::string detail = TakeOpenSslError();
    EVP_PKEY_free(key);
    X509_free(cert);
    throw std::runtime_error(detail.empty() ? std::string("Cannot find the requested object.")
                                            : "Cannot read the certificate bundle: " + detail);
  }
  return MakeX509Certificate(cert, key);
}

bool X509Certificate::HasPrivateKey() const { return impl_ && impl_->key != nullptr; }

std::vector<std::uint8_t> X509Certificate::GetRawData() const {
  const auto& impl = Need(impl_);
  unsigned char* der = nullptr;
  const int len = i2d_X509(impl.cert, &der);
  if (len <= 0) throw std::runtime_error("Cannot encode the certificate.");
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string X509Certificate::GetPem() const {
  const auto& impl = Need(impl_);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), impl.cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string X509Certificate::Subject() const { return NameText(X509_get_subject_name(Need(impl_).cert)); }
std::string X509Certificate::Issuer() const { return NameText(X509_get_issuer_name(Need(impl_).cert)); }

std::string X509Certificate::SerialNumberHex() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(Need(impl_).cert);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex ? hex : "");
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::chrono::system_clock::time_point X509Certificate::NotBefore() const {
  return ToTimePoint(X509_get0_notBefore(Need(impl_).cert));
}
std::chrono::system_clock::time_point X509Certificate::NotAfter() const {
  return ToTimePoint(X509_get0_notAfter(Need(impl_).cert));
}

std::string X509Certificate::PublicKeyAlgorithm() const {
  EVP_PKEY* pub = X509_get0_pubkey(Need(impl_).cert);
  if (pub == nullptr) return {};
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "EC";
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      return OBJ_nid2sn(EVP_PKEY_get_base_id(pub));
  }
}

int X509Certificate::PublicKeyBits() const {
  EVP_PKEY* pub = X509_get0_pubkey(Need(impl_).cert);
  return pub ? EVP_PKEY_get_bits(pub) : 0;
}

std::string X509Certificate::Sha1Thumbprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(Need(impl_).cert, EVP_sha1(), md, &n);
  return HexUpper(md, n);
}

std::string X509Certificate::Sha256Thumbprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(Need(impl_).cert, EVP_sha256(), md, &n);
  return HexUpper(md, n);
}

std::vector<X509ExtensionInfo> X509Certificate::Extensions() const {
  const X509* cert = Need(impl_).cert;
  std::vector<X509ExtensionInfo> out;
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    X509ExtensionInfo info;
    info.Oid = ObjectText(X509_EXTENSION_get_object(ext));
    info.FriendlyName = OidFriendlyName(info.Oid);
    info.Critical = X509_EXTENSION_get_critical(ext) != 0;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::vector<std::string>> X509Certificate::EnhancedKeyUsageOids() const {
  const X509* cert = Need(impl_).cert;
  int crit = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(ObjectText(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

std::optional<std::uint32_t> X509Certificate::KeyUsageFlags() const {
  const X509* cert = Need(impl_).cert;
  int crit = 0;
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &crit, nullptr));
  if (bits == nullptr) return std::nullopt;
  // Bit n of the DER bit string (n = 0 is digitalSignature) maps onto the flag values.
  static const std::uint32_t kFlagOfBit[] = {static_cast<std::uint32_t>(X509KeyUsage::DigitalSignature),
                                             static_cast<std::uint32_t>(X509KeyUsage::NonRepudiation),
                                             static_cast<std::uint32_t>(X509KeyUsage::KeyEncipherment),
                                             static_cast<std::uint32_t>(X509KeyUsage::DataEncipherment),
                                             static_cast<std::uint32_t>(X509KeyUsage::KeyAgreement),
                                             static_cast<std::uint32_t>(X509KeyUsage::KeyCertSign),
                                             static_cast<std::uint32_t>(X509KeyUsage::CrlSign),
                                             static_cast<std::uint32_t>(X509KeyUsage::EncipherOnly),
                                             static_cast<std::uint32_t>(X509KeyUsage::DecipherOnly)};
  std::uint32_t flags = 0;
  for (int bit = 0; bit < 9; ++bit) {
    if (ASN1_BIT_STRING_get_bit(bits, bit)) flags |= kFlagOfBit[bit];
  }
  ASN1_BIT_STRING_free(bits);
  return flags;
}

std::vector<std::string> X509Certificate::DnsNames() const {
  const X509* cert = Need(impl_).cert;
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<std::uint8_t> X509Certificate::ExportPkcs12(std::string_view password) const {
  const auto& impl = Need(impl_);
  EnsureEveryOpenSslAlgorithm();
  const std::string pass(password);
  // Default algorithms of OpenSSL 3: AES-256-CBC with PBKDF2 and a SHA-256 MAC.
  PKCS12* p12 = PKCS12_create(pass.c_str(), nullptr, impl.key, impl.cert, nullptr, 0, 0, 0, 0, 0);
  if (p12 == nullptr) throw std::runtime_error("Cannot export the certificate: " + TakeOpenSslError());
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (len <= 0) throw std::runtime_error("Cannot export the certificate: " + TakeOpenSslError());
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string X509Certificate::ExportPemWithPrivateKey() const {
  const auto& impl = Need(impl_);
  if (impl.key == nullptr) throw std::runtime_error("The certificate has no private key to export.");
  EnsureEveryOpenSslAlgorithm();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), impl.cert) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), impl.key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("Cannot export the certificate: " + TakeOpenSslError());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return pem;
}

namespace {

// The key our own certificates are saved with (an unencrypted PKCS#8 RSA key), read by the one
// decoder that reads it: asking every decoder in turn costs more than the rest of the file. Null,
// with the BIO where it was, for any other key, which the general reader then reads.
EVP_PKEY* ReadRsaPrivateKeyInfo(BIO* bio) {
  char* rest = nullptr;
  const long length = BIO_get_mem_data(bio, &rest);
  if (length <= 0 || rest == nullptr) return nullptr;
  const std::string_view text(rest, static_cast<std::size_t>(length));
  if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) return nullptr;
  BioPtr copy(BIO_new_mem_buf(rest, static_cast<int>(length)));
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder = copy ? OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "PrivateKeyInfo", "RSA",
                                                                   OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr)
                                   : nullptr;
  if (decoder == nullptr || OSSL_DECODER_CTX_get_num_decoders(decoder) == 0 ||
      OSSL_DECODER_from_bio(decoder, copy.get()) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_DECODER_CTX_free(decoder);
  ERR_clear_error();
  return key;
}

}  // namespace

X509Certificate X509Certificate::FromPemWithPrivateKey(std::span<const std::uint8_t> bytes) {
  EnsureEveryOpenSslAlgorithm();
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, RefusePassword, nullptr) : nullptr;
  EVP_PKEY* key = cert ? ReadRsaPrivateKeyInfo(bio.get()) : nullptr;
  if (cert && key == nullptr) key = PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassword, nullptr);
  if (cert == nullptr || key == nullptr || X509_check_private_key(cert, key) != 1) {
    const std::string detail = TakeOpenSslError();
    EVP_PKEY_free(key);
    X509_free(cert);
    throw std::runtime_error(detail.empty() ? std::string("Cannot find the requested object.")
                                            : "Cannot read the certificate and its key: " + detail);
  }
  return MakeX509Certificate(cert, key);
}

bool operator==(const X509Certificate& a, const X509Certificate& b) {
  if (!a || !b) return !a && !b;
  return X509_cmp(a.impl()->cert, b.impl()->cert) == 0;
}

std::string OidFriendlyName(std::string_view oid) {
  struct Entry {
    std::string_view oid, name;
  };
  static constexpr Entry kNames[] = {
      {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
      {"1.3.6.1.5.5.7.3.2", "Client Authentication"},
      {"1.3.6.1.5.5.7.3.3", "Code Signing"},
      {"1.3.6.1.5.5.7.3.4", "Secure Email"},
      {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
      {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
      {"1.3.6.1.4.1.311.10.3.4", "Encrypting File System"},
      {"1.3.6.1.4.1.311.20.2.2", "Smart Card Logon"},
      {"1.3.6.1.4.1.311.10.3.12", "Document Signing"},
      {"2.5.29.14", "Subject Key Identifier"},
      {"2.5.29.15", "Key Usage"},
      {"2.5.29.17", "Subject Alternative Name"},
      {"2.5.29.19", "Basic Constraints"},
      {"2.5.29.35", "Authority Key Identifier"},
      {"2.5.29.37", "Enhanced Key Usage"},
  };
  for (const auto& e : kNames) {
    if (e.oid == oid) return std::string(e.name);
  }
  return {};
}

}  // namespace tavrin
