#pragma once
// A folder of the program's own (a staging copy, a pulled cache) removed with what it holds when
// the object goes out of scope; the empty path stands for none. A removal that fails is ignored:
// the folder is the program's own and a later run replaces it.
#include <filesystem>
#include <string>
#include <utility>

namespace tavrin {

class ScopedFolder {
 public:
  explicit ScopedFolder(std::string path = {}) : path_(std::move(path)) {}
  ~ScopedFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;

  const std::string& Path() const { return path_; }
  void Reset(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

}  // namespace tavrin
