#pragma once
// MD5 as this system carries it: a file's content identity is a 128-bit unsigned value whose upper
// 64 bits are digest bytes 0 to 7 and whose lower 64 bits are digest bytes 8 to 15, each half read
// as a little-endian integer. Records, files and messages all hold this value, so the byte order
// is fixed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Common/Json/JsonTypes.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace tavrin {

using Md5Digest = std::array<std::uint8_t, 16>;

// The 128-bit value of a digest, and back.
UInt128 Md5DigestToUInt128(const Md5Digest& digest);
Md5Digest Md5UInt128ToDigest(UInt128 value);

// 32 lower-case hexadecimal digits of a digest (the form md5sum prints).
std::string Md5DigestToHex(const Md5Digest& digest);

// Incremental MD5 over OpenSSL's EVP interface: feed the bytes with Update, take the result with
// Final (which also starts a new hash). Movable, not copyable. Throws std::runtime_error only if
// OpenSSL cannot provide MD5 at all.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(Md5Hasher&& other) noexcept;
  Md5Hasher& operator=(Md5Hasher&& other) noexcept;
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void Update(const void* data, std::size_t size);
  void Update(std::span<const std::uint8_t> bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything fed since construction or the previous Final; the hasher is then
  // ready for a new input.
  Md5Digest FinalDigest();
  UInt128 Final() { return Md5DigestToUInt128(FinalDigest()); }
  // Forgets what was fed so far.
  void Reset();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// MD5 of a byte range, in the 128-bit form.
UInt128 Md5Of(std::span<const std::uint8_t> bytes);
// MD5 of a whole file read in large chunks; nothing when the file cannot be read.
std::optional<UInt128> Md5OfFile(const std::string& path);

}  // namespace tavrin
