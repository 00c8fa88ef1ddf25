// The revision tables: their lookups and changes, their save through the journal and its
// compaction, and what other processes saved. Every table file is written through the safe save
// (a crash leaves the old file or the new one, never a torn one); the journal is appended to, and
// a record cut short is not read.
#include "Workspace/store/RevisionTables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <map>
#include <new>
#include <type_traits>
#include <utility>

#include "Common/ParallelFor.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/store/RevisionSnapshot.h"

namespace tavrin {

namespace fs = std::filesystem;

TAVRIN_JSON_CONTRACT(RefreshCacheFileData) {
  static const auto& info = json::RecordContract<RefreshCacheFileData>("RefreshCacheFileData")
                                .Member("LWT", &RefreshCacheFileData::LWT)
                                .Member("FS", &RefreshCacheFileData::FS)
                                .Member("MD5", &RefreshCacheFileData::MD5)
                                .Build();
  return info;
}

namespace {

using Kind = RevisionJournalEntry::Kind;

// A table's entries sorted by key, written as the JSON object of a tree map holding them (keys
// ascending): sorting a copy of the entries costs a fraction of building the tree.
template <class K, class V>
struct SortedTable {
  static_assert(std::is_unsigned_v<K> && sizeof(K) == 8, "the keys are 64-bit path identifiers");
  // Below this many entries comparing costs less than the passes over every byte.
  static constexpr std::size_t kFewEntries = 256;

  std::vector<std::pair<K, V>> entries;
  // Ascending keys (each key appears once). A larger table goes by its keys' bytes, lowest first,
  // one pass a byte, leaving out a byte every key shares: a few times faster than comparing.
  void Sort() {
    auto compare = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::vector<std::pair<K, V>> moved;
    if (entries.size() >= kFewEntries) {
      try {
        moved.resize(entries.size());
      } catch (const std::bad_alloc&) {
        moved.clear();  // no room for the second copy: compared in place
      }
    }
    if (moved.empty()) {
      std::sort(entries.begin(), entries.end(), compare);
      return;
    }
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (const auto& entry : entries)
      for (std::size_t byte = 0; byte < 8; ++byte) ++counts[byte][(entry.first >> (8 * byte)) & 0xFF];
    for (std::size_t byte = 0; byte < 8; ++byte) {
      auto& count = counts[byte];
      if (std::find(count.begin(), count.end(), entries.size()) != count.end()) continue;
      std::size_t at = 0;
      for (auto& slot : count) at += std::exchange(slot, at);
      for (const auto& entry : entries) moved[count[(entry.first >> (8 * byte)) & 0xFF]++] = entry;
      entries.swap(moved);
    }
  }
};

}  // namespace

namespace json {
template <class K, class V>
struct JsonValue<SortedTable<K, V>> {
  static void Write(JsonWriter& w, const SortedTable<K, V>& table) {
    w.StartObject();
    for (const auto& [k, v] : table.entries) {
      MapKey<K>::WriteName(w, k);
      JsonValue<V>::Write(w, v);
    }
    w.EndObject();
  }
};
}  // namespace json

namespace {

template <class T>
bool SaveTableRecord(const T& value, const std::string& path) {
  return Utils::SerializeAndSaveToFile(value, path, std::nullopt, true);
}

template <class T>
std::unique_ptr<T> LoadRecord(const std::string& path) {
  // The ".backup" is there only when a safe save stopped between its two moves.
  return Utils::LoadAndDeserializeFromFile<T>(path, std::nullopt, true);
}

// Adds the table read to the one held, keeping the entries held (read straight into hash tables: the files are written
// in order, but nothing reads them in order).
template <class Held, class Read>
void Merge(Held& held, Read& read) {
  if (held.empty()) {
    held = std::move(read);
    return;
  }
  held.insert(read.begin(), read.end());
}

// Adds the entries of a table read from its JSON to one held.
template <class Value, class Read>
void MergeRead(WuidTable<Value>& held, const Read& read) {
  held.Reserve(held.Size() + read.size());
  for (const auto& [key, value] : read) held.Assign(key, static_cast<Value>(value));
}
template <class Value>
void Merge(WuidTable<Value>& held, WuidTable<Value>& read) {
  if (held.Empty()) {
    held = std::move(read);
    return;
  }
  held.Reserve(held.Size() + read.Size());
  read.ForEach([&](std::uint64_t key, const Value& value) { held.Assign(key, value); });
}

// The keys whose values differ between the two tables.
template <class Value>
void CollectDifferences(const WuidTable<Value>& before, const WuidTable<Value>& after,
                        std::unordered_set<std::uint64_t>& into) {
  before.ForEach([&](std::uint64_t key, const Value& value) {
    const Value* now = after.Find(key);
    if (!now || !(*now == value)) into.insert(key);
  });
  after.ForEach([&](std::uint64_t key, const Value&) {
    if (!before.Contains(key)) into.insert(key);
  });
}
template <class Map>
void CollectDifferences(const Map& before, const Map& after, std::unordered_set<std::uint64_t>& into) {
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    if (it == after.end() || !(it->second == value)) into.insert(key);
  }
  for (const auto& [key, value] : after)
    if (!before.contains(key)) into.insert(key);
}

// The journal is compacted once it holds about half as many entries as the tables (and at least
// this many bytes): each entry is then written about three times in all, however often it changes.
constexpr std::uint64_t kMinimumJournalBytesToCompact = 256 * 1024;
// The journal's first record in a workspace that never had its tables is left to stand for them
// until the next save when it holds at least this many bytes (about 2,000 files: a smaller one
// costs little to write whole at once), and at most this many (the tables of a very large
// workspace are written whole at once).
constexpr std::uint64_t kMinimumFirstRecordBytesToDefer = 64 * 1024;
constexpr std::uint64_t kMaximumFirstRecordBytesToDefer = 64ull << 20;

bool IsImportant(const RevisionJournalEntry& entry) {
  // The write times are a cache (a lost one costs a hash); everything else is kept on disk before
  // the save returns.
  return entry.kind != Kind::WriteTime && entry.kind != Kind::WriteTimeErased;
}

}  // namespace

