#include "Common/files/UtilsFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Common/Json/JsonTypes.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/NameKeyCache.h"
#include "Common/files/ProtectedText.h"
#include "Common/files/UniqueFd.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::Utils {

namespace fs = std::filesystem;

namespace Testing {
std::function<void(int step)> SafeSaveStepHook;

namespace {
std::atomic<bool> g_fullFolderSet{false};
std::mutex g_fullFolderLock;
std::string g_fullFolder;  // guarded by g_fullFolderLock; ends with "/"
}  // namespace

void SetFullFolder(std::string folder) {
  std::lock_guard guard(g_fullFolderLock);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  g_fullFolder = std::move(folder);
  g_fullFolderSet = !g_fullFolder.empty();
}

bool FullFolderSet() { return g_fullFolderSet; }

void ThrowWhenFull(const std::string& path) {
  if (!g_fullFolderSet) return;
  std::error_code ec;
  const std::string full = fs::absolute(fs::path(path), ec).lexically_normal().string();
  std::lock_guard guard(g_fullFolderLock);
  if (!g_fullFolder.empty() && full.starts_with(g_fullFolder))
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "Cannot write '" + path + "'");
}

void SetFullFolderFromEnvironment() {
  if (const char* folder = std::getenv(kFullFolderVariable); folder != nullptr && *folder != '\0')
    SetFullFolder(folder);
}
}  // namespace Testing

namespace {

std::mutex g_appDataMutex;
std::string g_appDataPath;  // guarded by g_appDataMutex

std::mutex g_protectionMutex;
std::string g_protectionText = "Brevort.shielded";
std::optional<TavrinKey> g_protectionKey;  // derived from g_protectionText on first use

const LogManager::AotLog& FilesLog() { return LogManager::GetLogger("[Utils]"); }

std::string Trim(std::string_view s) { return std::string(TrimBlank(s)); }

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
  std::string home = GetEnv("HOME");
  if (!IsBlank(home)) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::string MakeAbsolute(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal().string(); }

std::string NormaliseFolder(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// mkdir -p where every folder it creates gets the given mode.
void CreateFolders(const fs::path& folder, mode_t mode) {
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (current.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      if ((mode & 077) == 0) ::chmod(current.c_str(), mode);  // owner-only whatever the umask
      continue;
    }
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw fs::filesystem_error("Cannot create the folder", current, std::make_error_code(std::errc::not_a_directory));
    }
    throw fs::filesystem_error("Cannot create the folder", current, std::error_code(errno, std::generic_category()));
  }
}

void CreateParentFolder(const std::string& path, FileSecrecy secrecy) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  CreateFolders(parent, secrecy == FileSecrecy::OwnerOnly ? 0700 : 0777);
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(errno, std::generic_category()));
}

void FsyncFolderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: some file systems do not allow it
  ::fsync(fd);
  ::close(fd);
}

// Creates or truncates the file and writes the text; owner-only files get 0600 even when the
// file existed with a wider mode.
void WriteWholeFile(const std::string& path, std::string_view text, FileSecrecy secrecy, bool flush) {
  Testing::ThrowWhenFull(path);
  const mode_t mode = secrecy == FileSecrecy::OwnerOnly ? 0600 : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) ThrowErrno("Cannot open the file for writing", path);
  auto fail = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    ThrowErrno(what, path);
  };
  if (secrecy == FileSecrecy::OwnerOnly && ::fchmod(fd, 0600) != 0) fail("Cannot restrict the file");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write the file");
    }
    done += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) fail("Cannot flush the file");
  if (::close(fd) != 0) ThrowErrno("Cannot close the file", path);
}

void Step(int n) {
  if (Testing::SafeSaveStepHook) Testing::SafeSaveStepHook(n);
}

void RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("Cannot delete the file", path);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Who else may save a file safely at the same time. A workspace's and a server's files are saved
// under their owner's lock; per-user files (settings, saved logins and sessions, certificates) are
// saved by any number of processes at once, which would write into one another's ".tmp" and move
// one another's files away: their saves take turns on an flock(2) lock of the file's folder.
enum class SaveTurns { OwnerLocked, TakeTurns };

