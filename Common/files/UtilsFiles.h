#pragma once
// The per-user application-data folder and the file routines through which every component
// keeps its files: plain and safe saves, files encrypted with a TavrinKey, and protected files
// for the secrets of the current user.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Common/Json/JsonTypes.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/TavrinKey.h"

namespace tavrin::Utils {

// ---- Application-data folder ----

// The folder, always absolute with "/" separators and a trailing "/"; found and created on the
// first call, then cached for the process. Throws std::runtime_error when it cannot be
// determined or created.
std::string GetApplicationDataPath();

// Replaces the folder for the rest of the process (the mcp command's appdata option). On
// failure answers false with the reason in error; the cached folder is then unchanged.
bool SetApplicationDataPathPathOverride(std::string_view path, std::string& error);

// The per-platform default ($XDG_DATA_HOME or ~/.local/share, then "TavrinSCM"), absolute,
// without separator normalisation. Throws std::runtime_error when no home folder is known.
std::string GetDefaultApplicationDataRoot();

// Creates the cached folder (owner-only when it is new). On failure clears the cache and throws
// std::runtime_error.
void EnsureApplicationDataPathExists();

// Forgets the cached folder so the next call resolves it again (tests and start-up code).
void ResetApplicationDataPathCache();

// ---- Protection text ----

// The text from which the key of protected files is derived. A setting shared by all programs
// of an installation; writer and reader must use the same value. Default "Brevort.shielded".
std::string GetProtectionText();
void SetProtectionText(std::string text);

// ---- Text files ----

// Writes the text (UTF-8, no byte-order mark) to the file: a plain overwrite, or with safe set:
// path+".tmp" is written and flushed to disk, path+".backup" is removed, the old file becomes
// path+".backup", the ".tmp" file becomes the file, and the backup is removed (a backup that
// cannot be removed is logged and left: the save has succeeded once the new file is in place).
// Creates no folder. Throws std::runtime_error / std::filesystem::filesystem_error on failure.
bool SaveStringToFile(std::string_view text, const std::string& path, bool safe);

// Replaces the file at the path with the bytes in one step: they are written and flushed to
// path + "." + 32 hexadecimal digits of a new GUID + ".tmp", which is then moved onto the path, so
// the file is the old one or the new one, never half of either; the temporary file never stays
// behind. Creates no folder. Throws std::filesystem::filesystem_error on failure.
void ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// The same without a flush, for a file whose loss or tearing by a power cut its reader detects or
// survives (a cache, a checked snapshot, notes that only speed up the next command): the bytes are
// written to path + ".tmp" and moved onto the path, so a process ended at any step leaves the old
// file, the new one, or a temporary file no reader opens. beforeMove, when given, runs once the
// temporary file is written and closed (the crash tests' failpoints). Neither the file nor its
// folder is flushed. The temporary file never stays behind a failure. Creates no folder. Throws
// std::filesystem::filesystem_error on failure.
void ReplaceFileWithoutFlush(const std::string& path, std::string_view bytes, void (*beforeMove)() = nullptr);

// How a file holding a secret is created: owner-only (0600) in folders created owner-only (0700).
enum class FileSecrecy { Normal, OwnerOnly };

// The text part of SerializeAndSaveToFile: creates the folder, encrypts the text under the key
// (when given; the file is then owner-only), and writes it plainly or safely. OwnerOnly makes an
// unencrypted file owner-only too (a server's records). Never throws.
bool SaveTextToFile(std::string_view text, const std::string& path, const std::optional<TavrinKey>& key, bool safe,
                    FileSecrecy secrecy = FileSecrecy::Normal);

// The text part of LoadAndDeserializeFromFile: with useBackup, a missing file is replaced by its
// ".backup"; the text is decrypted under the key when given. Nothing on any failure.
std::optional<std::string> LoadTextFromFile(const std::string& path, const std::optional<TavrinKey>& key,
                                            bool useBackup);

// Writes bytes to an owner-only file (0600), creating missing folders owner-only (0700), plainly
// or safely. Never throws.
bool SaveOwnerOnlyFile(std::string_view data, const std::string& path, bool safe);

// Protected text files: the text encrypted under the key derived from the protection text, one
// owner-only file, saved safely (as SaveStringToFile with safe set). A missing file is replaced by
// its ".backup" only in the state a save that stopped between its two moves leaves (its ".tmp" is
// there too), so that a deleted file stays deleted. Never throw; nothing on any failure.
// A file of more than mostBytes is not read (nothing).
bool SaveProtectedText(std::string_view text, const std::string& path);
std::optional<std::string> LoadProtectedText(const std::string& path,
                                             std::size_t mostBytes = static_cast<std::size_t>(-1));
// Reads a protected file and saves what `update` makes of its text, both within one turn of the
// lock that per-user saves take on the file's folder: processes that update one file at the same
// time each build on the other's save instead of writing over it. `update` is given the file's
// text (nothing for a missing or unreadable file) and returns the new text, or nothing to leave
// the file alone. False only for a failed save; never throws.
bool UpdateProtectedText(const std::string& path,
                         const std::function<std::optional<std::string>(const std::optional<std::string>&)>& update);

// Settings files that their owner saves safely and owner-only (SaveOwnerOnlyFile with safe set).
// The text of the file; a save that stopped between its two moves is read from its ".backup".
// Nothing when there is no file or it cannot be read.
std::optional<std::string> LoadSafelySavedText(const std::string& path);
// Moves a file that cannot be used out of the way, to "<path>.unreadable-<UTC yyyyMMddTHHmmssZ>"
// (a counter is added when that name is taken), so that the next save does not overwrite what
// its owner may still want. Logs the new name at WARN to the logger (or "[Utils]"). The new path,
// or nothing when the file could not be moved (also logged).
std::optional<std::string> SetFileAside(const std::string& path, const LogManager::AotLog* logger);

// Logs at WARN, as "[Utils]", why a save or read routine that answers false or nothing failed.
void LogFileFailure(std::string_view action, const std::string& path, const std::exception& failure);

// Reads a whole file as UTF-8 (a leading byte-order mark is dropped). Nothing when it cannot be read
// or holds more than mostBytes (nothing beyond that is read).
std::optional<std::string> ReadAllText(const std::filesystem::path& path,
                                       std::size_t mostBytes = static_cast<std::size_t>(-1));
// The same bytes as they are (no byte-order mark dropped).
std::optional<std::string> ReadAllBytes(const std::filesystem::path& path,
                                        std::size_t mostBytes = static_cast<std::size_t>(-1));

// ---- Full file systems ----

// The folder at which the file system holding the path is mounted (the nearest existing folder of
// the path when that cannot be told).
std::string MountPointOf(const std::string& path);
// The words naming a full file system, for a write at `path` that failed with `error`, to end a
// sentence that says what could not be done: "the file system mounted at '<mount point>' is full"
// (for a quota: "the disk quota on the file system mounted at '<mount point>' is used up").
// Nothing when the error is of another kind.
std::optional<std::string> DescribeFullFileSystem(const std::error_code& error, const std::string& path);
// The system error of the latest file routine of this file (a save or a read) that failed on this
// thread; empty when it failed otherwise.
std::error_code LastFileFailure();

// ---- File routines ----

// Gives the owner write permission back when the file exists and is read-only; only that. A
// failure is logged as a warning when a logger is given; never throws.
void RemoveReadOnlyFromFileIfPresent(const std::string& path, const LogManager::AotLog* logger = nullptr);
// Deletes the file when it exists; a failure is logged as a warning when a logger is given.
void RemoveFileIfPresent(const std::string& path, const LogManager::AotLog* logger = nullptr);
// Renames a file to a name that differs only in letter case, through a temporary name in the
// same folder. Throws std::invalid_argument ("path" / "newFileName" blank),
// std::runtime_error "Source file not found." or "Filenames are equal.".
void AttemptRenameFileCasing(const std::string& path, const std::string& newFileName);
// MD5 of the file as a 128-bit value: digest bytes 0-7 (little-endian) in the upper half, bytes
// 8-15 (little-endian) in the lower half; 0 on any failure. Logs "MD5 - path" at INFO when a
// logger is given.
UInt128 CalculateMD5(const std::string& path, const LogManager::AotLog* logger = nullptr);
// The 128-bit form of a 16-byte MD5 digest (see CalculateMD5).
UInt128 MD5ToUInt128(const std::uint8_t digest[16]);
// Full path of a resource file: "Resources/<name>" under the working folder, else under the
// program's folder. Throws std::invalid_argument for a blank name, std::runtime_error when missing.
std::string GetResourceFilePath(const std::string& fileName);

// ---- Records as JSON files ----

// Serializes the record indented and saves it (see SaveTextToFile): the folder is created, the
// text encrypted when a key is given (the file is then owner-only), written plainly or safely.
// False on any failure; never throws.
template <class T>
bool SerializeAndSaveToFile(const T& record, const std::string& path, const std::optional<TavrinKey>& key, bool safe,
                            FileSecrecy secrecy = FileSecrecy::Normal) {
  try {
    return SaveTextToFile(SerializeJson(record, true), path, key, safe, secrecy);
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

// Reads a record saved by SerializeAndSaveToFile (a missing file is replaced by its ".backup"
// when useBackup is set). Nothing on any failure (missing file, wrong key, malformed JSON).
template <class T>
std::unique_ptr<T> LoadAndDeserializeFromFile(const std::string& path, const std::optional<TavrinKey>& key,
                                              bool useBackup) {
  auto text = LoadTextFromFile(path, key, useBackup);
  if (!text) return nullptr;
  return DeserializeFromJsonString<T>(*text);
}

// Reads a settings record saved by SaveSettingsFile. A file that is there but does not read as T
// is set aside (SetFileAside) and answers nothing, as a missing file does; *setAside (when given)
// tells the two apart.
template <class T>
std::unique_ptr<T> LoadSettingsFile(const std::string& path, const LogManager::AotLog* logger,
                                    bool* setAside = nullptr) {
  if (setAside) *setAside = false;
  auto text = LoadSafelySavedText(path);
  if (!text) return nullptr;
  auto record = DeserializeFromJsonString<T>(*text);
  if (!record && SetFileAside(path, logger) && setAside) *setAside = true;
  return record;
}

// Saves a settings record indented, safely, as an owner-only file (0600) in owner-only folders
// created when missing. False on any failure (logged); never throws.
template <class T>
bool SaveSettingsFile(const T& record, const std::string& path) {
  try {
    return SaveOwnerOnlyFile(SerializeJson(record, true), path, true);
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

// Protected files: the indented JSON encrypted under the protection key, owner-only.
template <class T>
bool SerializeToProtectedFile(const T& record, const std::string& path) {
  try {
    return SaveProtectedText(SerializeJson(record, true), path);
  } catch (const std::exception& e) {
    LogFileFailure("save", path, e);
    return false;
  }
}

template <class T>
std::unique_ptr<T> LoadAndDeserializeFromProtectedFile(const std::string& path) {
  auto text = LoadProtectedText(path);
  if (!text) return nullptr;
  return DeserializeFromJsonString<T>(*text);
}

}  // namespace tavrin::Utils

namespace tavrin::Utils::Testing {
// Called after each step of a safe save (1: ".tmp" written and flushed, 2: old backup removed,
// 3: file moved to ".backup", 4: ".tmp" moved in, 5: backup removed). A hook that throws stops the
// save there, as a crash would.
extern std::function<void(int step)> SafeSaveStepHook;

// A file system that is full without being so, for the tests of a machine that may not mount a
// small one: every write of a file below the folder fails with ENOSPC (the save routines and
// FileStreamCombiner ask ThrowWhenFull). Empty: none. Any thread.
void SetFullFolder(std::string folder);
// Throws std::system_error(ENOSPC) when the path lies below that folder; nothing otherwise.
void ThrowWhenFull(const std::string& path);
// Whether such a folder is set (a cheap test before building a path to ask about).
bool FullFolderSet();
// The variable that names the folder to a test host or the tests' build of a program.
inline constexpr const char* kFullFolderVariable = "TAVRIN_TEST_FULL_FILE_SYSTEM";
// Sets the folder named by that variable, when it is set.
void SetFullFolderFromEnvironment();
}  // namespace tavrin::Utils::Testing
