#pragma once
// The revision tables' snapshot ("revisions.snapshot" in the metadata folder): the four tables
// ("oodf.json", "FilesDeleted.json", "Revisions.json", "LastAccessTimes.json") and the journal's
// records up to a position, in one binary file that a start-up reads in one piece instead of
// parsing the tables' JSON. It is a cache derived from those files, which stay the record: it is
// stamped with each table file's identity (device, inode, size, modification and change times)
// and the journal position it holds, and is used only while every table file still has that
// identity and the journal still is of that generation and at least that long; the records after
// the position are then read from the journal as usual. Anything else (no snapshot, a damaged,
// truncated or other-version one, a stale one) reads the tables as before.
//
// Layout (integers little-endian): "TVRSNAP1", version uint32 (1), reserved uint32 (0), the body's
// length uint64, the body's CRC-32 uint32, reserved uint32 (0), then the body: four table stamps
// (present uint8, device, inode, size uint64, modification and change times int64 nanoseconds),
// the journal position (generation, offset, sequence uint64), the four counts (uint64), then the
// entries: not-at-latest keys (uint64), deleted-at-head keys and values (uint64 each), revisions
// (key uint64, revision int32), write times (key uint64, ticks int64).
//
// Writing: the bytes go to "revisions.snapshot.tmp", which is then renamed over the snapshot; a
// process ended at any step leaves the old snapshot, the new one, or a temporary file no reader
// opens. Nothing is flushed: a snapshot lost or torn by a power cut fails its length or CRC check.
//
// Thread contract: plain values and free functions; no shared state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Workspace/store/WuidTable.h"

namespace tavrin {

struct RevisionSnapshot {
  // The identity of one table file when the snapshot was taken; all zero for a missing file.
  struct FileStamp {
    bool present = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
    bool operator==(const FileStamp&) const = default;
  };
  // The table files in the order of the stamps.
  static constexpr std::array<const char*, 4> kTableFiles{"oodf.json", "FilesDeleted.json", "Revisions.json",
                                                          "LastAccessTimes.json"};
  static constexpr const char* kFileName = "revisions.snapshot";
  static constexpr std::uint32_t kVersion = 1;

  std::array<FileStamp, 4> stamps{};
  std::uint64_t journalGeneration = 0, journalOffset = 0, journalSequence = 0;
  WuidTable<std::uint8_t> notAtLatest;  // its keys: the values are unused
  std::unordered_map<std::uint64_t, std::uint64_t> deletedAtHead;
  WuidTable<std::int32_t> revisions;
  WuidTable<std::int64_t> lastWriteTimes;
  // Where the two large tables lie in the bytes decoded, and their counts (DecodeRevisionSnapshotHead).
  std::size_t largeTablesAt = 0;
  std::uint64_t revisionCount = 0, writeTimeCount = 0;

  // The identity of the file now (a missing file: not present).
  static FileStamp StampOf(const std::string& path);
  // The stamps of the four table files in the metadata folder (ending in "/").
  static std::array<FileStamp, 4> StampsIn(const std::string& metadataRoot);
};

// The snapshot's bytes: the stamps and position of `stamped` (its tables are not read), with the
// tables given.
std::string EncodeRevisionSnapshot(const RevisionSnapshot& stamped, const WuidTable<std::uint8_t>& notAtLatest,
                                   const std::unordered_map<std::uint64_t, std::uint64_t>& deletedAtHead,
                                   const WuidTable<std::int32_t>& revisions,
                                   const WuidTable<std::int64_t>& lastWriteTimes);
inline std::string EncodeRevisionSnapshot(const RevisionSnapshot& snapshot) {
  return EncodeRevisionSnapshot(snapshot, snapshot.notAtLatest, snapshot.deletedAtHead, snapshot.revisions,
                                snapshot.lastWriteTimes);
}
// False with the reason when the bytes are not a whole snapshot of this version (empty, another
// magic or version, a length or CRC that does not match, counts beyond the bytes, bytes left over).
bool DecodeRevisionSnapshot(std::string_view bytes, RevisionSnapshot& snapshot, std::string& error);
// The same in two parts, so that the large tables can be read on another thread: the whole
// snapshot checked, and everything but the revisions and the write times read; then those two
// from the same bytes, once the head has accepted them.
bool DecodeRevisionSnapshotHead(std::string_view bytes, RevisionSnapshot& snapshot, std::string& error);
void DecodeRevisionSnapshotLargeTables(std::string_view bytes, const RevisionSnapshot& head,
                                       WuidTable<std::int32_t>& revisions, WuidTable<std::int64_t>& lastWriteTimes);

// Writes the snapshot's bytes to the file through "<path>.tmp" and a rename. Throws
// std::runtime_error on failure (the temporary file is removed).
void WriteRevisionSnapshot(const std::string& path, std::string_view bytes);

}  // namespace tavrin