// Held for one save. A lock that cannot be taken (a file system without flock) or that another
// saver keeps past the wait leaves the save to go ahead without it, as it would have before.
class FolderSaveTurn {
 public:
  explicit FolderSaveTurn(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    folder_ = UniqueFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return;
    constexpr auto kWait = std::chrono::seconds(10);
    const auto until = std::chrono::steady_clock::now() + kWait;
    auto pause = std::chrono::microseconds(100);
    while (::flock(folder_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
  }

 private:
  UniqueFd folder_;  // closing it ends the turn
};

void WriteText(std::string_view text, const std::string& path, bool safe, FileSecrecy secrecy,
               SaveTurns turns = SaveTurns::OwnerLocked) {
  if (!safe) {
    WriteWholeFile(path, text, secrecy, false);
    return;
  }
  std::optional<FolderSaveTurn> turn;
  if (turns == SaveTurns::TakeTurns) turn.emplace(path);
  const std::string tmp = path + ".tmp";
  const std::string backup = path + ".backup";
  // The file the new text replaces. Without one, a backup is the old text of a save stopped
  // between its two moves (the loaders read it in the file's place): it stays until the new text
  // is in place. Beside the file, a backup is what a save left after its moves, and goes first.
  const bool replaces = Exists(path);
  // The new text must be on disk before the old file is moved away, so that a power loss
  // leaves either the old content or the new one. A ".tmp" that could not be written whole goes:
  // on a full file system it would hold on to space.
  try {
    WriteWholeFile(tmp, text, secrecy, true);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // So is the new text's name, before the old file is moved. With no file to move, nothing old
  // goes before the new text is in place, and the folder's sync after the move is enough.
  if (replaces) FsyncFolderOf(path);
  Step(1);
  if (replaces) RemoveIfExists(backup);
  Step(2);
  if (replaces && ::rename(path.c_str(), backup.c_str()) != 0) ThrowErrno("Cannot move the file to its backup", path);
  Step(3);
  if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowErrno("Cannot move the new file in", path);
  FsyncFolderOf(path);
  Step(4);
  // The new file is in place: the save has succeeded. A backup left behind is only untidy (the
  // next save removes it first), so failing to remove it is logged, not reported.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
    FilesLog().Warn("Unable to delete the file " + backup + ". " + std::strerror(errno));
  Step(5);
}

// The backup of a file whose safe save stopped between its two moves stands in for the file.
std::string ExistingOrBackup(const std::string& path) {
  if (Exists(path)) return path;
  return path + ".backup";
}

// The same for secrets, but only in the state such a save leaves (the new text still in ".tmp"): a
// file deleted on purpose must not come back from a backup that was left behind.
std::string ExistingOrInterruptedBackup(const std::string& path) {
  if (Exists(path) || !Exists(path + ".tmp")) return path;
  return path + ".backup";
}

TavrinKey ProtectionKey() {
  std::lock_guard lock(g_protectionMutex);
  if (!g_protectionKey) g_protectionKey = NameKeyCache::KeyOf(g_protectionText);
  return *g_protectionKey;
}

}  // namespace

std::string GetDefaultApplicationDataRoot() {
  // The local application-data folder: $XDG_DATA_HOME when it is an absolute path, else
  // ~/.local/share (macOS: ~/Library/Application Support).
  std::string local;
#if defined(__APPLE__)
  if (const std::string home = HomeFolder(); !IsBlank(home))
    local = (fs::path(home) / "Library" / "Application Support").string();
#else
  const std::string xdg = GetEnv("XDG_DATA_HOME");
  if (!IsBlank(xdg) && xdg.front() == '/') {
    local = xdg;
  } else if (const std::string home = HomeFolder(); !IsBlank(home)) {
    local = (fs::path(home) / ".local" / "share").string();
  }
#endif
  fs::path root;
  if (!IsBlank(local)) {
    root = local;
  } else {
    std::string profile = HomeFolder();
    if (IsBlank(profile)) profile = GetEnv("HOME");
    if (IsBlank(profile)) {
      throw std::runtime_error(
          "Unable to determine the current user's application-data directory. Set HOME or TAVRIN_SCM_APPDATA and try "
          "again.");
    }
#if defined(__APPLE__)
    root = fs::path(profile) / "Library" / "Application Support";
#else
    root = fs::path(profile) / ".local" / "share";
#endif
  }
  return MakeAbsolute((root / "TavrinSCM").string());
}

void EnsureApplicationDataPathExists() {
  std::string folder;
  {
    std::lock_guard lock(g_appDataMutex);
    folder = g_appDataPath;
  }
  try {
    CreateFolders(fs::path(folder), 0700);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(g_appDataMutex);
      if (g_appDataPath == folder) g_appDataPath.clear();
    }
    // The underlying failure travels as the nested cause.
    std::throw_with_nested(std::runtime_error("Unable to create the Tavrin SCM application-data directory '" + folder +
                                              "'. Check that it is writable by the current user."));
  }
}

std::string GetApplicationDataPath() {
  {
    std::lock_guard lock(g_appDataMutex);
    if (!g_appDataPath.empty()) return g_appDataPath;
  }
  const std::string env = GetEnv("TAVRIN_SCM_APPDATA");
  std::string folder = IsBlank(env) ? GetDefaultApplicationDataRoot() : MakeAbsolute(Trim(env));
  folder = NormaliseFolder(folder);
  {
    std::lock_guard lock(g_appDataMutex);
    g_appDataPath = folder;
  }
  EnsureApplicationDataPathExists();
  return folder;
}

bool SetApplicationDataPathPathOverride(std::string_view path, std::string& error) {
  error.clear();
  if (IsBlank(path)) {
    error = "path cannot be empty";
    return false;
  }
  std::string previous;
  try {
    const std::string folder = NormaliseFolder(MakeAbsolute(Trim(path)));
    {
      std::lock_guard lock(g_appDataMutex);
      previous = g_appDataPath;
      g_appDataPath = folder;
    }
    EnsureApplicationDataPathExists();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void ResetApplicationDataPathCache() {
  std::lock_guard lock(g_appDataMutex);
  g_appDataPath.clear();
}

std::string GetProtectionText() {
  std::lock_guard lock(g_protectionMutex);
  return g_protectionText;
}

void SetProtectionText(std::string text) {
  std::lock_guard lock(g_protectionMutex);
  if (text != g_protectionText) g_protectionKey.reset();
  g_protectionText = std::move(text);
}

bool SaveStringToFile(std::string_view text, const std::string& path, bool safe) {
  WriteText(text, path, safe, FileSecrecy::Normal);
  return true;
}

void ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
  std::string guid = NewGuidString();
  std::erase(guid, '-');
  const std::string tmp = path + "." + guid + ".tmp";
  try {
    WriteWholeFile(tmp, bytes, FileSecrecy::Normal, true);
    if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowErrno("Cannot move the new file in", path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  FsyncFolderOf(path);
}

void ReplaceFileWithoutFlush(const std::string& path, std::string_view bytes, void (*beforeMove)()) {
  const std::string tmp = path + ".tmp";
  try {
    WriteWholeFile(tmp, bytes, FileSecrecy::Normal, false);
    if (beforeMove) beforeMove();
    if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowErrno("Cannot move the new file in", path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

bool SaveTextToFile(std::string_view text, const std::string& path, const std::optional<TavrinKey>& key, bool safe,
                    FileSecrecy requested) {
  try {
    const FileSecrecy secrecy = key ? FileSecrecy::OwnerOnly : requested;
    CreateParentFolder(path, secrecy);
    if (key) {
      WriteText(Crypto::EncryptString(text, *key), path, safe, secrecy);
    } else {
      WriteText(text, path, safe, secrecy);
    }
    return true;
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

std::optional<std::string> ReadAllBytes(const fs::path& path, std::size_t mostBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  if (sized && static_cast<std::uint64_t>(st.st_size) > mostBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // Read straight into the string, sized from the file's length (and grown when it grows, up to
  // one byte past the limit, which tells a file beyond it).
  std::size_t capacity = sized ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  if (mostBytes < capacity) capacity = mostBytes + 1;
  std::string bytes(capacity, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > mostBytes) break;
      bytes.resize(bytes.size() <= mostBytes / 2 ? bytes.size() * 2 : mostBytes + 1);
    }
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (used > mostBytes) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

std::optional<std::string> ReadAllText(const fs::path& path, std::size_t mostBytes) {
  auto text = ReadAllBytes(path, mostBytes);
  if (!text) return std::nullopt;
  if (text->size() >= 3 && text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
  return text;
}

std::optional<std::string> LoadTextFromFile(const std::string& path, const std::optional<TavrinKey>& key,
                                            bool useBackup) {
  try {
    const std::string chosen = useBackup ? ExistingOrBackup(path) : path;
    if (!Exists(chosen)) return std::nullopt;
    auto text = ReadAllText(chosen);
    if (!text) return std::nullopt;
    if (!key) return text;
    auto plain = Crypto::DecryptString(*text, *key);
    if (!plain || plain->empty()) return std::nullopt;
    return plain;
  } catch (const std::exception& e) {
    LogFileFailure("read", path, e);
    return std::nullopt;
  }
}

bool SaveOwnerOnlyFile(std::string_view data, const std::string& path, bool safe) {
  try {
    CreateParentFolder(path, FileSecrecy::OwnerOnly);
    WriteText(data, path, safe, FileSecrecy::OwnerOnly, SaveTurns::TakeTurns);
    return true;
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

bool SaveProtectedText(std::string_view text, const std::string& path) {
  try {
    CreateParentFolder(path, FileSecrecy::OwnerOnly);
    // Saved logins and sessions are replaced safely: a crash leaves the old file or the new one.
    WriteText(Crypto::EncryptString(text, ProtectionKey()), path, true, FileSecrecy::OwnerOnly, SaveTurns::TakeTurns);
    return true;
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

bool UpdateProtectedText(const std::string& path,
                         const std::function<std::optional<std::string>(const std::optional<std::string>&)>& update) {
  try {
    CreateParentFolder(path, FileSecrecy::OwnerOnly);
    const FolderSaveTurn turn(path);
    const std::optional<std::string> text = update(LoadProtectedText(path));
    if (!text) return true;
    // This save's turn is the one taken above: taking another would wait for itself.
    WriteText(Crypto::EncryptString(*text, ProtectionKey()), path, true, FileSecrecy::OwnerOnly,
              SaveTurns::OwnerLocked);
    return true;
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

std::optional<std::string> LoadProtectedText(const std::string& path, std::size_t mostBytes) {
  try {
    const std::string chosen = ExistingOrInterruptedBackup(path);
    if (!Exists(chosen)) return std::nullopt;
    auto text = ReadAllText(chosen, mostBytes);
    if (!text) return std::nullopt;
    auto plain = Crypto::DecryptString(*text, ProtectionKey());
    if (!plain || plain->empty()) return std::nullopt;
    return plain;
  } catch (const std::exception& e) {
    LogFileFailure("read", path, e);
    return std::nullopt;
  }
}

std::optional<std::string> DecryptProtectedText(const std::string& content, const std::string& path) {
  try {
    auto plain = Crypto::DecryptString(content, ProtectionKey());
    if (!plain || plain->empty()) return std::nullopt;
    return plain;
  } catch (const std::exception& e) {
    LogFileFailure("read", path, e);
    return std::nullopt;
  }
}

std::optional<std::string> LoadSafelySavedText(const std::string& path) {
  try {
    const std::string chosen = ExistingOrInterruptedBackup(path);
    if (!Exists(chosen)) return std::nullopt;
    return ReadAllText(chosen);
  } catch (const std::exception& e) {
    LogFileFailure("read", path, e);
    return std::nullopt;
  }
}

std::optional<std::string> SetFileAside(const std::string& path, const LogManager::AotLog* logger) {
  const LogManager::AotLog& log = logger ? *logger : FilesLog();
  try {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + ".unreadable-" + stamp;
    std::string target = base;
    for (int n = 2; Exists(target); ++n) target = base + "-" + std::to_string(n);
    // The source may be the backup of an interrupted save.
    const std::string source = ExistingOrInterruptedBackup(path);
    fs::rename(source, target);
    FsyncFolderOf(target);
    log.Warn("The file " + source + " could not be read; it was kept as " + target + ".");
    return target;
  } catch (const std::exception& e) {
    log.Warn("The unreadable file " + path + " could not be set aside. " + LogManager::ExceptionText(e));
    return std::nullopt;
  }
}

std::string MountPointOf(const std::string& path) {
  std::error_code ec;
  fs::path current = fs::absolute(fs::path(path), ec).lexically_normal();
  struct stat st {};
  while (::stat(current.c_str(), &st) != 0) {
    if (!current.has_relative_path()) return path;
    current = current.parent_path();
  }
  while (current.has_relative_path()) {
    struct stat parent {};
    if (::stat(current.parent_path().c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
    current = current.parent_path();
  }
  return current.string();
}

std::optional<std::string> DescribeFullFileSystem(const std::error_code& error, const std::string& path) {
  if (error == std::errc::no_space_on_device) return "the file system mounted at '" + MountPointOf(path) + "' is full";
  if (error.value() == EDQUOT && error.category() == std::generic_category())
    return "the disk quota on the file system mounted at '" + MountPointOf(path) + "' is used up";
  return std::nullopt;
}

namespace {
thread_local std::error_code t_lastFileFailure;
}

std::error_code LastFileFailure() { return t_lastFileFailure; }

void LogFileFailure(std::string_view action, const std::string& path, const std::exception& failure) {
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  t_lastFileFailure = system ? system->code() : std::error_code();
  FilesLog().Warn("Unable to " + std::string(action) + " the file " + path + ". " + LogManager::ExceptionText(failure));
}

}  // namespace tavrin::Utils
