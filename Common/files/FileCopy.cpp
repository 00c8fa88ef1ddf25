/*
 * Streams bytes between two open descriptors through an MD5 hasher, and builds whole-file
 * replacement on that copy. In ReplaceFileInFolder a failed step after the temporary file is
 * opened sets reason and clears written, which skips the remaining steps and leads to the single
 * cleanup at the end.
 */
#include "Common/files/FileCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Common/crypto/Md5.h"
#include "Common/files/UniqueFd.h"

namespace tavrin {

// On failure md5 is left unset, and size counts just the chunks written in full before it.
bool CopyFileContent(int from, int to, std::int64_t& size, UInt128& md5, std::string& reason) {
  size = 0;
  Md5Hasher hasher;
  // One buffer per thread: copying many small files allocates nothing.
  thread_local std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return false;
    }
    hasher.Update(buffer.data(), static_cast<std::size_t>(got));
    // write may accept less than asked: of 65536 bytes read, if 40000 go out, the next round sends
    // the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        reason = std::strerror(errno);
        return false;
      }
      done += put;
    }
    size += got;
  }
  md5 = hasher.Final();
  return true;
}

bool ReplaceFileInFolder(int folder, const std::string& name, const std::string& temporaryName, int from,
                         std::int64_t& size, UInt128& md5, std::string& reason,
                         const std::function<void()>& beforeRename) {
  if (name.empty() || temporaryName.empty() || name.find('/') != std::string::npos ||
      temporaryName.find('/') != std::string::npos) {
    reason = "not a file name";
    return false;
  }
  // A temporary file of an earlier attempt that ended early goes first; a link is removed itself.
  ::unlinkat(folder, temporaryName.c_str(), 0);
  // O_EXCL makes this fail if the name has reappeared since the unlink, so the copy goes into a
  // newly created file.
  UniqueFd out(::openat(folder, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) {
    reason = std::strerror(errno);
    return false;
  }
  bool written = CopyFileContent(from, out.Get(), size, md5, reason);
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  if (written && ::fsync(out.Get()) != 0) {
    reason = std::strerror(errno);
    written = false;
  }
  if (written) {
    if (const int error = out.Close(); error != 0) {
      reason = std::strerror(error);
      written = false;
    }
  }
  if (written && beforeRename) beforeRename();
  if (written && ::renameat(folder, temporaryName.c_str(), folder, name.c_str()) != 0) {
    reason = std::strerror(errno);
    written = false;
  }
  if (!written) {
    ::unlinkat(folder, temporaryName.c_str(), 0);
    return false;
  }
  ::fsync(folder);
  return true;
}

}  // namespace tavrin
