#pragma once
// An X.509 certificate, optionally with its private key. Immutable and cheap to copy (shared).
// The OpenSSL objects stay behind the pimpl; code that talks to OpenSSL directly reaches them
// through Common/crypto/X509CertificateNative.h.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Key-usage flags with the values of the certificate views (X509KeyUsageFlags).
enum class X509KeyUsage : std::uint32_t {
  None = 0,
  EncipherOnly = 0x1,
  CrlSign = 0x2,
  KeyCertSign = 0x4,
  KeyAgreement = 0x8,
  DataEncipherment = 0x10,
  KeyEncipherment = 0x20,
  NonRepudiation = 0x40,
  DigitalSignature = 0x80,
  DecipherOnly = 0x8000,
};

// One extension of a certificate: its object identifier and whether it is critical.
struct X509ExtensionInfo {
  std::string Oid;
  std::string FriendlyName;  // "" when unknown
  bool Critical = false;
};

class X509Certificate {
 public:
  struct Impl;

  X509Certificate() = default;  // no certificate
  explicit X509Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // Loads one certificate from DER or PEM bytes (a PEM file's first certificate). Throws
  // std::runtime_error with a readable message when the bytes hold no certificate.
  static X509Certificate FromEncoded(std::span<const std::uint8_t> bytes);
  // What the first certificate of a PEM text says of itself, read without decoding it whole (its
  // public key, most of a certificate's decoding, is not read): the SHA-256 thumbprint of its DER
  // bytes and its dates. For a quick look at a file this program wrote; nothing when the text holds
  // no certificate, or its outer structure or its dates do not read as DER.
  struct Outline {
    std::string Sha256Thumbprint;  // 64 upper-case hex digits
    std::chrono::system_clock::time_point NotBefore;
    std::chrono::system_clock::time_point NotAfter;
    // What EnhancedKeyUsageOids answers; also nothing when the extensions do not read as DER.
    std::optional<std::vector<std::string>> EnhancedKeyUsageOids;
  };
  static std::optional<Outline> OutlineFromPem(std::span<const std::uint8_t> bytes);
  // The same of one certificate's DER bytes, which it must fill exactly: what a certificate kept
  // beside other data (a TLS session's) says of itself, without decoding its public key.
  static std::optional<Outline> OutlineFromDer(std::span<const std::uint8_t> der);
  // Loads a PKCS#12 bundle; the certificate that matches the private key is taken. The empty
  // password also opens a bundle without password. Throws std::runtime_error on failure, and
  // before any key derivation when the bundle asks for more than kMaxPkcs12Iterations of one.
  static X509Certificate FromPkcs12(std::span<const std::uint8_t> bytes, std::string_view password);

  // Why FromPkcs12 failed, for the two common faults: bytes that do not parse as a bundle, and a
  // password whose integrity check fails (which a bundle changed after it was made fails too).
  static constexpr const char* kNotAPkcs12Bundle = "The file is not a PKCS#12 certificate bundle, or it is damaged.";
  static constexpr const char* kWrongPkcs12Password =
      "The password does not open this certificate bundle (or the bundle is damaged).";

  // Key-derivation iterations a PKCS#12 bundle may ask for (its MAC and each encrypted part).
  // Common tools write 2,048 to 10,000; a million took seconds per load.
  static constexpr std::int64_t kMaxPkcs12Iterations = 100000;
  // Largest certificate file read (a bundle with its chain is a few KiB).
  static constexpr std::uintmax_t kMaxCertificateFileBytes = 1024 * 1024;
  // The bytes of a certificate file. Throws std::runtime_error when it cannot be read or is larger
  // than kMaxCertificateFileBytes (then nothing of it is read).
  static std::vector<std::uint8_t> ReadCertificateFile(const std::string& path);

  explicit operator bool() const { return impl_ != nullptr; }
  bool HasPrivateKey() const;

  std::vector<std::uint8_t> GetRawData() const;  // DER encoding
  std::string GetPem() const;                    // PEM of the certificate only
  std::string Subject() const;                   // e.g. "CN=SelfSigned"
  std::string Issuer() const;
  std::string SerialNumberHex() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  std::string PublicKeyAlgorithm() const;  // "RSA", "EC", ...
  int PublicKeyBits() const;
  std::string Sha1Thumbprint() const;    // 40 upper-case hex digits
  std::string Sha256Thumbprint() const;  // 64 upper-case hex digits

  std::vector<X509ExtensionInfo> Extensions() const;  // in certificate order
  // Object identifiers listed by the enhanced-key-usage extension; nothing when it is absent.
  std::optional<std::vector<std::string>> EnhancedKeyUsageOids() const;
  // Flags of the key-usage extension (X509KeyUsage values); nothing when it is absent.
  std::optional<std::uint32_t> KeyUsageFlags() const;
  // DNS names of the subject alternative name extension.
  std::vector<std::string> DnsNames() const;

  // PKCS#12 of the certificate and its private key when it has one (modern algorithms) under the
  // password. Throws std::runtime_error when export fails.
  std::vector<std::uint8_t> ExportPkcs12(std::string_view password) const;
  // PEM of the certificate followed by its private key (unencrypted PKCS#8): for a file only its
  // owner can read. Throws std::runtime_error when there is no key or the export fails.
  std::string ExportPemWithPrivateKey() const;
  // Reads what ExportPemWithPrivateKey writes: the first certificate and the private key after it,
  // which must belong to it (an encrypted key is refused). Throws std::runtime_error otherwise.
  static X509Certificate FromPemWithPrivateKey(std::span<const std::uint8_t> bytes);

  const std::shared_ptr<const Impl>& impl() const { return impl_; }

  friend bool operator==(const X509Certificate& a, const X509Certificate& b);

 private:
  std::shared_ptr<const Impl> impl_;
};

// Friendly name of a certificate object identifier ("Server Authentication" for
// 1.3.6.1.5.5.7.3.1, "Enhanced Key Usage" for 2.5.29.37, ...); "" when unknown.
std::string OidFriendlyName(std::string_view oid);

}  // namespace tavrin
