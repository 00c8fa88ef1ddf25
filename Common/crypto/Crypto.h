#pragma once
// Key derivation, AES-256-CBC encryption of texts and byte blocks, raw deflate, and self-signed
// certificates. Everything here is stateless and safe to call from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "Common/Json/JsonContract.h"
#include "Common/base/TransportRecords.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"

namespace tavrin {

class Crypto {
 public:
  // The encryption envelope: the record's envelope type name and its indented JSON.
  using EncryptionObject = tavrin::EncryptionObject;
  using PPKObjectWrapper = tavrin::PPKObjectWrapper;

  // An envelope is valid when both members are present (empty texts count as present).
  static bool IsValid(const EncryptionObject& envelope) { return envelope.ObjectType && envelope.ObjectJson; }

  // Registers the envelope types declared here (TavrinKey as "TavrinSCM.TavrinKey, TavrinSCM",
  // CertificateReference as "TavrinSCM.Common.CertificateReference, Common"). Idempotent; the
  // object routines below call it.
  static void RegisterEnvelopeTypes();

  // The record (by its run-time type) in the encryption envelope, indented, optionally
  // raw-deflated, encrypted under the key: IV followed by ciphertext. Nothing on any error. A
  // record type that cannot travel in an envelope is still written under its own name, but
  // DecryptObject refuses it.
  static std::optional<Bytes> EncryptObject(const json::Record& record, const TavrinKey& key, bool compress);

  // Reverses EncryptObject: the record whose envelope type name resolves, read from the
  // envelope's JSON. Nothing for no data, no key, too short data, a wrong key, a wrong compressed
  // flag, a compressed envelope that inflates to more than maxDecompressed bytes (each caller
  // bounds it by what it reads: a key, a certificate reference), an invalid envelope, an unknown
  // type name or JSON that does not read.
  static constexpr std::size_t kMaxObjectBytes = 1 << 20;
  static std::unique_ptr<json::Record> DecryptObject(const std::optional<Bytes>& data,
                                                     const std::optional<TavrinKey>& key, bool compressed,
                                                     std::size_t maxDecompressed = kMaxObjectBytes);
  // The same, answering only a record of type T.
  template <class T>
  static std::unique_ptr<T> DecryptObjectAs(const std::optional<Bytes>& data, const std::optional<TavrinKey>& key,
                                            bool compressed, std::size_t maxDecompressed = kMaxObjectBytes) {
    std::unique_ptr<json::Record> record = DecryptObject(data, key, compressed, maxDecompressed);
    if (auto* typed = dynamic_cast<T*>(record.get())) {
      record.release();
      return std::unique_ptr<T>(typed);
    }
    return nullptr;
  }

  // The platform's four named compression levels.
  enum class CompressionLevel { Optimal, Fastest, NoCompression, SmallestSize };

  static constexpr std::size_t kIVSize = 16;
  static constexpr int kKeyDerivationIterations = 3000;
  // One salt for every key of the system, so that equal texts give equal keys everywhere.
  static constexpr std::string_view kKeyDerivationSalt = "Vq#t)Lp!e%Nw^z&b*H7mkcrgd";

  // 16 bytes from the secure random source.
  static std::vector<std::uint8_t> GenerateIV();
  // Any number of bytes from the secure random source.
  static std::vector<std::uint8_t> RandomBytes(std::size_t count);
  // HMAC-SHA256 of the data under the key (32 bytes).
  static std::vector<std::uint8_t> HmacSha256(std::span<const std::uint8_t> key, std::string_view data);

  // PBKDF2-HMAC-SHA256 of the UTF-8 text (3000 iterations, the system salt, 32 bytes). An empty
  // text is a valid password. (No text gives no key: callers holding an optional text keep it so.)
  static TavrinKey GenerateTavrinKey(std::string_view password);

  // Base64 of a fresh IV followed by the AES-256-CBC (PKCS#7) ciphertext of the UTF-8 text.
  // Throws std::invalid_argument when the key does not hold 32 bytes.
  static std::string EncryptString(std::string_view text, const TavrinKey& key);

  // Reverses EncryptString. Nothing for no key or text that is not Base64; the empty text when
  // decryption fails (wrong key, damaged or truncated ciphertext). Throws std::invalid_argument
  // when the decoded data is shorter than the 16-byte IV.
  static std::optional<std::string> DecryptString(std::string_view encrypted, const TavrinKey& key);
  static std::optional<std::string> DecryptString(std::string_view encrypted, const std::optional<TavrinKey>& key);

  // IV followed by the AES-256-CBC (PKCS#7) ciphertext of the bytes; with the compress flag the
  // bytes are first raw-deflated at the fastest level. Nothing on any error.
  static std::optional<std::vector<std::uint8_t>> EncryptBytes(std::span<const std::uint8_t> plain,
                                                               const TavrinKey& key, bool compress);
  // Reverses EncryptBytes; the reader must know whether the writer compressed. Nothing on any
  // error (too short, wrong key, damaged data, not a deflate stream, more than maxDecompressed
  // bytes once inflated).
  static std::optional<std::vector<std::uint8_t>> DecryptBytes(std::span<const std::uint8_t> data, const TavrinKey& key,
                                                               bool compressed,
                                                               std::size_t maxDecompressed = kMaxDecompressedBytes);

  // Raw deflate (RFC 1951, no header, no checksum) and its inverse. Decompress throws
  // std::runtime_error on data that is not a complete deflate stream, and on a stream that would
  // give more than maxOutput bytes (by default the largest frame a link accepts), so that a few
  // bytes cannot claim unbounded memory.
  static constexpr std::size_t kMaxDecompressedBytes = 536870912;
  static std::vector<std::uint8_t> CompressByteArray(std::span<const std::uint8_t> bytes, CompressionLevel level);
  static std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> bytes,
                                              std::size_t maxOutput = kMaxDecompressedBytes);

  // A new RSA-2048 certificate with its private key: subject "CN=SelfSigned", SHA-256 signature,
  // valid from a day ago for one year, for server authentication. Each call makes a new key.
  static X509Certificate GenerateSelfSignedCertificate();

  // Turns bytes into valid UTF-8, replacing each invalid sequence by U+FFFD.
  static std::string ToValidUtf8(std::span<const std::uint8_t> bytes);
};

}  // namespace tavrin
