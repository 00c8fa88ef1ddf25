/*
 * Turns the revision tables into one block of bytes and back, and ties that block to the table
 * files on disk through stat stamps. Encoding writes a fixed header, the stamps and journal
 * position, four counts and then the entries, and fills in the checksum last. Decoding runs in two
 * steps that must keep their order: the head step checks the whole block and reads the small
 * tables, then the large-tables step reads the rest without checks, relying on the offset and
 * counts the head left. The field order and widths of both directions have to change together.
 */
#include "Workspace/store/RevisionSnapshot.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "Common/files/UtilsFiles.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/store/RevisionJournal.h"

namespace tavrin {

namespace {

static_assert(std::endian::native == std::endian::little, "the snapshot is read and written as stored in memory");

constexpr char kSnapshotMagic[8] = {'T', 'V', 'R', 'S', 'N', 'A', 'P', '1'};
// Magic, version, reserved, body length, CRC, reserved: 32 bytes, with the CRC at offset 24.
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8 + 4 + 4;
// One presence byte and five 8-byte fields: 41 bytes a stamp, with no padding.
constexpr std::size_t kStampBytes = 1 + 8 * 5;

class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  // The argument's type sets the stored width when T is not spelled out, so changing the type of a
  // stamp or position field changes the layout.
  template <class T>
  void Put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &value, sizeof(T));
  }
  std::string& Bytes() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Holds only while no Take has run past the end; beyond it the subtraction would wrap to a huge
  // number.
  std::size_t Left() const { return bytes_.size() - position_; }
  // The caller has checked that the bytes are there.
  template <class T>
  T Take() {
    T value;
    std::memcpy(&value, bytes_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace

RevisionSnapshot::FileStamp RevisionSnapshot::StampOf(const std::string& path) {
  struct stat st {};
  FileStamp stamp;
  // Any stat failure, not just a missing file, gives the default stamp with present false.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The change time also moves when a file is rewritten and its modification time is then set
  // back, which the modification time alone would not show.
  stamp.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

std::array<RevisionSnapshot::FileStamp, 4> RevisionSnapshot::StampsIn(const std::string& metadataRoot) {
  std::array<FileStamp, 4> stamps{};
  for (std::size_t i = 0; i < kTableFiles.size(); ++i) stamps[i] = StampOf(metadataRoot + kTableFiles[i]);
  return stamps;
}

std::string EncodeRevisionSnapshot(const RevisionSnapshot& snapshot, const WuidTable<std::uint8_t>& notAtLatest,
                                   const std::unordered_map<std::uint64_t, std::uint64_t>& deletedAtHead,
                                   const WuidTable<std::int32_t>& revisions,
                                   const WuidTable<std::int64_t>& lastWriteTimes) {
  // Must equal exactly what is put after the header, since the decoder refuses any other length.
  // The fixed part is 4 * 41 + 24 + 32 = 220 bytes; with 2 not-at-latest keys, 1 deleted, 3
  // revisions and 1 write time the body is 220 + 16 + 16 + 36 + 16 = 304.
  const std::size_t body = 4 * kStampBytes + 3 * 8 + 4 * 8 + notAtLatest.Size() * 8 + deletedAtHead.size() * 16 +
                           revisions.Size() * 12 + lastWriteTimes.Size() * 16;
  Writer w(kHeaderBytes + body);
  for (char c : kSnapshotMagic) w.Put(c);
  w.Put<std::uint32_t>(RevisionSnapshot::kVersion);
  w.Put<std::uint32_t>(0);
  w.Put<std::uint64_t>(body);
  w.Put<std::uint32_t>(0);  // the CRC, filled in below
  w.Put<std::uint32_t>(0);
  for (const auto& stamp : snapshot.stamps) {
    w.Put<std::uint8_t>(stamp.present ? 1 : 0);
    w.Put(stamp.device);
    w.Put(stamp.inode);
    w.Put(stamp.size);
    w.Put(stamp.modified);
    w.Put(stamp.changed);
  }
  w.Put(snapshot.journalGeneration);
  w.Put(snapshot.journalOffset);
  w.Put(snapshot.journalSequence);
  w.Put<std::uint64_t>(notAtLatest.Size());
  w.Put<std::uint64_t>(deletedAtHead.size());
  w.Put<std::uint64_t>(revisions.Size());
  w.Put<std::uint64_t>(lastWriteTimes.Size());
  // The two large tables go last, so that the head step can stop in front of them.
  notAtLatest.ForEach([&](std::uint64_t key, std::uint8_t) { w.Put(key); });
  for (const auto& [key, value] : deletedAtHead) {
    w.Put(key);
    w.Put(value);
  }
  revisions.ForEach([&](std::uint64_t key, std::int32_t revision) {
    w.Put(key);
    w.Put(revision);
  });
  lastWriteTimes.ForEach([&](std::uint64_t key, std::int64_t ticks) {
    w.Put(key);
    w.Put(ticks);
  });
  std::string& bytes = w.Bytes();
  // Covers the body only; the magic, version and length in the header are compared on their own
  // when decoding.
  const std::uint32_t crc = Crc32(std::string_view(bytes).substr(kHeaderBytes));
  std::memcpy(bytes.data() + 24, &crc, sizeof crc);
  // The name is a reference into the writer, so without the move the whole buffer would be copied.
  return std::move(bytes);
}

bool DecodeRevisionSnapshot(std::string_view bytes, RevisionSnapshot& snapshot, std::string& error) {
  if (!DecodeRevisionSnapshotHead(bytes, snapshot, error)) return false;
  // The same object is the head and the owner of the tables filled; this works because filling
  // them leaves the offset and counts alone.
  DecodeRevisionSnapshotLargeTables(bytes, snapshot, snapshot.revisions, snapshot.lastWriteTimes);
  return true;
}

void DecodeRevisionSnapshotLargeTables(std::string_view bytes, const RevisionSnapshot& head,
                                       WuidTable<std::int32_t>& revisions, WuidTable<std::int64_t>& lastWriteTimes) {
  Reader r(bytes.substr(head.largeTablesAt));
  revisions.Reserve(revisions.Size() + head.revisionCount);
  for (std::uint64_t i = 0; i < head.revisionCount; ++i) {
    // Taken in its own statement: the order in which call arguments are evaluated is not fixed,
    // and the key comes before its value in the bytes.
    const auto key = r.Take<std::uint64_t>();
    revisions.Assign(key, r.Take<std::int32_t>());
  }
  lastWriteTimes.Reserve(lastWriteTimes.Size() + head.writeTimeCount);
  for (std::uint64_t i = 0; i < head.writeTimeCount; ++i) {
    const auto key = r.Take<std::uint64_t>();
    lastWriteTimes.Assign(key, r.Take<std::int64_t>());
  }
}

bool DecodeRevisionSnapshotHead(std::string_view bytes, RevisionSnapshot& snapshot, std::string& error) {
  // Cleared at the start and again on each refusal, so a caller never sees a half-read snapshot.
  snapshot = RevisionSnapshot();
  auto fail = [&](const char* reason) {
    error = reason;
    snapshot = RevisionSnapshot();
    return false;
  };
  if (bytes.size() < kHeaderBytes) return fail(bytes.empty() ? "it is empty" : "it ends inside its header");
  if (std::memcmp(bytes.data(), kSnapshotMagic, sizeof kSnapshotMagic) != 0)
    return fail("it is not a snapshot of the revisions");
  Reader header(bytes.substr(sizeof kSnapshotMagic));
  if (header.Take<std::uint32_t>() != RevisionSnapshot::kVersion) return fail("it is of another version");
  header.Take<std::uint32_t>();
  const std::uint64_t length = header.Take<std::uint64_t>();
  const std::uint32_t crc = header.Take<std::uint32_t>();
  const std::string_view body = bytes.substr(kHeaderBytes);
  // Compared before the checksum, so a truncated file is refused without reading through its body.
  if (length != body.size()) return fail("its recorded length differs from its length");
  if (Crc32(body) != crc) return fail("its checksum does not match");
  Reader r(body);
  if (r.Left() < 4 * kStampBytes + 3 * 8 + 4 * 8) return fail("it ends inside its stamps");
  for (auto& stamp : snapshot.stamps) {
    const auto present = r.Take<std::uint8_t>();
    if (present > 1) return fail("a stamp is damaged");
    stamp.present = present == 1;
    stamp.device = r.Take<std::uint64_t>();
    stamp.inode = r.Take<std::uint64_t>();
    stamp.size = r.Take<std::uint64_t>();
    stamp.modified = r.Take<std::int64_t>();
    stamp.changed = r.Take<std::int64_t>();
  }
  snapshot.journalGeneration = r.Take<std::uint64_t>();
  snapshot.journalOffset = r.Take<std::uint64_t>();
  snapshot.journalSequence = r.Take<std::uint64_t>();
  // A braced list is evaluated left to right, so the counts arrive in the order they were written.
  const std::uint64_t counts[4] = {r.Take<std::uint64_t>(), r.Take<std::uint64_t>(), r.Take<std::uint64_t>(),
                                   r.Take<std::uint64_t>()};
  constexpr std::uint64_t sizes[4] = {8, 16, 12, 16};
  std::uint64_t needed = 0;
  for (int i = 0; i < 4; ++i) {
    // Dividing instead of multiplying keeps a huge count from overflowing. With 100 bytes left, at
    // most 100 / 12 = 8 revisions are accepted, and a count of 9 is refused.
    if (counts[i] > r.Left() / sizes[i]) return fail("a count exceeds the rest of the file");
    needed += counts[i] * sizes[i];
  }
  // Each count may fit alone while their sum does not; equality makes the unchecked reads of all
  // four tables end exactly at the last byte.
  if (needed != r.Left()) return fail("its entries do not fill it");
  snapshot.notAtLatest.Reserve(counts[0]);
  for (std::uint64_t i = 0; i < counts[0]; ++i) snapshot.notAtLatest.TryEmplace(r.Take<std::uint64_t>(), 0);
  snapshot.deletedAtHead.reserve(counts[1]);
  for (std::uint64_t i = 0; i < counts[1]; ++i) {
    const auto key = r.Take<std::uint64_t>();
    snapshot.deletedAtHead.emplace(key, r.Take<std::uint64_t>());
  }
  // Counted from the start of the whole block, header included: with 2 not-at-latest keys and 1
  // deleted entry it is 32 + 220 + 16 + 16 = 284.
  snapshot.largeTablesAt = bytes.size() - r.Left();
  snapshot.revisionCount = counts[2];
  snapshot.writeTimeCount = counts[3];
  return true;
}

// Works on finished bytes only, so KeepSnapshot can encode under the table locks and release them
// before the disk is touched.
void WriteRevisionSnapshot(const std::string& path, std::string_view bytes) {
  if (WorkspaceFailpoints::Installed(WorkspaceFailpoints::kRevisionSnapshotPartlyWritten)) {
    // The crash tests: half the snapshot in its temporary file, then the process ends.
    Utils::SaveStringToFile(bytes.substr(0, bytes.size() / 2), path + ".tmp", false);
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionSnapshotPartlyWritten);
  }
  // Not flushed: a snapshot lost or torn by a power cut fails its length or CRC check, and the
  // tables are read as before.
  Utils::ReplaceFileWithoutFlush(path, bytes,
                                 [] { WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionSnapshotWritten); });
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionSnapshotMovedIn);
}

}  // namespace tavrin
