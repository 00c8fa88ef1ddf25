/*
 * Small file helpers that differ in how they report trouble. Clearing a read-only flag and
 * deleting a file carry on after a failure and at most log a warning, and hashing falls back to
 * zero. The casing rename and the resource lookup throw instead, so their callers must be ready
 * for exceptions. The helpers keep no state and do not call one another.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "Common/crypto/Crypto.h"
#include "Common/crypto/Md5.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::Utils {

namespace fs = std::filesystem;

void RemoveReadOnlyFromFileIfPresent(const std::string& path, const LogManager::AotLog* logger) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & S_IWUSR) != 0) return;
  // Only the owner's write bit is added and the other permission bits stay: 0444 becomes 0644.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    const std::string reason = std::strerror(errno);
    if (logger != nullptr) {
      DiagLogExtensions::DiagWarn(logger, DiagTextId::Common_Log_UnableToRemoveTheReadOnlyAttributeFromTheFileException,
                                  path, reason);
    }
  }
}

void RemoveFileIfPresent(const std::string& path, const LogManager::AotLog* logger) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const std::string reason = std::strerror(errno);
  if (logger != nullptr) logger->Warn("Unable to delete the file " + path + ". " + reason);
}

void AttemptRenameFileCasing(const std::string& path, const std::string& newFileName) {
  if (IsBlank(path)) throw std::invalid_argument("Value cannot be empty. (Parameter 'path')");
  if (IsBlank(newFileName)) throw std::invalid_argument("Value cannot be empty. (Parameter 'newFileName')");
  const fs::path source(path);
  const fs::path target = source.parent_path() / newFileName;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw std::runtime_error("Source file not found.");
  if (source.string() == target.string()) throw std::runtime_error("Filenames are equal.");
  std::string temp = NewGuidString();
  std::erase(temp, '-');
  const fs::path middle = source.parent_path() / (temp + fs::path(newFileName).extension().string());
  // Goes through a fresh name in the same folder because, where the file system ignores case, the
  // old and new names mean the same file and a direct rename may change nothing.
  fs::rename(source, middle);
  fs::rename(middle, target);
}

UInt128 MD5ToUInt128(const std::uint8_t digest[16]) {
  Md5Digest d;
  std::copy(digest, digest + d.size(), d.begin());
  return Md5DigestToUInt128(d);
}

UInt128 CalculateMD5(const std::string& path, const LogManager::AotLog* logger) {
  if (logger != nullptr) DiagLogExtensions::DiagInfo(logger, DiagTextId::Common_Log_MD5, path);
  try {
    // Zero stands both for a thrown error and for an absent digest; the result alone does not tell
    // them apart.
    return Md5OfFile(path).value_or(0);
  } catch (const std::exception& e) {
    LogFileFailure("hash", path, e);
    return 0;
  }
}

std::string GetResourceFilePath(const std::string& fileName) {
  if (IsBlank(fileName)) throw std::invalid_argument("A resource filename is required. (Parameter 'filename')");
  std::error_code ec;
  const fs::path inWorking = fs::current_path(ec) / "Resources" / fileName;
  // When current_path fails, ec is set and the path is only relative, so this place is skipped.
  if (!ec && fs::exists(inWorking, ec)) return inWorking.string();
  // This link leads to the running program, so its folder is found whatever the working directory
  // is.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path inProgram = program.parent_path() / "Resources" / fileName;
    if (fs::exists(inProgram, ec)) return inProgram.string();
  }
  throw std::runtime_error("Could not find resource '" + fileName + "' in the working or application directory.");
}

}  // namespace tavrin::Utils
