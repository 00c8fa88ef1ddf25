#pragma once
// A file's bytes mapped read-only into memory: a large derived file (the change-list digest) is
// decoded where the kernel keeps it cached, without a buffer cleared and filled by a copy.
//
// The files mapped so are only ever replaced by a rename, never rewritten in place, so the bytes
// seen stay the ones of the file that was opened.
//
// Thread contract: none of its own; Bytes may be read from any thread while the object lives.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class MappedFile {
 public:
  // The file's bytes; nothing when it cannot be opened or read. An empty file maps nothing.
  static std::optional<MappedFile> Open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view Bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavrin
