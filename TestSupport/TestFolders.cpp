/*
 * Gives tests folders, files, an application-data path and environment variables that are put back
 * when their scope ends. The scoped classes take what they need in the constructor and undo it in
 * the destructor, and both folder classes build on MakeTempDir.
 */
#include "TestSupport/TestFolders.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "Common/files/UtilsFiles.h"

namespace tavrin::testsupport {

fs::path MakeTempDir(const std::string& tag) {
  const std::string pattern = (fs::temp_directory_path() / ("tavrin-" + tag + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable,
  // null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
  return fs::path(buffer.data());
}

TempFolder::TempFolder(const std::string& tag) : path_(MakeTempDir(tag)) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedApplicationData::ScopedApplicationData(const std::string& tag)
    : path_(MakeTempDir(tag)), previous_(Utils::GetApplicationDataPath()) {
  std::string error;
  if (!Utils::SetApplicationDataPathPathOverride(path_.string(), error))
    throw std::runtime_error("cannot use " + path_.string() + " as the application-data folder: " + error);
}

ScopedApplicationData::~ScopedApplicationData() {
  std::string error;
  // Switched back before the removal, so the process does not point at a deleted folder.
  Utils::SetApplicationDataPathPathOverride(previous_, error);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Only the pointer to the name is kept, so the name must outlive the object.
ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv may invalidate it. A variable set to "" is remembered as set, and so
  // restored rather than removed.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

}  // namespace tavrin::testsupport
