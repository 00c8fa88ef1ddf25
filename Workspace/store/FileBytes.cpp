// The read: the length from fstat, then reads until that length or the end of the file.
#include "Workspace/store/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Common/files/UniqueFd.h"

namespace tavrin {

std::optional<FileBytes> FileBytes::Read(const std::string& path) {
  // Closed on every way out, the buffer's allocation failing included.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(st.st_size);
  auto data = std::make_unique_for_overwrite<char[]>(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, data.get() + done, length - done);
    if (got == 0) break;  // cut short since the fstat
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return FileBytes(std::move(data), done);
}

}  // namespace tavrin