void RevisionTables::Open(const Options& options) {
  options_ = options;
  journal_ = RevisionJournal(PathOf("revisions.journal"));
  journalAt_ = RevisionJournal::Position();
  snapshotLoaded_ = false;
  snapshotTail_.reset();
  snapshotAt_.reset();
  snapshotLargeTables_.reset();
}

std::uint64_t RevisionTables::SavedFileCountEstimate() const {
  // A file with a revision takes about as many bytes in the snapshot (its revision and its write
  // time, with their keys) as in the revisions' table file (its line); either may be missing or
  // behind the other.
  constexpr std::uint64_t kBytesPerFile = 28;
  std::uint64_t most = 0;
  for (const char* name : {RevisionSnapshot::kFileName, "Revisions.json"}) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(PathOf(name), ec);
    if (!ec) most = std::max<std::uint64_t>(most, size);
  }
  return most / kBytesPerFile;
}

// ---- Start-up ----

bool RevisionTables::LoadSnapshot() {
  if (!LoadsEveryTable()) return false;
  const std::string path = PathOf(RevisionSnapshot::kFileName);
  // Read into room that is not cleared first: every byte is the file's.
  auto bytes = FileBytes::Read(path);
  if (!bytes) return false;
  const LogManager::AotLog* logger = host_.Logger();
  RevisionSnapshot snapshot;
  std::string error;
  if (!DecodeRevisionSnapshotHead(bytes->Bytes(), snapshot, error)) {
    if (logger) logger->Warn("The revisions snapshot '" + path + "' is not used: " + error);
    return false;
  }
  // Derived from the tables and the journal: used only while they are still what it was made from.
  if (snapshot.stamps != RevisionSnapshot::StampsIn(host_.MetadataRoot()) || snapshot.journalGeneration == 0)
    return false;
  RevisionJournal::Position at;
  at.generation = snapshot.journalGeneration;
  at.offset = snapshot.journalOffset;
  at.sequence = snapshot.journalSequence;
  RevisionJournal::ReadResult tail = journal_.ReadSince(at);
  if (tail.restarted) return false;
  {
    MutexLock notAtLatestGuard(notAtLatestLock_);
    Merge(notAtLatest_, snapshot.notAtLatest);
    Merge(deletedAtHead_, snapshot.deletedAtHead);
  }
  snapshotTail_ = std::move(tail);
  snapshotAt_ = at;
  snapshotBytes_ = bytes->Bytes().size();
  // The revisions and write times are read from the same bytes while the change lists load.
  snapshot.notAtLatest.Clear();
  snapshot.deletedAtHead.clear();
  snapshotLargeTables_ =
      std::make_unique<std::pair<FileBytes, RevisionSnapshot>>(std::move(*bytes), std::move(snapshot));
  return true;
}

void RevisionTables::KeepSnapshot(std::optional<bool> inStep) {
  if (inStep == false || !LoadsEveryTable() || journalAt_.generation == 0) return;
  // The journal after the snapshot is read at every start-up: the snapshot is written again once
  // that part passes a bound that grows with the snapshot, so that writing it costs a small share
  // of what was saved.
  const std::uint64_t bound = 64 * 1024 + snapshotBytes_ / 16;
  if (snapshotAt_ && snapshotAt_->generation == journalAt_.generation && journalAt_.offset >= snapshotAt_->offset &&
      journalAt_.offset - snapshotAt_->offset <= bound && !WorkspaceFailpoints::ForcesRevisionSnapshot())
    return;
  if (!inStep.has_value() && journal_.ChangedSince(journalAt_)) return;
  RevisionSnapshot stamped;
  stamped.stamps = RevisionSnapshot::StampsIn(host_.MetadataRoot());
  stamped.journalGeneration = journalAt_.generation;
  stamped.journalOffset = journalAt_.offset;
  stamped.journalSequence = journalAt_.sequence;
  std::string bytes;
  {
    MutexLock notAtLatestGuard(notAtLatestLock_);
    ReaderMutexLock revisionsGuard(revisionsLock_);
    bytes = EncodeRevisionSnapshot(stamped, notAtLatest_, deletedAtHead_, revisions_, lastWriteTimes_);
  }
  try {
    WriteRevisionSnapshot(PathOf(RevisionSnapshot::kFileName), bytes);
  } catch (const std::exception& e) {
    if (const auto* logger = host_.Logger())
      logger->Warn(std::string("The revisions snapshot was not written: ") + e.what());
    return;
  }
  snapshotAt_ = journalAt_;
  snapshotBytes_ = bytes.size();
}

void RevisionTables::LoadNotAtLatestAndDeleted() {
  snapshotLoaded_ = LoadSnapshot();
  if (snapshotLoaded_) return;
  if (options_.loadNotAtLatest) {
    if (auto list = LoadRecord<std::vector<std::uint64_t>>(PathOf("oodf.json"))) {
      MutexLock guard(notAtLatestLock_);
      notAtLatest_.Reserve(notAtLatest_.Size() + list->size());
      for (const std::uint64_t wuid : *list) notAtLatest_.TryEmplace(wuid, 0);
    }
  }
  if (options_.loadDeleted) {
    if (auto table = LoadRecord<std::unordered_map<std::uint64_t, std::uint64_t>>(PathOf("FilesDeleted.json"))) {
      MutexLock guard(notAtLatestLock_);
      Merge(deletedAtHead_, *table);
    }
  }
}

RevisionTables::SavedTables RevisionTables::ReadSavedTables() const {
  SavedTables tables;
  if (snapshotLoaded_) return tables;
  if (options_.loadRevisions)
    tables.revisions = LoadRecord<std::unordered_map<std::uint64_t, std::uint32_t>>(PathOf("Revisions.json"));
  if (options_.loadWriteTimes)
    tables.lastWriteTimes = LoadRecord<std::unordered_map<std::uint64_t, std::int64_t>>(PathOf("LastAccessTimes.json"));
  return tables;
}

void RevisionTables::InstallSavedTables(SavedTables tables) {
  if (snapshotLargeTables_) {
    WuidTable<std::int32_t> revisions;
    WuidTable<std::int64_t> lastWriteTimes;
    DecodeRevisionSnapshotLargeTables(snapshotLargeTables_->first.Bytes(), snapshotLargeTables_->second, revisions,
                                      lastWriteTimes);
    snapshotLargeTables_.reset();
    WriterMutexLock guard(revisionsLock_);
    Merge(revisions_, revisions);
    Merge(lastWriteTimes_, lastWriteTimes);
    return;
  }
  WriterMutexLock guard(revisionsLock_);
  if (tables.revisions) {
    MergeRead(revisions_, *tables.revisions);
  }
  if (tables.lastWriteTimes) MergeRead(lastWriteTimes_, *tables.lastWriteTimes);
}

void RevisionTables::ReadJournal() {
  std::error_code ec;
  tablesOnDisk_ = true;
  tablesNeverWritten_ = true;
  for (const char* name : {"oodf.json", "FilesDeleted.json", "Revisions.json", "LastAccessTimes.json"}) {
    const bool exists = fs::exists(PathOf(name), ec);
    tablesOnDisk_ = tablesOnDisk_ && exists;
    tablesNeverWritten_ = tablesNeverWritten_ && !exists;
  }
  RevisionJournal::ReadResult read;
  if (snapshotTail_) {
    read = std::move(*snapshotTail_);
    snapshotTail_.reset();
  } else {
    read = journal_.ReadSince(RevisionJournal::Position());
  }
  ApplyJournalEntries(read.entries);
  journalAt_ = read.end;
}

void RevisionTables::ApplyJournalEntries(const std::vector<RevisionJournalEntry>& entries) {
  {
    MutexLock notAtLatestGuard(notAtLatestLock_);
    WriterMutexLock revisionsGuard(revisionsLock_);
    for (const auto& entry : entries) {
      const std::uint64_t wuid = entry.key;
      switch (entry.kind) {
        case Kind::Revision:
          if (options_.loadRevisions) revisions_.Assign(wuid, static_cast<std::int32_t>(entry.value));
          break;
        case Kind::RevisionErased:
          if (options_.loadRevisions) revisions_.Erase(wuid);
          break;
        case Kind::WriteTime:
          if (options_.loadWriteTimes) lastWriteTimes_.Assign(wuid, entry.value);
          break;
        case Kind::WriteTimeErased:
          if (options_.loadWriteTimes) lastWriteTimes_.Erase(wuid);
          break;
        case Kind::NotAtLatest:
          if (options_.loadNotAtLatest) notAtLatest_.TryEmplace(wuid, 0);
          break;
        case Kind::AtLatest:
          if (options_.loadNotAtLatest) notAtLatest_.Erase(wuid);
          break;
        case Kind::DeletedAtHead:
          if (options_.loadDeleted) deletedAtHead_[wuid] = wuid;
          break;
        case Kind::NotDeletedAtHead:
          if (options_.loadDeleted) deletedAtHead_.erase(wuid);
          break;
        case Kind::LinkChangeLists:
          break;  // the change lists themselves load from the link's folder
      }
    }
  }
}

