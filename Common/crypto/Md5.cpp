/*
 * Computes MD5 over data fed in pieces, byte ranges and files, and converts digests to and from
 * the 128-bit value and to hexadecimal. Md5Hasher owns one OpenSSL context, which taking a digest
 * starts afresh; Md5Of and Md5OfFile each run one hasher from start to finish. A moved-from hasher
 * holds no context, so feeding it bytes or finishing it throws until another hasher is moved into
 * it.
 */
#include "Common/crypto/Md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Common/base/LogManager.h"

namespace tavrin {

namespace {

std::uint64_t LittleEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Starts at the most significant byte: 01 02 followed by zeros gives 0x0201, whatever the host's
  // byte order.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void StoreLittleEndian64(std::uint64_t value, std::uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// MD5 fetched from the default provider once: initialising with EVP_md5() looks the algorithm up
// again for every hash, which shows on transfers of many small files.
const EVP_MD* FetchedMd5() {
  // The static is set once, even with several threads arriving together; a failed fetch is kept as
  // null and each call then falls back to EVP_md5().
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md != nullptr ? md : EVP_md5();
}

}  // namespace

// A digest whose only non-zero byte is byte 0 = 1 gives 2^64; with byte 8 = 1 instead it gives 1.
UInt128 Md5DigestToUInt128(const Md5Digest& digest) {
  return (static_cast<UInt128>(LittleEndian64(digest.data())) << 64) | LittleEndian64(digest.data() + 8);
}

Md5Digest Md5UInt128ToDigest(UInt128 value) {
  Md5Digest digest{};
  StoreLittleEndian64(static_cast<std::uint64_t>(value >> 64), digest.data());
  StoreLittleEndian64(static_cast<std::uint64_t>(value), digest.data() + 8);
  return digest;
}

std::string Md5DigestToHex(const Md5Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (std::uint8_t b : digest) {
    // The high four bits come first, so 0x3f prints as "3f".
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

Md5Hasher::Md5Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, FetchedMd5(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    throw std::runtime_error("MD5 is not available.");
  }
}

Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(ctx_); }

Md5Hasher::Md5Hasher(Md5Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Md5Hasher& Md5Hasher::operator=(Md5Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Md5Hasher::Update(const void* data, std::size_t size) {
  // An empty range may carry a null pointer, so it returns before OpenSSL or the context is
  // touched.
  if (size == 0) return;
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("MD5 update failed.");
}

Md5Digest Md5Hasher::FinalDigest() {
  Md5Digest digest{};
  unsigned int size = 0;
  // OpenSSL may write up to EVP_MAX_MD_SIZE bytes, so the result lands here and its size is
  // checked before the copy into 16 bytes.
  unsigned char out[EVP_MAX_MD_SIZE];
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out, &size) != 1) throw std::runtime_error("MD5 final failed.");
  if (size != digest.size()) throw std::runtime_error("MD5 hash should be 16 bytes.");
  std::copy(out, out + size, digest.begin());
  // A finished context takes no more data until it is initialised again.
  Reset();
  return digest;
}

void Md5Hasher::Reset() {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, FetchedMd5(), nullptr) != 1)
    throw std::runtime_error("MD5 reset failed.");
}

UInt128 Md5Of(std::span<const std::uint8_t> bytes) {
  Md5Hasher hasher;
  hasher.Update(bytes);
  return hasher.Final();
}

std::optional<UInt128> Md5OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  try {
    Md5Hasher hasher;
    // Up to 1 MiB at a time; a small file needs no more than its size (plus one byte to see the end).
    struct stat info {};
    std::size_t size = 1 << 20;
    // A 5000-byte file gets a 5001-byte buffer. The extra byte also keeps the size above zero for
    // an empty file, where a zero-length read would look like the end.
    if (::fstat(fd, &info) == 0 && info.st_size >= 0 && static_cast<std::uint64_t>(info.st_size) < size)
      size = static_cast<std::size_t>(info.st_size) + 1;
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.get(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        LogManager::GetLogger("[Utils]").Warn("Unable to hash the file " + path + ". " + std::strerror(error));
        return std::nullopt;
      }
      // Only a read of 0 bytes ends the file; a short read just feeds what arrived.
      if (n == 0) break;
      hasher.Update(buffer.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return hasher.Final();
  } catch (const std::bad_alloc&) {
    ::close(fd);
    LogManager::GetLogger("[Utils]").Warn("Unable to hash the file " + path + ". Out of memory.");
    return std::nullopt;
  }
}

}  // namespace tavrin
