/*
 * Keeps a file of revision entries that several processes can append to and follow. The file is a
 * header (magic, generation, base sequence) and then records, each with its own length and CRC. A
 * Position says how far a process has read and in which generation: ChangedSince compares it
 * cheaply with the file, ReadSince returns what follows it, and Append writes one record exactly
 * there. A caller therefore has to read up to the end before it appends, and carry the returned
 * Position into the next call. Restart replaces the file under a new generation, which sends every
 * older Position back to the start.
 */
#include "Workspace/store/RevisionJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "Common/files/UtilsFiles.h"
#include "Workspace/WorkspaceFailpoints.h"

namespace tavrin {

namespace {

// Eight bytes without a terminator, so they are copied and compared by size. A file that does not
// begin with them yields no entries, and Append replaces it whole.
constexpr char kJournalMagic[8] = {'T', 'V', 'R', 'J', 'R', 'N', 'L', '1'};

// The little-endian bytes of a value at p; the end of what was written.
template <class T>
char* StoreLittleEndian(char* p, T v) {
  // Shifting byte by byte gives the same file whatever the machine's byte order: 0x0102 in 16 bits
  // is stored as 02, 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return p + sizeof(T);
}
std::uint32_t GetU32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t GetU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Never 0, because ChangedSince takes generation 0 to mean that no journal was there.
std::uint64_t NewGeneration() {
  std::random_device device;
  std::uint64_t value = 0;
  while (value == 0) value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return value;
}

std::string Header(std::uint64_t generation, std::uint64_t baseSequence) {
  std::string out(sizeof kJournalMagic + 2 * sizeof(std::uint64_t), '\0');
  std::memcpy(out.data(), kJournalMagic, sizeof kJournalMagic);
  // The inner call returns the end of the generation, which is where the base sequence goes: bytes
  // 8 to 15 and 16 to 23 of 24.
  StoreLittleEndian(StoreLittleEndian(out.data() + sizeof kJournalMagic, generation), baseSequence);
  return out;
}

// A record: its payload's length and CRC-32, then the payload (the sequence, then each entry's
// kind, key and value), written in place in one text.
std::string Record(std::uint64_t sequence, const std::vector<RevisionJournalEntry>& entries) {
  constexpr std::size_t kRecordHead = 8;
  // Each entry is written as 1 + 8 + 8 = 17 bytes, which kEntryBytes has to match. Two entries
  // make a payload of 8 + 34 = 42 bytes and a record of 50.
  const std::size_t payloadBytes = 8 + entries.size() * RevisionJournal::kEntryBytes;
  // Readers apply the same limit and would stop at a larger record as if it were torn.
  if (payloadBytes > RevisionJournal::kMaxRecordBytes) throw std::runtime_error("A journal record is too large.");
  std::string out(kRecordHead + payloadBytes, '\0');
  char* p = StoreLittleEndian(out.data() + kRecordHead, sequence);
  for (const auto& entry : entries) {
    *p++ = static_cast<char>(entry.kind);
    p = StoreLittleEndian(p, entry.key);
    p = StoreLittleEndian(p, static_cast<std::uint64_t>(entry.value));
  }
  // The head is filled in last, since the CRC needs the finished payload. The CRC does not cover
  // the length, which readers check by its bounds instead.
  p = StoreLittleEndian(out.data(), static_cast<std::uint32_t>(payloadBytes));
  StoreLittleEndian(p, Crc32(std::string_view(out).substr(kRecordHead)));
  return out;
}

struct FileIdentity {
  std::uint64_t inode = 0, size = 0;
  bool exists = false;
};

// The file's inode and size, with the change time folded into the inode so that a journal that
// another process replaced is told apart even when the file system hands the old inode number out
// again.
FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  // The unsigned arithmetic may wrap; the result is only compared for equality.
  id.inode = static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000007ull +
                                                      static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  id.size = static_cast<std::uint64_t>(st.st_size);
  return id;
}

FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return IdentityOf(st);
}