// ---- Lookups ----

std::int32_t RevisionTables::CurrentRevision(std::uint64_t wuid) const {
  ReaderMutexLock guard(revisionsLock_);
  const std::int32_t* revision = revisions_.Find(wuid);
  return revision ? *revision : 0;
}

std::vector<std::int32_t> RevisionTables::CurrentRevisions(
    const std::vector<std::shared_ptr<WorkspaceFile>>& files) const {
  std::vector<std::int32_t> out;
  out.reserve(files.size());
  ReaderMutexLock guard(revisionsLock_);
  for (const auto& file : files) {
    const std::int32_t* revision = file ? revisions_.Find(file->WUID()) : nullptr;
    out.push_back(revision ? *revision : 0);
  }
  return out;
}

std::int64_t RevisionTables::LastWriteTime(std::uint64_t wuid) const {
  ReaderMutexLock guard(revisionsLock_);
  const std::int64_t* ticks = lastWriteTimes_.Find(wuid);
  return ticks ? *ticks : 0;
}

std::unordered_set<std::uint64_t> RevisionTables::FilesNotAtLatest() const {
  std::unordered_set<std::uint64_t> files;
  MutexLock guard(notAtLatestLock_);
  files.reserve(notAtLatest_.Size());
  notAtLatest_.ForEach([&](std::uint64_t wuid, std::uint8_t) { files.insert(wuid); });
  return files;
}

bool RevisionTables::IsNotAtLatest(std::uint64_t wuid) const {
  MutexLock guard(notAtLatestLock_);
  return notAtLatest_.Contains(wuid);
}

bool RevisionTables::IsDeletedAtHead(std::uint64_t wuid) const {
  MutexLock guard(notAtLatestLock_);
  return deletedAtHead_.contains(wuid);
}

std::vector<RevisionTables::KnownState> RevisionTables::KnownStates(const std::vector<std::uint64_t>& wuids) const {
  std::vector<KnownState> states(wuids.size());
  {
    MutexLock guard(notAtLatestLock_);
    if (!deletedAtHead_.empty() || !notAtLatest_.Empty())
      for (std::size_t i = 0; i < wuids.size(); ++i)
        states[i].behindOrDeleted = deletedAtHead_.contains(wuids[i]) || notAtLatest_.Contains(wuids[i]);
  }
  ReaderMutexLock guard(revisionsLock_);
  for (std::size_t i = 0; i < wuids.size(); ++i) {
    const std::int32_t* revision = revisions_.Find(wuids[i]);
    states[i].current = revision ? *revision : 0;
    const std::int64_t* ticks = lastWriteTimes_.Find(wuids[i]);
    states[i].writeTicks = ticks ? *ticks : 0;
  }
  return states;
}

// ---- Changes ----

bool RevisionTables::SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) {
  if (revision > file.RevisionCount() || revision < 0) {
    DiagLogExtensions::DiagError(host_.Logger(),
                                 DiagTextId::Workspace_Log_TryingToSetAnInvalidRevisionNumberOnAWorkspaceFile, revision,
                                 file.RevisionCount());
    return false;
  }
  WriterMutexLock guard(revisionsLock_);
  auto [held, added] = revisions_.TryEmplace(file.WUID(), revision);
  if (added || *held != revision) {
    *held = revision;
    unsavedRevisions_.TryEmplace(file.WUID(), 0);
  }
  return true;
}

void RevisionTables::SetLastWriteTime(std::uint64_t wuid, std::int64_t ticks) {
  // A time not yet settled may stay as it is while the file changes again: 0 is kept instead, and
  // the next check reads the content (once its time has settled, that check keeps it).
  if (ticks != 0 && !WriteTimeSettled(ticks, NowTicks())) ticks = 0;
  WriterMutexLock guard(revisionsLock_);
  auto [held, added] = lastWriteTimes_.TryEmplace(wuid, ticks);
  if (added || *held != ticks) {
    *held = ticks;
    unsavedWriteTimes_.TryEmplace(wuid, 0);
  }
}

bool RevisionTables::SetNotAtLatest(std::uint64_t wuid, bool notAtLatest) {
  MutexLock guard(notAtLatestLock_);
  const bool changed = notAtLatest ? notAtLatest_.TryEmplace(wuid, 0).second : notAtLatest_.Erase(wuid);
  if (changed) unsavedNotAtLatest_.TryEmplace(wuid, 0);
  return changed;
}

