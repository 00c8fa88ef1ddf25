#pragma once
// A file's bytes read whole into memory that is not cleared first: a large derived file (the
// change-list digest) is copied once from the kernel's cache, without a buffer cleared before the
// copy fills it.
//
// The bytes are this process's own copy, not a mapping of the file: a file cut short in place while
// it is read (a user's copy tool writing over it, say) gives fewer bytes, never a fault on a page
// past its new end. What was read is what the caller checks, as for any damaged file.
//
// Thread contract: none of its own; Bytes may be read from any thread while the object lives.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

class FileBytes {
 public:
  // The file's bytes up to the length it had when opened (fewer if it was cut short meanwhile);
  // nothing when it is not a regular file or cannot be opened or read.
  static std::optional<FileBytes> Read(const std::string& path);

  std::string_view Bytes() const { return {data_.get(), size_}; }

 private:
  FileBytes(std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tavrin