// Takes the reason from errno, so callers put errno back after a close that may have changed it.
[[noreturn]] void FailJournal(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

// On a short read this returns false but leaves in `into` the bytes that did arrive; ReadSince
// parses them.
bool ReadFully(int fd, std::uint64_t offset, std::string& into, std::size_t size) {
  into.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  into.resize(done);
  return done == size;
}

// Whether a whole record (its length in bounds and its CRC right) starts at the offset.
bool WholeRecordAt(int fd, std::uint64_t offset, std::uint64_t fileSize) {
  if (fileSize < offset + 8) return false;
  std::string head;
  if (!ReadFully(fd, offset, head, 8)) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  const std::uint32_t length = GetU32(h);
  // The payload holds at least the 8-byte sequence, and the rest must be whole entries. The
  // subtraction cannot wrap, as the first check left at least 8 bytes after the offset.
  if (length < 8 || length > RevisionJournal::kMaxRecordBytes || (length - 8) % RevisionJournal::kEntryBytes != 0 ||
      fileSize - offset - 8 < length)
    return false;
  std::string payload;
  return ReadFully(fd, offset + 8, payload, length) && Crc32(payload) == GetU32(h + 4);
}

}  // namespace

std::uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB per call.
  while (!data.empty()) {
    const std::size_t chunk = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(chunk));
    data.remove_prefix(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

bool RevisionJournal::ChangedSince(const Position& at) const {
  const FileIdentity id = IdentityOf(path_);
  // A missing file is a change only for a position that names a journal.
  if (!id.exists) return at.generation != 0;
  // Append and Restart return the identity taken after their own write, so that write does not
  // count as a change here.
  return id.inode != at.inode || id.size != at.size;
}

RevisionJournal::ReadResult RevisionJournal::ReadSince(const Position& at) const {
  ReadResult result;
  // Stays true unless the position is found to belong to this file: the entries then start at the
  // journal's beginning, not at `at`.
  result.restarted = true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return result;
  }
  // Taken before the records are read, so that a record appended meanwhile still shows as a change
  // against the returned position.
  const FileIdentity id = IdentityOf(st);
  std::string header;
  if (!ReadFully(fd, 0, header, kHeaderBytes) || std::memcmp(header.data(), kJournalMagic, sizeof kJournalMagic) != 0) {
    ::close(fd);
    // The identity is kept even for a file that is no journal, so ChangedSince does not report the
    // same file again and again.
    result.end.inode = id.inode;
    result.end.size = id.size;
    return result;
  }
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint64_t generation = GetU64(h + 8);
  const std::uint64_t base = GetU64(h + 16);
  std::uint64_t offset = kHeaderBytes;
  std::uint64_t sequence = base;
  // A position past the end of the file is not continued from; it would also make the size
  // subtraction below wrap.
  if (generation == at.generation && at.offset >= kHeaderBytes && at.offset <= id.size) {
    result.restarted = false;
    offset = at.offset;
    sequence = at.sequence;
  }
  std::string bytes;
  ReadFully(fd, offset, bytes, static_cast<std::size_t>(id.size - offset));
  ::close(fd);
  std::size_t pos = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  while (bytes.size() - pos >= 8) {
    // Reading stops at the first record that fails a check: where the next one starts is known
    // only from this one's length.
    const std::uint32_t length = GetU32(p + pos);
    const std::uint32_t crc = GetU32(p + pos + 4);
    if (length < 8 || length > kMaxRecordBytes || (length - 8) % kEntryBytes != 0 || bytes.size() - pos - 8 < length ||
        Crc32(std::string_view(reinterpret_cast<const char*>(p + pos + 8), length)) != crc)
      break;
    const unsigned char* payload = p + pos + 8;
    const std::uint64_t recordSequence = GetU64(payload);
    for (std::size_t e = 8; e < length; e += kEntryBytes) {
      RevisionJournalEntry entry;
      entry.kind = static_cast<RevisionJournalEntry::Kind>(payload[e]);
      entry.key = GetU64(payload + e + 1);
      entry.value = static_cast<std::int64_t>(GetU64(payload + e + 9));
      result.entries.push_back(entry);
    }
    sequence = recordSequence;
    pos += 8 + length;
  }
  // With 120 bytes read and two whole records of 50, pos is 100 and the tail is torn. The end
  // offset stays behind the second record, where Append cuts the file, while the end size counts
  // the torn bytes too.
  result.tornTail = pos != bytes.size();
  result.end.generation = generation;
  result.end.offset = offset + pos;
  result.end.sequence = sequence;
  result.end.inode = id.inode;
  result.end.size = id.size;
  return result;
}

