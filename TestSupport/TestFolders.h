#pragma once
// Temporary folders and files of the tests, the application-data folder a test runs with, and
// environment variables set for a scope.
//
// Every test starts with an application-data folder of its own (see TestListeners.h), so what one
// test saves there (settings, saved logins, local stashes, workspace descriptions) is never seen
// by the next one, whether the tests run one per process or all in one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::testsupport {

namespace fs = std::filesystem;

// A new, empty folder "<temp>/tavrin-<tag>-XXXXXX"; the caller removes it. Throws when none can be
// made.
fs::path MakeTempDir(const std::string& tag);

// A new temporary folder, removed with what it holds when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// The bytes of a file ("" when it cannot be read).
std::string ReadFile(const fs::path& path);
// Writes the bytes as the whole file, making the folders above it first.
void WriteFile(const fs::path& path, std::string_view content);

// Points the process's application-data folder at a new temporary folder while the object lives,
// then back at the one it replaced, and removes the folder.
class ScopedApplicationData {
 public:
  explicit ScopedApplicationData(const std::string& tag = "appdata");
  ~ScopedApplicationData();
  ScopedApplicationData(const ScopedApplicationData&) = delete;
  ScopedApplicationData& operator=(const ScopedApplicationData&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string previous_;
};

// Sets an environment variable for the scope (programs started meanwhile see it), then restores
// the value it had, or removes it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavrin::testsupport