void RevisionTables::SetDeletedAtHead(std::uint64_t wuid, bool deleted) {
  MutexLock guard(notAtLatestLock_);
  const bool changed = deleted ? deletedAtHead_.insert_or_assign(wuid, wuid).second : deletedAtHead_.erase(wuid) > 0;
  if (changed) unsavedDeleted_.TryEmplace(wuid, 0);
}

void RevisionTables::SetDeletedAtHead(const std::vector<std::pair<std::uint64_t, bool>>& files) {
  MutexLock guard(notAtLatestLock_);
  for (const auto& [wuid, deleted] : files) {
    const bool changed = deleted ? deletedAtHead_.insert_or_assign(wuid, wuid).second : deletedAtHead_.erase(wuid) > 0;
    if (changed) unsavedDeleted_.TryEmplace(wuid, 0);
  }
}

// ---- Saves ----

std::vector<RevisionJournalEntry> RevisionTables::TakeChanges() {
  std::vector<RevisionJournalEntry> entries;
  for (const std::uint64_t uid : unsavedLinkChangeLists_)
    if (const auto newest = host_.LinkMostRecentChangeListId(uid))
      entries.push_back({Kind::LinkChangeLists, uid, static_cast<std::int64_t>(*newest)});
  unsavedLinkChangeLists_.clear();
  {
    MutexLock guard(notAtLatestLock_);
    entries.reserve(entries.size() + unsavedNotAtLatest_.Size() + unsavedDeleted_.Size());
    // The lambdas read the tables through pointers taken under the lock: clang's lock analysis
    // looks through a reference, and takes a lambda's body for code that holds no lock.
    const auto* notAtLatest = &notAtLatest_;
    const auto* deleted = &deletedAtHead_;
    unsavedNotAtLatest_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      entries.push_back({notAtLatest->Contains(wuid) ? Kind::NotAtLatest : Kind::AtLatest, wuid, 0});
    });
    unsavedDeleted_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      entries.push_back({deleted->contains(wuid) ? Kind::DeletedAtHead : Kind::NotDeletedAtHead, wuid, 0});
    });
    unsavedNotAtLatest_.Clear();
    unsavedDeleted_.Clear();
  }
  {
    WriterMutexLock guard(revisionsLock_);
    entries.reserve(entries.size() + unsavedRevisions_.Size() + unsavedWriteTimes_.Size());
    const auto* revisions = &revisions_;
    const auto* times = &lastWriteTimes_;
    unsavedRevisions_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      const std::int32_t* revision = revisions->Find(wuid);
      entries.push_back(revision ? RevisionJournalEntry{Kind::Revision, wuid, *revision}
                                 : RevisionJournalEntry{Kind::RevisionErased, wuid, 0});
    });
    unsavedWriteTimes_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      const std::int64_t* ticks = times->Find(wuid);
      entries.push_back(ticks ? RevisionJournalEntry{Kind::WriteTime, wuid, *ticks}
                              : RevisionJournalEntry{Kind::WriteTimeErased, wuid, 0});
    });
    unsavedRevisions_.Clear();
    unsavedWriteTimes_.Clear();
  }
  return entries;
}

void RevisionTables::KeepChangesPending(const std::vector<RevisionJournalEntry>& entries) {
  MutexLock notAtLatestGuard(notAtLatestLock_);
  WriterMutexLock revisionsGuard(revisionsLock_);
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case Kind::LinkChangeLists:
        unsavedLinkChangeLists_.insert(entry.key);
        break;
      case Kind::NotAtLatest:
      case Kind::AtLatest:
        unsavedNotAtLatest_.TryEmplace(entry.key, 0);
        break;
      case Kind::DeletedAtHead:
      case Kind::NotDeletedAtHead:
        unsavedDeleted_.TryEmplace(entry.key, 0);
        break;
      case Kind::Revision:
      case Kind::RevisionErased:
        unsavedRevisions_.TryEmplace(entry.key, 0);
        break;
      case Kind::WriteTime:
      case Kind::WriteTimeErased:
        unsavedWriteTimes_.TryEmplace(entry.key, 0);
        break;
    }
  }
}