RevisionJournal::Position RevisionJournal::Append(const Position& at, const std::vector<RevisionJournalEntry>& entries,
                                                  bool flush) {
  // Built before the file is opened, so an oversized record throws with the journal untouched.
  const std::string record = Record(at.sequence + 1, entries);
  Position next;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  bool fresh = fd < 0;
  if (!fresh) {
    std::string header;
    const bool isJournal =
        ReadFully(fd, 0, header, kHeaderBytes) && std::memcmp(header.data(), kJournalMagic, sizeof kJournalMagic) == 0;
    // Offsets mean something only within one generation, so both must fit before at.offset is
    // used.
    const bool ours = isJournal && GetU64(reinterpret_cast<const unsigned char*>(header.data()) + 8) == at.generation &&
                      at.offset >= kHeaderBytes;
    struct stat st {};
    if (ours && ::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      FailJournal("Cannot read the journal", path_);
    }
    const std::uint64_t size = ours ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Another process started a new generation, appended past the position, or the file is not the
    // one read: appending here would drop what it wrote. The writer reads the journal first.
    if ((isJournal && !ours) || (ours && (size < at.offset || WholeRecordAt(fd, at.offset, size)))) {
      ::close(fd);
      throw std::runtime_error("The journal '" + path_ + "' holds records this process has not read yet.");
    }
    // Only a file that is no journal gets here, as another generation's journal has thrown above.
    // It is replaced whole below.
    if (!ours) {
      ::close(fd);
      fresh = true;
    } else {
      Utils::Testing::ThrowWhenFull(path_);
      // A record cut short by an ended process lies past the position: it goes first.
      if (::ftruncate(fd, static_cast<off_t>(at.offset)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        FailJournal("Cannot cut the journal", path_);
      }
      std::size_t done = 0;
      if (WorkspaceFailpoints::Installed(WorkspaceFailpoints::kRevisionsJournalPartlyWritten)) {
        // The crash tests: half the record on disk, then the process ends.
        const std::size_t half = record.size() / 2;
        // The loop below starts again from the record's first byte, whatever was written here.
        if (::pwrite(fd, record.data(), half, static_cast<off_t>(at.offset)) == static_cast<ssize_t>(half))
          WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionsJournalPartlyWritten);
      }
      while (done < record.size()) {
        const ssize_t n =
            ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(at.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const int error = errno;
          // Nothing half-written stays behind for a reader to stop at.
          if (::ftruncate(fd, static_cast<off_t>(at.offset)) != 0) {
          }
          ::close(fd);
          // A write of 0 bytes sets no errno, so EIO is reported when there is no other reason.
          errno = error ? error : EIO;
          FailJournal("Cannot append to the journal", path_);
        }
        done += static_cast<std::size_t>(n);
      }
      if (flush && ::fdatasync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        FailJournal("Cannot flush the journal", path_);
      }
      struct stat st {};
      ::fstat(fd, &st);
      ::close(fd);
      const FileIdentity id = IdentityOf(st);
      next.generation = at.generation;
      // From offset 24, a record of one entry (8 + 8 + 17 = 33 bytes) moves the position to 57.
      next.offset = at.offset + record.size();
      next.sequence = at.sequence + 1;
      next.inode = id.inode;
      next.size = id.size;
      return next;
    }
  }
  // No journal of this generation: a new one holding the record, put in place in one step.
  const std::uint64_t generation = NewGeneration();
  // The base is the sequence before this record, so numbering runs on across generations.
  const std::string header = Header(generation, at.sequence);
  Utils::Testing::ThrowWhenFull(path_);
  Utils::ReplaceFileAtomically(path_, header + record);
  const FileIdentity id = IdentityOf(path_);
  next.generation = generation;
  next.offset = header.size() + record.size();
  next.sequence = at.sequence + 1;
  next.inode = id.inode;
  next.size = id.size;
  return next;
}

// Drops every record but keeps the sequence. The position returned is the one ReadSince gives for
// a journal with a header alone.
RevisionJournal::Position RevisionJournal::Restart(const Position& at) {
  const std::uint64_t generation = NewGeneration();
  Utils::Testing::ThrowWhenFull(path_);
  Utils::ReplaceFileAtomically(path_, Header(generation, at.sequence));
  const FileIdentity id = IdentityOf(path_);
  Position next;
  next.generation = generation;
  next.offset = kHeaderBytes;
  next.sequence = at.sequence;
  next.inode = id.inode;
  next.size = id.size;
  return next;
}

}  // namespace tavrin
