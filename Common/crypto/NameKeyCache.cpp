#include "Common/crypto/NameKeyCache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin::NameKeyCache {

namespace {

constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kEntrySize = kDigestSize + TavrinKey::kSize;
// A handful of names per account; the oldest entries make room.
constexpr std::size_t kMostEntries = 16;

std::mutex g_lock;
std::map<std::string, TavrinKey, std::less<>> g_keys;

// What binds an entry to its text: HMAC-SHA256 of the text under the key.
std::vector<std::uint8_t> Check(const Bytes& key, std::string_view text) {
  return Crypto::HmacSha256(std::span<const std::uint8_t>(key.data(), key.size()), text);
}

// The file's entries; nothing when it is missing, not the account's own, open to others or not a
// whole number of entries.
std::vector<std::uint8_t> ReadEntries(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 && info.st_size > 0 &&
      static_cast<std::size_t>(info.st_size) <= kMostEntries * kEntrySize &&
      static_cast<std::size_t>(info.st_size) % kEntrySize == 0) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (done != bytes.size()) bytes.clear();
  }
  ::close(fd);
  return bytes;
}

std::optional<TavrinKey> FindIn(const std::vector<std::uint8_t>& entries, std::string_view text) {
  for (std::size_t at = 0; at + kEntrySize <= entries.size(); at += kEntrySize) {
    TavrinKey key;
    key.DerivedBytes->assign(entries.begin() + static_cast<std::ptrdiff_t>(at + kDigestSize),
                             entries.begin() + static_cast<std::ptrdiff_t>(at + kEntrySize));
    const auto check = Check(*key.DerivedBytes, text);
    if (CRYPTO_memcmp(check.data(), entries.data() + at, kDigestSize) == 0) return key;
    OPENSSL_cleanse(key.DerivedBytes->data(), key.DerivedBytes->size());
  }
  return std::nullopt;
}

// Adds the key after the entries read (the oldest dropped when full): a new owner-only file under
// a name of its own, moved onto the old one, so that a reader sees one whole file or the other. A
// failed save only costs the next process a derivation; nothing is flushed for the same reason.
void Append(const std::string& path, std::vector<std::uint8_t> entries, const TavrinKey& key, std::string_view text) {
  if (entries.size() >= kMostEntries * kEntrySize)
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - (kMostEntries - 1) * kEntrySize));
  const auto check = Check(*key.DerivedBytes, text);
  entries.insert(entries.end(), check.begin(), check.end());
  entries.insert(entries.end(), key.DerivedBytes->begin(), key.DerivedBytes->end());
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  bool written = false;
  try {
    Utils::Testing::ThrowWhenFull(path);
    Utils::EnsureApplicationDataPathExists();
    ::unlink(tmp.c_str());  // left by an ended process of the same id
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < entries.size()) {
        const ssize_t n = ::write(fd, entries.data() + done, entries.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      written = ::close(fd) == 0 && done == entries.size() && ::rename(tmp.c_str(), path.c_str()) == 0;
    }
  } catch (const std::exception&) {
  }
  if (!written) ::unlink(tmp.c_str());
  OPENSSL_cleanse(entries.data(), entries.size());
}

std::optional<std::string> PathIfKnown() {
  try {
    return FilePath();
  } catch (const std::exception&) {
    return std::nullopt;  // no application-data folder: this process's keys only
  }
}

}  // namespace

std::string FilePath() { return Utils::GetApplicationDataPath() + "name-keys"; }

TavrinKey KeyOf(std::string_view text) {
  std::lock_guard guard(g_lock);
  if (auto it = g_keys.find(text); it != g_keys.end()) return it->second;
  const auto path = PathIfKnown();
  std::vector<std::uint8_t> entries;
  if (path) entries = ReadEntries(*path);
  std::optional<TavrinKey> key = FindIn(entries, text);
  if (!key) {
    key = Crypto::GenerateTavrinKey(text);
    if (path) Append(*path, entries, *key, text);
  }
  OPENSSL_cleanse(entries.data(), entries.size());
  if (g_keys.size() >= kMostEntries) g_keys.clear();
  g_keys.emplace(std::string(text), *key);
  return *key;
}

void ForgetKeysOfThisProcess() {
  std::lock_guard guard(g_lock);
  g_keys.clear();
}

}  // namespace tavrin::NameKeyCache