void RevisionTables::Save() {
  if (!host_.WritesFileRevisions()) {
    // Nothing is written: nothing waits to be.
    TakeChanges();
    return;
  }
  std::vector<RevisionJournalEntry> entries = TakeChanges();
  if (entries.empty()) {
    KeepSnapshot(std::nullopt);
    return;
  }
  // Whether this process holds everything the journal says (no other process wrote it since).
  const bool inStep = !journal_.ChangedSince(journalAt_);
  // The journal's first record in a workspace that never had its tables (the refresh of its first
  // sync), when large, is kept in the journal alone: the next save (the sync's own, moments later,
  // or the next process's first) writes the tables whole, once instead of twice. Until then the
  // snapshot, written below, stands in for them at start-up.
  const bool firstRecord =
      tablesNeverWritten_ && inStep && RevisionJournal::Length(journalAt_) <= RevisionJournal::kHeaderBytes;
  const bool important = std::any_of(entries.begin(), entries.end(), IsImportant);
  std::size_t tableEntries = 0;
  {
    MutexLock notAtLatestGuard(notAtLatestLock_);
    WriterMutexLock revisionsGuard(revisionsLock_);
    tableEntries = notAtLatest_.Size() + deletedAtHead_.size() + revisions_.Size() + lastWriteTimes_.Size();
  }
  const LogManager::AotLog* logger = host_.Logger();
  try {
    WorkspaceFailpoints::SaveScope scope("revisions.journal");
    journalAt_ = journal_.Append(journalAt_, entries, important);
  } catch (const std::exception& e) {
    KeepChangesPending(entries);
    if (logger) logger->Error("Failed to save the revision files in " + host_.MetadataRoot() + ": " + e.what());
    return;
  }
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionsAfterJournalAppend);
  // The tables are written whole the first time (a workspace that never had them; by its second
  // save when the first began the journal), and again once the journal holds about half as many
  // entries as they do.
  const std::uint64_t length = RevisionJournal::Length(journalAt_);
  const bool deferred =
      firstRecord && length >= kMinimumFirstRecordBytesToDefer && length <= kMaximumFirstRecordBytesToDefer;
  if (!deferred &&
      (!tablesOnDisk_ || WorkspaceFailpoints::ForcesRevisionCompaction() ||
       (length >= kMinimumJournalBytesToCompact && length / RevisionJournal::kEntryBytes >= tableEntries / 2)))
    Compact();
  KeepSnapshot(inStep);
}

bool RevisionTables::Compact() {
  // The tables are copied under their locks and written after: readers of the revisions (the
  // views, on the user-interface thread) never wait on these writes. The two tables of an entry
  // per file are copied side by side, and the four written side by side (each through its own safe
  // save: the journal, appended first, still says whatever one of them lacks).
  std::vector<std::uint64_t> notAtLatest;
  std::map<std::uint64_t, std::uint64_t> deleted;
  SortedTable<std::uint64_t, std::uint32_t> revisions;
  SortedTable<std::uint64_t, std::int64_t> lastWriteTimes;
  std::atomic<bool> copied{true};
  {
    MutexLock notAtLatestGuard(notAtLatestLock_);
    WriterMutexLock revisionsGuard(revisionsLock_);
    notAtLatest.reserve(notAtLatest_.Size());
    notAtLatest_.ForEach([&](std::uint64_t wuid, std::uint8_t) { notAtLatest.push_back(wuid); });
    deleted.insert(deletedAtHead_.begin(), deletedAtHead_.end());
    const auto* heldRevisions = &revisions_;
    const auto* heldWriteTimes = &lastWriteTimes_;
    ParallelFor(2, 2, [&](std::size_t table) {
      try {
        if (table == 0) {
          revisions.entries.reserve(heldRevisions->Size());
          heldRevisions->ForEach([&](std::uint64_t wuid, std::int32_t revision) {
            revisions.entries.emplace_back(wuid, static_cast<std::uint32_t>(revision));
          });
        } else {
          lastWriteTimes.entries.reserve(heldWriteTimes->Size());
          heldWriteTimes->ForEach(
              [&](std::uint64_t wuid, std::int64_t ticks) { lastWriteTimes.entries.emplace_back(wuid, ticks); });
        }
      } catch (const std::exception&) {
        copied = false;
      }
    });
  }
  // Sorted outside the locks, each beside the other's write.
  static constexpr const char* kTables[] = {"Revisions.json", "LastAccessTimes.json", "oodf.json", "FilesDeleted.json"};
  std::atomic<bool> saved{copied.load()};
  if (saved)
    ParallelFor(std::size(kTables), std::size(kTables), [&](std::size_t table) {
      const char* name = kTables[table];
      WorkspaceFailpoints::SaveScope scope(name);
      bool written = false;
      try {
        const std::string path = PathOf(name);
        switch (table) {
          case 0:
            revisions.Sort();
            written = SaveTableRecord(revisions, path);
            break;
          case 1:
            lastWriteTimes.Sort();
            written = SaveTableRecord(lastWriteTimes, path);
            break;
          case 2:
            written = SaveTableRecord(notAtLatest, path);
            break;
          default:
            written = SaveTableRecord(deleted, path);
            break;
        }
      } catch (const std::exception&) {
      }
      if (!written) saved = false;
    });
  const LogManager::AotLog* logger = host_.Logger();
  if (!saved) {
    // The journal still says everything the tables may lack.
    if (logger) logger->Error("Failed to save the revision files in " + host_.MetadataRoot());
    return false;
  }
  tablesOnDisk_ = true;
  tablesNeverWritten_ = false;
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionsAfterTablesWritten);
  try {
    WorkspaceFailpoints::SaveScope scope("revisions.journal");
    journalAt_ = journal_.Restart(journalAt_);
  } catch (const std::exception& e) {
    // The tables hold what the journal says: read over them again, it gives the same state.
    if (logger) logger->Warn("The revision journal " + journal_.Path() + " was not started anew: " + e.what());
  }
  return true;
}

