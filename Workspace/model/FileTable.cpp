// The file table over absl::flat_hash_map (identifiers are spread by its own hash).
#include "Workspace/model/FileTable.h"

#include <absl/container/flat_hash_map.h>

#include <vector>

namespace tavrin {

struct FileTable::Slots {
  absl::flat_hash_map<std::uint64_t, std::shared_ptr<WorkspaceFile>> map;
};

FileTable::FileTable() : slots_(std::make_unique<Slots>()) {}
FileTable::~FileTable() = default;

std::shared_ptr<WorkspaceFile> FileTable::Find(std::uint64_t id) const {
  const auto it = slots_->map.find(id);
  return it == slots_->map.end() ? nullptr : it->second;
}

bool FileTable::Insert(std::uint64_t id, const std::shared_ptr<WorkspaceFile>& file) {
  return slots_->map.try_emplace(id, file).second;
}

void FileTable::Assign(std::uint64_t id, const std::shared_ptr<WorkspaceFile>& file) {
  slots_->map.insert_or_assign(id, file);
}

namespace {
// How many entries ahead a slot is fetched: enough to cover a fetch from memory.
constexpr std::size_t kFetchAhead = 8;

// The references the table is to hold, taken before any slot is written. Taking a reference is a
// locked instruction, which waits for every store before it: taken while the slots are filled, it
// would wait for each slot's line in turn (they are mostly not in the cache), where plain stores of
// references already taken let those fetches overlap.
std::vector<std::shared_ptr<WorkspaceFile>> References(const std::shared_ptr<WorkspaceFile>* files, std::size_t count) {
  return std::vector<std::shared_ptr<WorkspaceFile>>(files, files + count);
}
}  // namespace

void FileTable::InsertAll(const std::uint64_t* ids, const std::shared_ptr<WorkspaceFile>* files, std::size_t count,
                          char* inserted) {
  auto& map = slots_->map;
  map.reserve(map.size() + count);
  auto references = References(files, count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kFetchAhead < count) map.prefetch(ids[i + kFetchAhead]);
    // An entry already under the identifier leaves the reference where it is.
    inserted[i] = map.try_emplace(ids[i], std::move(references[i])).second ? 1 : 0;
  }
}

void FileTable::AssignAll(const std::uint64_t* ids, const std::shared_ptr<WorkspaceFile>* files, std::size_t count) {
  AssignAll(ids, References(files, count));
}

void FileTable::AssignAll(const std::uint64_t* ids, std::vector<std::shared_ptr<WorkspaceFile>> files) {
  auto& map = slots_->map;
  const std::size_t count = files.size();
  map.reserve(map.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kFetchAhead < count) map.prefetch(ids[i + kFetchAhead]);
    map.insert_or_assign(ids[i], std::move(files[i]));
  }
}

bool FileTable::Erase(std::uint64_t id) { return slots_->map.erase(id) > 0; }

void FileTable::Reserve(std::size_t count) { slots_->map.reserve(count); }

std::size_t FileTable::Size() const { return slots_->map.size(); }

void FileTable::ForEachEntry(Visitor visitor, void* context) const {
  for (const auto& [id, file] : slots_->map) visitor(context, id, file);
}

}  // namespace tavrin
