// The revision tables' snapshot ("revisions.snapshot") as a crash, a copy tool or another program
// could leave it in the workspace's metadata folder. The first byte says how the rest is meant:
//   'b'  the snapshot's body, put behind a header of this version with its length and checksum
//        set, so that the reader goes on past them
//   else the file's bytes as they are
// A snapshot that is refused says why and holds nothing; one that is read holds what its counts
// say (less any repeated key), reads the same in one piece and in two, and writes out again as a
// snapshot that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Workspace/store/RevisionJournal.h"
#include "Workspace/store/RevisionSnapshot.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

namespace {

template <class T>
void Put(std::string& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.append(raw, sizeof(T));
}

template <class Value>
bool SameTable(const WuidTable<Value>& a, const WuidTable<Value>& b) {
  if (a.Size() != b.Size()) return false;
  bool same = true;
  a.ForEach([&](std::uint64_t key, const Value& value) {
    const Value* other = b.Find(key);
    if (!other || *other != value) same = false;
  });
  return same;
}

bool SameSnapshot(const RevisionSnapshot& a, const RevisionSnapshot& b) {
  return a.stamps == b.stamps && a.journalGeneration == b.journalGeneration && a.journalOffset == b.journalOffset &&
         a.journalSequence == b.journalSequence && a.notAtLatest == b.notAtLatest &&
         a.deletedAtHead == b.deletedAtHead && SameTable(a.revisions, b.revisions) &&
         SameTable(a.lastWriteTimes, b.lastWriteTimes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const char mode = static_cast<char>(input.Byte());
  std::string bytes;
  if (mode == 'b') {
    const std::string_view body = input.Rest();
    bytes = "TVRSNAP1";
    Put<std::uint32_t>(bytes, RevisionSnapshot::kVersion);
    Put<std::uint32_t>(bytes, 0);
    Put<std::uint64_t>(bytes, body.size());
    Put<std::uint32_t>(bytes, Crc32(body));
    Put<std::uint32_t>(bytes, 0);
    bytes.append(body);
  } else {
    bytes = input.Rest();
  }

  RevisionSnapshot whole;
  std::string error;
  if (!DecodeRevisionSnapshot(bytes, whole, error)) {
    if (error.empty()) fuzz::Fail("a snapshot was refused without a reason");
    if (!whole.notAtLatest.Empty() || !whole.deletedAtHead.empty() || !whole.revisions.Empty() ||
        !whole.lastWriteTimes.Empty())
      fuzz::Fail("a refused snapshot left entries behind: " + error);
    return 0;
  }
  if (whole.revisions.Size() > whole.revisionCount || whole.lastWriteTimes.Size() > whole.writeTimeCount)
    fuzz::Fail("a snapshot holds more entries than it counts");

  RevisionSnapshot parts;
  if (!DecodeRevisionSnapshotHead(bytes, parts, error)) fuzz::Fail("a snapshot read whole refuses its head: " + error);
  DecodeRevisionSnapshotLargeTables(bytes, parts, parts.revisions, parts.lastWriteTimes);
  if (!SameSnapshot(whole, parts)) fuzz::Fail("a snapshot reads otherwise in two parts");

  RevisionSnapshot again;
  if (!DecodeRevisionSnapshot(EncodeRevisionSnapshot(whole), again, error))
    fuzz::Fail("a snapshot written again does not read: " + error);
  if (!SameSnapshot(whole, again)) fuzz::Fail("a snapshot written again reads back otherwise");
  return 0;
}