// ---- What other processes saved ----

std::optional<RevisionSnapshot> RevisionTables::CurrentSnapshot(const RevisionJournal::Position& journalEnd) {
  if (journalEnd.generation == 0) return std::nullopt;
  const std::string path = PathOf(RevisionSnapshot::kFileName);
  const auto bytes = FileBytes::Read(path);
  if (!bytes) return std::nullopt;
  RevisionSnapshot snapshot;
  std::string error;
  if (!DecodeRevisionSnapshotHead(bytes->Bytes(), snapshot, error)) {
    if (const auto* logger = host_.Logger())
      logger->Warn("The revisions snapshot '" + path + "' is not used: " + error);
    return std::nullopt;
  }
  if (snapshot.journalGeneration != journalEnd.generation || snapshot.journalOffset < RevisionJournal::kHeaderBytes ||
      snapshot.journalOffset > journalEnd.offset || snapshot.stamps != RevisionSnapshot::StampsIn(host_.MetadataRoot()))
    return std::nullopt;
  DecodeRevisionSnapshotLargeTables(bytes->Bytes(), snapshot, snapshot.revisions, snapshot.lastWriteTimes);
  RevisionJournal::Position at;
  at.generation = snapshot.journalGeneration;
  at.offset = snapshot.journalOffset;
  at.sequence = snapshot.journalSequence;
  snapshotAt_ = at;
  snapshotBytes_ = bytes->Bytes().size();
  return snapshot;
}

bool RevisionTables::IsPending(const RevisionJournalEntry& entry) const {
  switch (entry.kind) {
    case Kind::Revision:
    case Kind::RevisionErased:
      return unsavedRevisions_.Contains(entry.key);
    case Kind::WriteTime:
    case Kind::WriteTimeErased:
      return unsavedWriteTimes_.Contains(entry.key);
    case Kind::NotAtLatest:
    case Kind::AtLatest:
      return unsavedNotAtLatest_.Contains(entry.key);
    case Kind::DeletedAtHead:
    case Kind::NotDeletedAtHead:
      return unsavedDeleted_.Contains(entry.key);
    case Kind::LinkChangeLists:
      break;
  }
  return false;
}

std::optional<RevisionJournal::ReadResult> RevisionTables::ReadSavedElsewhere() const {
  if (!journal_.ChangedSince(journalAt_)) return std::nullopt;
  return journal_.ReadSince(journalAt_);
}

