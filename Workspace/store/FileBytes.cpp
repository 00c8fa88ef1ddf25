// The read: the length from fstat, then reads until that length or the end of the file.
#include "Workspace/store/FileBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Common/files/UniqueFd.h"

namespace tavrin {

namespace {
// From this length on, the room is mapped: the faults of a few hundred pages cost more than the
// one call that maps them.
constexpr std::size_t kLeastMappedLength = 128 * 1024;
}  // namespace

void FileBytes::Room::operator()(char* data) const {
  if (mapped != 0)
    ::munmap(data, mapped);
  else
    delete[] data;
}

FileBytes::Data FileBytes::MakeRoom(std::size_t length) {
  if (length >= kLeastMappedLength) {
    void* area = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (area != MAP_FAILED) return Data(static_cast<char*>(area), Room{length});
  }
  return Data(new char[length], Room{});
}

std::optional<FileBytes> FileBytes::Read(const std::string& path) {
  // Closed on every way out, the buffer's allocation failing included.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(st.st_size);
  Data data = MakeRoom(length);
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
