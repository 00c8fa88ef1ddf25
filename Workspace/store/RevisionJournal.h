#pragma once
// The revision journal ("revisions.journal" in the metadata folder): what changed in the four
// revision tables ("Revisions.json", "LastAccessTimes.json", "oodf.json", "FilesDeleted.json")
// since they were last written whole, appended one record per save, so that a save costs what
// changed and not the size of the workspace. The tables are written whole again now and then
// (compaction), after which the journal starts a new generation with no records.
//
// It is also how two processes that hold one workspace learn of each other's saves: each keeps
// the position it has read up to, and under the workspace's request lock reads the records after
// it (a new generation means: read the tables again). Besides the tables' entries, a record can
// say up to which change list a repository link's batches were saved.
//
// Layout (integers little-endian): "TVRJRNL1", generation uint64, the base sequence uint64 (the
// sequence of the last record the tables already held when this generation began), then records:
// payload length uint32, CRC-32 of the payload uint32, payload = sequence uint64, entries (kind
// uint8, key uint64, value int64). A record that is cut short or whose CRC does not match ends
// the journal (a process ended while appending it); the next writer cuts it off.
//
// Crash order of a compaction: the pending entries are appended first, then the tables are
// written (each safely), then the journal is replaced by an empty one of a new generation. A
// process ended in between leaves tables that already hold what the journal says, and reading the
// journal over them again gives the same state.
//
// Thread contract: a value object used by the workspace's worker; the file is changed only under
// the workspace's request lock (across processes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The CRC-32 (zlib's) of the bytes: the journal's records and the revisions snapshot are checked
// with it.
std::uint32_t Crc32(std::string_view data);

struct RevisionJournalEntry {
  enum class Kind : std::uint8_t {
    Revision = 1,          // key WUID: current revision = value
    RevisionErased = 2,    // key WUID: no current revision
    WriteTime = 3,         // key WUID: last write time seen = value (UTC ticks)
    WriteTimeErased = 4,   // key WUID: no last write time
    NotAtLatest = 5,       // key WUID: listed as not at the latest revision
    AtLatest = 6,          // key WUID: no longer listed
    DeletedAtHead = 7,     // key WUID: listed as deleted at head
    NotDeletedAtHead = 8,  // key WUID: no longer listed
    LinkChangeLists = 9,   // key link UID: its batches hold the change lists up to Id = value
  };
  Kind kind = Kind::Revision;
  std::uint64_t key = 0;
  std::int64_t value = 0;
  bool operator==(const RevisionJournalEntry&) const = default;
};

class RevisionJournal {
 public:
  // Where a reader or writer stands: the generation it read, how far (bytes), and the sequence of
  // the last record read or written. A default position stands nowhere (the first read is whole).
  struct Position {
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    std::uint64_t sequence = 0;
    // The file's identity when last looked at, so that an unchanged journal costs one stat.
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
  };
  struct ReadResult {
    // True when the records are the whole journal of another generation than the position's (or
    // there was none): the tables must be read again before they are applied.
    bool restarted = false;
    std::vector<RevisionJournalEntry> entries;
    Position end;
    // Bytes after the last whole record (a record cut short).
    bool tornTail = false;
  };

  // Records are refused above this size (a damaged length field).
  static constexpr std::uint32_t kMaxRecordBytes = 256u << 20;
  static constexpr std::size_t kHeaderBytes = 24;
  static constexpr std::size_t kEntryBytes = 17;

  explicit RevisionJournal(std::string path = {}) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // True when the file may hold records past the position (another process wrote, compacted, or
  // removed it); one stat.
  bool ChangedSince(const Position& at) const;
  // The records after the position: those appended since, or the whole journal when its generation
  // is not the position's (restarted). A missing or unreadable journal reads as restarted with no
  // entries and a position of generation 0.
  ReadResult ReadSince(const Position& at) const;
  // Appends one record of the entries at the end of the position's generation, cutting off a
  // record cut short past the position first; with flush, the record is on disk when this returns.
  // Creates the journal (a new generation, base sequence = at.sequence) when there is none or the
  // file is not a journal. Refuses (throws) when the journal is of another generation, shorter
  // than the position, or holds a whole record past it: another process wrote it since, and the
  // writer must read that first. The new position; throws std::runtime_error on failure.
  Position Append(const Position& at, const std::vector<RevisionJournalEntry>& entries, bool flush);
  // Replaces the journal by an empty one of a new generation whose base is the position's
  // sequence. The new position; throws on failure.
  Position Restart(const Position& at);
  // The journal's length in bytes when last read or written at that position.
  static std::uint64_t Length(const Position& at) { return at.offset; }

 private:
  std::string path_;
};

}  // namespace tavrin
