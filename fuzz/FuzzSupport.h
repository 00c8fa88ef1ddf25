#pragma once
// Shared by the fuzz targets: a reader that takes small typed values from the front of an input,
// a temporary folder per process, and a loud stop for a broken promise of the code under test.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::fuzz {

// Reads values from the front of the input; an exhausted input gives zeros and empty texts, so
// every input, however short, is a valid one.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return size_ == 0; }
  std::size_t Remaining() const { return size_; }

  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | (static_cast<std::uint32_t>(U16()) << 16); }
  std::uint64_t U64() { return static_cast<std::uint64_t>(U32()) | (static_cast<std::uint64_t>(U32()) << 32); }

  // Up to count bytes.
  std::string_view Take(std::size_t count) {
    if (count > size_) count = size_;
    std::string_view out(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    size_ -= count;
    return out;
  }
  // A text of up to 255 bytes, its length in the first byte.
  std::string_view ShortText() { return Take(Byte()); }
  // The bytes up to the separator (not included; the separator is consumed), or all that is left.
  std::string_view Until(char separator) {
    const std::string_view rest(reinterpret_cast<const char*>(data_), size_);
    const std::size_t at = rest.find(separator);
    if (at == std::string_view::npos) return Take(size_);
    std::string_view out = Take(at);
    Take(1);
    return out;
  }
  std::string_view Rest() { return Take(size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Stops the process with a message: the code under test broke a promise (libFuzzer keeps the input).
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz target check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A new empty folder under the system's temporary folder, removed when the process ends normally.
// The path is never destroyed, so that it is still there when the removal runs at exit.
inline const std::filesystem::path& ProcessTempFolder(const char* name) {
  static const std::filesystem::path* const folder = [name] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string("tavrin-") + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a temporary folder");
    auto* path = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return path;
  }();
  return *folder;
}

}  // namespace tavrin::fuzz
