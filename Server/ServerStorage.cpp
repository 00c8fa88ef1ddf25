/*
 * Works out where a server's folder lies, keeps it private to its owner and does the writing
 * behind the save templates of the header. ComputeRoot yields the root that Open stores, and all
 * paths are built on it. Every save goes through SaveSerialized, which makes sure of the folder
 * first and leaves the reason of a failure in thread-local variables, so a caller must ask for it
 * on the thread that saved.
 */
#include "Server/ServerStorage.h"

#include <sys/stat.h>

#include <system_error>

#include "Common/base/TavrinRequest.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {
thread_local std::string g_lastSaveError;
thread_local std::optional<std::string> g_lastSaveFull;

std::string WithForwardSlashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}
}  // namespace

bool ServerStorage::ComputeRoot(const std::string& location, const std::string& serverName, std::string& root,
                                std::string& error) {
  // The name becomes one folder below the location: letters, digits, ".", "_", "-" and blanks only
  // (no separator), and never "." or "..", so the root cannot climb out of the location.
  if (!TavrinRequest::Validation::IsValidName(serverName, 1, 64, &TavrinRequest::Validation::IsNameCharacter) ||
      serverName == "." || serverName == "..") {
    error = "Invalid server name '" + serverName + "'";
    return false;
  }
  std::error_code ec;
  fs::path base = fs::absolute(fs::path(WithForwardSlashes(location)), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // The closing slash is required, since the path methods append file names straight to the root:
  // location "/srv/a/../data" and name "main" give "/srv/data/main/".
  std::string text = WithForwardSlashes((base.lexically_normal() / serverName).generic_string());
  if (text.empty() || text.back() != '/') text += '/';
  root = std::move(text);
  return true;
}

void ServerStorage::Open(std::string root, TavrinKey dataKey) {
  root_ = std::move(root);
  dataKey_ = std::move(dataKey);
}

bool ServerStorage::RootExists() const {
  std::error_code ec;
  return fs::is_directory(root_, ec);
}

bool ServerStorage::EnsureRoot(std::string& error) const {
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) {
    fs::create_directories(root_, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
  }
  // Runs for a folder just created as well, because create_directories leaves its permissions to
  // the process's umask.
  if (::chmod(root_.c_str(), S_IRWXU) != 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  return true;
}

bool ServerStorage::SaveSerialized(const std::string& path, std::string_view text, bool encrypted) const {
  // Cleared before each save, so that a full disk met earlier is not blamed for this failure. The
  // error text, in contrast, outlives a later success and means something only after a save
  // returned false.
  g_lastSaveFull.reset();
  std::string error;
  if (!EnsureRoot(error)) {
    SetLastSaveError("cannot create the server folder: " + error);
    return false;
  }
  ServerFailpoints::SaveScope scope(fs::path(path).filename().string());
  // Every file of the server is owner-only, encrypted or not.
  const bool saved = Utils::SaveTextToFile(text, path, encrypted ? std::optional<TavrinKey>(dataKey_) : std::nullopt,
                                           true, Utils::FileSecrecy::OwnerOnly);
  if (!saved) {
    g_lastSaveFull = Utils::DescribeFullFileSystem(Utils::LastFileFailure(), path);
    SetLastSaveError("cannot write '" + path + "'" + (g_lastSaveFull ? ": " + *g_lastSaveFull : std::string()));
  }
  return saved;
}

std::string ServerStorage::LastSaveError() { return g_lastSaveError; }
std::optional<std::string> ServerStorage::LastSaveFullFileSystem() { return g_lastSaveFull; }
void ServerStorage::SetLastSaveError(std::string error) { g_lastSaveError = std::move(error); }

}  // namespace tavrin
