#pragma once
// A file's bytes read whole into memory that is not cleared first: a large derived file (the
// change-list digest) is copied once from the kernel's cache, without a buffer cleared before the
// copy fills it. The room of a large file is mapped with its pages in place at once, so that the
// copy does not stop at each page it writes first.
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
  // Room for a file's bytes: from the heap, or for a large file pages mapped and populated in one
  // call (instead of a fault for each page as the read first writes it), unmapped with it.
  struct Room {
    std::size_t mapped = 0;  // 0: from the heap
    void operator()(char* data) const;
  };
  using Data = std::unique_ptr<char[], Room>;
  static Data MakeRoom(std::size_t length);

  FileBytes(Data data, std::size_t size) : data_(std::move(data)), size_(size) {}
  Data data_;
  std::size_t size_ = 0;
};

}  // namespace tavrin