std::unordered_set<std::uint64_t> RevisionTables::ApplySavedElsewhere(const RevisionJournal::ReadResult& read) {
  std::unordered_set<std::uint64_t> touched;
  if (read.restarted) {
    // Another process wrote the journal anew (or the tables whole): this one no longer begins it.
    tablesNeverWritten_ = false;
    // Another process wrote the tables whole (or they are gone): read them again, from the
    // snapshot when it was made from these very tables and this generation of the journal. The
    // journal's records are applied over either; those the snapshot already holds set the same
    // values again.
    WuidTable<std::uint8_t> newNotAtLatest;
    std::unordered_map<std::uint64_t, std::uint64_t> newDeleted;
    WuidTable<std::int32_t> newRevisions;
    WuidTable<std::int64_t> newTimes;
    reloadedFromSnapshot_ = false;
    if (std::optional<RevisionSnapshot> snapshot = CurrentSnapshot(read.end)) {
      newNotAtLatest = std::move(snapshot->notAtLatest);
      newDeleted = std::move(snapshot->deletedAtHead);
      newRevisions = std::move(snapshot->revisions);
      newTimes = std::move(snapshot->lastWriteTimes);
      reloadedFromSnapshot_ = true;
    } else {
      auto notAtLatest = LoadRecord<std::vector<std::uint64_t>>(PathOf("oodf.json"));
      auto deleted = LoadRecord<std::unordered_map<std::uint64_t, std::uint64_t>>(PathOf("FilesDeleted.json"));
      auto revisions = LoadRecord<std::unordered_map<std::uint64_t, std::uint32_t>>(PathOf("Revisions.json"));
      auto times = LoadRecord<std::unordered_map<std::uint64_t, std::int64_t>>(PathOf("LastAccessTimes.json"));
      if (notAtLatest)
        for (const std::uint64_t wuid : *notAtLatest) newNotAtLatest.TryEmplace(wuid, 0);
      if (deleted) newDeleted = std::move(*deleted);
      if (revisions) MergeRead(newRevisions, *revisions);
      if (times) MergeRead(newTimes, *times);
    }
    MutexLock notAtLatestGuard(notAtLatestLock_);
    WriterMutexLock revisionsGuard(revisionsLock_);
    // This process's changes not saved yet stay: its next save writes them after the other's.
    const auto* heldNotAtLatest = &notAtLatest_;
    const auto* heldDeleted = &deletedAtHead_;
    const auto* heldRevisions = &revisions_;
    const auto* heldTimes = &lastWriteTimes_;
    unsavedNotAtLatest_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      if (heldNotAtLatest->Contains(wuid))
        newNotAtLatest.TryEmplace(wuid, 0);
      else
        newNotAtLatest.Erase(wuid);
    });
    unsavedDeleted_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      if (auto it = heldDeleted->find(wuid); it != heldDeleted->end())
        newDeleted[wuid] = it->second;
      else
        newDeleted.erase(wuid);
    });
    unsavedRevisions_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      if (const std::int32_t* revision = heldRevisions->Find(wuid))
        newRevisions.Assign(wuid, *revision);
      else
        newRevisions.Erase(wuid);
    });
    unsavedWriteTimes_.ForEach([&](std::uint64_t wuid, std::uint8_t) {
      if (const std::int64_t* ticks = heldTimes->Find(wuid))
        newTimes.Assign(wuid, *ticks);
      else
        newTimes.Erase(wuid);
    });
    CollectDifferences(notAtLatest_, newNotAtLatest, touched);
    CollectDifferences(deletedAtHead_, newDeleted, touched);
    CollectDifferences(revisions_, newRevisions, touched);
    // Write times are a cache: a change of them alone does not make a file worth looking at.
    notAtLatest_ = std::move(newNotAtLatest);
    deletedAtHead_ = std::move(newDeleted);
    revisions_ = std::move(newRevisions);
    lastWriteTimes_ = std::move(newTimes);
  }
  {
    MutexLock notAtLatestGuard(notAtLatestLock_);
    WriterMutexLock revisionsGuard(revisionsLock_);
    for (const auto& entry : read.entries) {
      const std::uint64_t wuid = entry.key;
      if (IsPending(entry)) continue;  // this process's own change comes after it
      switch (entry.kind) {
        case Kind::Revision:
          revisions_.Assign(wuid, static_cast<std::int32_t>(entry.value));
          break;
        case Kind::RevisionErased:
          revisions_.Erase(wuid);
          break;
        case Kind::WriteTime:
          lastWriteTimes_.Assign(wuid, entry.value);
          continue;
        case Kind::WriteTimeErased:
          lastWriteTimes_.Erase(wuid);
          continue;
        case Kind::NotAtLatest:
          notAtLatest_.TryEmplace(wuid, 0);
          break;
        case Kind::AtLatest:
          notAtLatest_.Erase(wuid);
          break;
        case Kind::DeletedAtHead:
          deletedAtHead_[wuid] = wuid;
          break;
        case Kind::NotDeletedAtHead:
          deletedAtHead_.erase(wuid);
          break;
        case Kind::LinkChangeLists:
          continue;
      }
      touched.insert(wuid);
    }
  }
  journalAt_ = read.end;
  return touched;
}

// ---- Revisions just submitted, refresh cache ----

void RevisionTables::NoteJustSubmittedRead(std::uint64_t wuid, std::int64_t size, std::int64_t lastWriteTicks) {
  auto it = justSubmitted_.find(wuid);
  if (it == justSubmitted_.end()) return;
  it->second.size = size;
  it->second.lastWriteTicks = lastWriteTicks;
}

std::optional<RevisionTables::JustSubmitted> RevisionTables::TakeJustSubmitted(std::uint64_t wuid) {
  auto it = justSubmitted_.find(wuid);
  if (it == justSubmitted_.end()) return std::nullopt;
  const JustSubmitted noted = it->second;
  justSubmitted_.erase(it);
  return noted;
}

std::unordered_map<std::uint64_t, std::int32_t> RevisionTables::CopyJustSubmitted() const {
  std::unordered_map<std::uint64_t, std::int32_t> revisions;
  for (const auto& [wuid, noted] : justSubmitted_) revisions.emplace(wuid, noted.revision);
  return revisions;
}

void RevisionTables::LoadRefreshCache(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (auto cache = LoadRecord<OrderedMap<std::uint64_t, RefreshCacheFileData>>(path)) {
    refreshCache_.clear();
    for (const auto& [wuid, data] : *cache) refreshCache_[wuid] = data;
    refreshCacheLoaded_ = true;
  }
}

void RevisionTables::ClearRefreshCache() {
  refreshCache_.clear();
  refreshCacheLoaded_ = false;
}

const RefreshCacheFileData* RevisionTables::FindRefreshCache(std::uint64_t wuid) const {
  if (!refreshCacheLoaded_) return nullptr;
  auto it = refreshCache_.find(wuid);
  return it == refreshCache_.end() ? nullptr : &it->second;
}

}  // namespace tavrin
