// The repository change lists of each link: entered into the model, kept as JSON batches (the
// durable record) and as the binary digest that rebuilds the model at start-up.
#include "Workspace/store/RepositoryChangeLists.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "Common/ParallelFor.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/store/ChangeListDigest.h"
#include "Workspace/store/FileBytes.h"
#include "Workspace/store/PartsInSteps.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
bool ParseDecimal(std::string_view text, T& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// "F-L.json": the first and last Id of a batch.
bool ParseBatchFileName(const std::string& name, std::uint64_t& first, std::uint64_t& last) {
  if (!name.ends_with(".json")) return false;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
  const auto dash = stem.find('-');
  return dash != std::string_view::npos && ParseDecimal(stem.substr(0, dash), first) &&
         ParseDecimal(stem.substr(dash + 1), last);
}

// The numbered sub-folders of "<change-list folder>/json" in ascending order.
std::vector<std::pair<std::int32_t, fs::path>> BatchFolders(const std::string& changeListFolder) {
  std::vector<std::pair<std::int32_t, fs::path>> folders;
  std::error_code ec;
  for (fs::directory_iterator it(changeListFolder + "/json", ec), end; !ec && it != end; it.increment(ec)) {
    std::int32_t number = 0;
    if (it->is_directory(ec) && ParseDecimal(it->path().filename().string(), number))
      folders.emplace_back(number, it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The last Id named by the batch files, when any file is named "F-L.json". Batches do not overlap
// and a batch lies in the folder of its first Id, so the newest is in the last folder that holds one.
std::optional<std::uint64_t> NewestBatchId(const std::string& changeListFolder) {
  const auto folders = BatchFolders(changeListFolder);
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    std::optional<std::uint64_t> newest;
    std::error_code ec;
    for (fs::directory_iterator it(folder->second, ec), end; !ec && it != end; it.increment(ec)) {
      std::uint64_t first = 0, last = 0;
      if (ParseBatchFileName(it->path().filename().string(), first, last)) newest = std::max(newest.value_or(0), last);
    }
    if (newest) return newest;
  }
  return std::nullopt;
}

std::size_t StoredOperationCount(const ChangeListArray& changeLists) {
  std::size_t count = 0;
  for (const auto& changeList : changeLists)
    if (changeList && changeList->O) count += changeList->O->size();
  return count;
}

// The change lists after the digest's are read from their batches at start-up until they hold
// this many operations (and a sixteenth of the digest's); then the digest is written whole again.
constexpr std::size_t kMinimumDigestTailOperations = 2000;
bool DigestTailTooLong(std::size_t tailOperations, std::size_t digestOperations) {
  return tailOperations > std::max(kMinimumDigestTailOperations, digestOperations / 16);
}

// One path component as the digest may name a folder or file.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The most files made in one call to the model, and the files of the first call of a run.
constexpr std::size_t kFilesMadeAtOnce = 1024;
constexpr std::size_t kFirstFilesMadeAtOnce = 128;

// A start-up resolves the digest's operations in chunks of about this many, on up to this many
// threads.
constexpr std::size_t kOperationsResolvedTogether = 1024;
constexpr unsigned kResolvingThreads = 4;

}  // namespace

std::string RepositoryChangeLists::Folder(const RepositoryLink& link) { return link.Folder() + "/changelists"; }

std::string RepositoryChangeLists::BatchPath(const RepositoryLink& link, std::uint64_t firstId, std::uint64_t lastId) {
  return Folder(link) + "/json/" + std::to_string(firstId / 1000) + "/" + std::to_string(firstId) + "-" +
         std::to_string(lastId) + ".json";
}

// ---- Start-up ----

void RepositoryChangeLists::LoadLink(RepositoryLink& link, const std::function<void()>& beforeEntering) {
  const std::string folder = Folder(link);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  if (LoadFromDigest(link, beforeEntering)) {
    const auto state = digestStates_.find(link.UID());
    if (state == digestStates_.end() || !DigestTailTooLong(state->second.tailOperations, state->second.operations))
      return;
  } else {
    LoadFromBatches(link, beforeEntering);
  }
  if (!host_.SavesMetadata()) return;
  try {
    SaveDigest(folder + "/digest.bin", link, CopyOf(link));
  } catch (const std::exception& e) {
    if (const auto* logger = host_.Logger())
      logger->Error("The change-list digest of repository " + link.Repository() + " could not be written: " + e.what());
  }
}

bool RepositoryChangeLists::LoadFromDigest(RepositoryLink& link, const std::function<void()>& beforeEntering) {
  const auto start = std::chrono::steady_clock::now();
  const std::string folder = Folder(link);
  const std::string path = folder + "/digest.bin";
  const auto bytes = FileBytes::Read(path);
  if (!bytes) return false;
  ChangeListDigest digest;
  std::string error;
  auto refuse = [&](const std::string& reason) {
    if (const auto* logger = host_.Logger())
      logger->Warn("The change-list digest '" + path + "' is not used: " + reason);
    return false;
  };
  if (!DecodeChangeListDigest(bytes->Bytes(), digest, error)) return refuse(error);
  // The batches are written first and are the record: a digest that names change lists no batch
  // holds is not used; the change lists of batches after the digest's are read from the batches.
  const auto newestBatch = NewestBatchId(folder);
  const std::uint64_t newestDigest = digest.ChangeLists.empty() ? 0 : digest.ChangeLists.back()->Id;
  if (!newestBatch || *newestBatch < newestDigest)
    return refuse("it ends at change list " + std::to_string(newestDigest) + ", the batches at " +
                  std::to_string(newestBatch.value_or(0)));

  // Folders, level by level: each parent is known before its children.
  std::unordered_map<std::uint64_t, WorkspaceDirectory*> directories{{0, link.Root()}};
  for (RepositoryLink* nested : link.NestedLinks())
    directories.emplace(Utils::GenerateUID(nested->WorkspacePath()), nested->Root());
  for (const auto& level : digest.Levels) {
    for (const auto& entry : level) {
      auto parent = directories.find(entry.ParentRUID);
      if (parent == directories.end() || !parent->second)
        return refuse("folder " + std::to_string(entry.ParentRUID) + " is not known");
      if (parent->second->Link() != &link) continue;
      for (const auto& name : entry.ChildNames) {
        if (!IsPlainName(name)) return refuse("a folder name is not one path component");
        WorkspaceDirectory* child = host_.GetOrCreateDirectory(parent->second->Name() + "/" + name);
        if (!child) return refuse("a folder lies outside the workspace");
        directories[child->RUID()] = child;
      }
    }
  }

  // Every operation names its file by repository path again before any change list is applied,
  // so a digest that cannot be resolved changes no file. An add at revision 1 names its folder
  // and its own name: the folder is kept for the operation, so that its file is made there without
  // a search. An operation that names its file by RUID takes the path of the first operation of
  // the digest that named that file; only those RUIDs are gathered.
  std::unordered_set<std::uint64_t> namedByUID;
  std::size_t newFiles = 0;
  for (std::size_t c = 0; c < digest.ChangeLists.size(); ++c) {
    const auto& operations = *digest.ChangeLists[c]->O;
    for (std::size_t o = 0; o < operations.size(); ++o) {
      if (digest.References[c][o].kind == DigestFileReference::Kind::FileUID)
        namedByUID.insert(operations[o]->RUID);
      else
        ++newFiles;
    }
  }
  // The operations are resolved in chunks side by side. A chunk ends where an allocation of
  // operations ends, so that the texts an allocation keeps are written by one thread only; the
  // model is only read (the folders' table and names), and each chunk notes in order the first
  // path of each file that a later operation names by RUID.
  struct Chunk {
    std::size_t changeList = 0, begin = 0, end = 0;
    std::vector<std::pair<std::uint64_t, const CompactString*>> paths;
    std::string refusal;
  };
  std::vector<Chunk> chunks;
  std::vector<std::vector<WorkspaceDirectory*>> parents(digest.ChangeLists.size());
  for (std::size_t c = 0; c < digest.ChangeLists.size(); ++c) {
    const auto& references = digest.References[c];
    parents[c].assign(references.size(), nullptr);
    for (std::size_t begin = 0; begin < references.size();) {
      std::size_t end = std::min(references.size(), begin + kOperationsResolvedTogether);
      while (end < references.size() && references[end].texts == references[end - 1].texts) ++end;
      chunks.push_back(Chunk{c, begin, end, {}, {}});
      begin = end;
    }
  }
  const std::string& linkPath = link.WorkspacePath();
  auto resolve = [&](Chunk& chunk) {
    const auto& operations = *digest.ChangeLists[chunk.changeList]->O;
    const auto& references = digest.References[chunk.changeList];
    auto& folders = parents[chunk.changeList];
    auto notePath = [&](const ChangeList::Operation& op) {
      if (!namedByUID.empty() && namedByUID.contains(op.RUID)) chunk.paths.emplace_back(op.RUID, &op.F);
    };
    std::string file;  // one buffer for every added file's path
    // The files of a folder follow each other: its entry is looked up once for them.
    auto lastParent = directories.end();
    // The folder's part of the path ("<folder>/") is hashed once for its files.
    std::size_t folderPart = 0;
    std::optional<Utils::FolderPathUIDs> folderUIDs;
    for (std::size_t o = chunk.begin; o < chunk.end; ++o) {
      const auto& reference = references[o];
      if (reference.kind == DigestFileReference::Kind::Path) {
        notePath(*operations[o]);
      } else if (reference.kind == DigestFileReference::Kind::ParentAndName) {
        if (lastParent == directories.end() || lastParent->first != reference.uid) {
          lastParent = directories.find(reference.uid);
          folderUIDs.reset();
        }
        const auto parent = lastParent;
        if (parent == directories.end() || !parent->second || parent->second->Link() != &link)
          return void(chunk.refusal = "the folder of an added file is not known");
        if (!IsPlainName(reference.name)) return void(chunk.refusal = "a file name is not one path component");
        if (!folderUIDs) {
          // The folder's repository name: its workspace name below the link's folder.
          const std::string& folder = parent->second->Name();
          const std::size_t below = std::min(folder.size(), linkPath.size());
          file.assign(folder, below).append(1, '/');
          folderPart = file.size();
          folderUIDs.emplace(file);
        }
        file.resize(folderPart);
        file.append(reference.name);
        operations[o]->RUID = folderUIDs->Of(file);
        SetDigestPath(*operations[o], reference, file);
        folders[o] = parent->second;
        notePath(*operations[o]);
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kResolvingThreads);
  ParallelFor(chunks.size(), threads, [&](std::size_t i) {
    try {
      resolve(chunks[i]);
    } catch (const std::exception& e) {
      chunks[i].refusal = e.what();
    }
  });
  std::unordered_map<std::uint64_t, const CompactString*> paths;
  paths.reserve(namedByUID.size());
  for (const Chunk& chunk : chunks) {
    if (!chunk.refusal.empty()) return refuse(chunk.refusal);
    for (const auto& [ruid, path] : chunk.paths) paths.emplace(ruid, path);
  }
  for (std::size_t c = 0; c < digest.ChangeLists.size(); ++c) {
    const auto& operations = *digest.ChangeLists[c]->O;
    for (std::size_t o = 0; o < operations.size(); ++o) {
      if (digest.References[c][o].kind != DigestFileReference::Kind::FileUID) continue;
      auto known = paths.find(operations[o]->RUID);
      if (known != paths.end()) {
        SetDigestPath(*operations[o], digest.References[c][o], **known->second);
      } else if (auto file = link.GetWorkspaceFileByRUID(operations[o]->RUID)) {
        SetDigestPath(*operations[o], digest.References[c][o], link.WorkspaceNameToRepositoryName(file->Name()));
      } else {
        return refuse("file " + std::to_string(operations[o]->RUID) + " is not known");
      }
    }
  }
  // At most one file per operation that does not name its file by RUID joins the tables: room for
  // them all at once.
  if (beforeEntering) beforeEntering();
  host_.ReserveFiles(newFiles);
  link.ReserveFiles(newFiles);
  for (std::size_t c = 0; c < digest.ChangeLists.size(); ++c) Add(link, digest.ChangeLists[c], &parents[c]);
  DigestState state{newestDigest, StoredOperationCount(digest.ChangeLists), 0};
  if (*newestBatch > newestDigest) {
    const ChangeListArray tail = ReadBatchesAfter(link, newestDigest);
    for (const auto& changeList : tail) Add(link, changeList);
    state.tailOperations = StoredOperationCount(tail);
  }
  digestStates_[link.UID()] = state;
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_LoadedBinaryDigestForRepositoryInSeconds,
                              link.Repository(), SecondsSince(start));
  return true;
}

ChangeListArray RepositoryChangeLists::ReadBatchesAfter(const RepositoryLink& link, std::uint64_t after) const {
  // A batch lies in the folder of its first Id, and the batches after a digest's (or a model's)
  // newest change list begin after it.
  std::vector<std::pair<std::uint64_t, fs::path>> batches;
  for (const auto& [number, folder] : BatchFolders(Folder(link))) {
    if (static_cast<std::uint64_t>(number) < after / 1000) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::uint64_t first = 0, last = 0;
      if (ParseBatchFileName(it->path().filename().string(), first, last) && last > after)
        batches.emplace_back(first, it->path());
    }
  }
  std::sort(batches.begin(), batches.end());
  ChangeListArray out;
  for (const auto& [first, path] : batches) {
    const auto text = Utils::ReadAllText(path);
    auto batch = text ? Utils::DeserializeFromJsonString<ChangeListArray>(*text) : nullptr;
    if (!batch) {
      DiagLogExtensions::DiagError(host_.Logger(),
                                   DiagTextId::Workspace_Log_FailedToLoadTheChangeListsADatabaseRebuildIsRequired);
      if (const auto* logger = host_.Logger()) logger->Error("Unreadable change-list batch: " + path.string());
      continue;
    }
    for (const auto& changeList : *batch)
      if (changeList && changeList->Id > after && (out.empty() || changeList->Id > out.back()->Id))
        out.push_back(changeList);
  }
  return out;
}

bool RepositoryChangeLists::DigestStays(const RepositoryLink& link, const ChangeListArray& kept) const {
  const auto state = digestStates_.find(link.UID());
  if (state == digestStates_.end()) return false;
  // A start-up reads from the batches only the change lists above the digest's newest, in the
  // order of the batches' first ids: one that landed late, below the digest's newest or below one
  // the link already kept (a batch reaching over it would hide it), goes into the digest itself.
  const std::uint64_t held = link.Description().MostRecentCLID;
  const std::uint64_t digested = state->second.newest;
  const bool late = std::any_of(kept.begin(), kept.end(), [&](const std::shared_ptr<ChangeList>& changeList) {
    return changeList && (changeList->Id <= held || changeList->Id <= digested);
  });
  std::error_code ec;
  return !late && fs::exists(Folder(link) + "/digest.bin", ec) &&
         !DigestTailTooLong(state->second.tailOperations + StoredOperationCount(kept), state->second.operations);
}

void RepositoryChangeLists::KeepDigestUpToDate(RepositoryLink& link, const ChangeListArray& kept) {
  if (DigestStays(link, kept)) {
    // The digest stays as it is; the next start-up reads these from their batches.
    digestStates_.at(link.UID()).tailOperations += StoredOperationCount(kept);
    return;
  }
  SaveDigest(Folder(link) + "/digest.bin", link, CopyOf(link));
}

void RepositoryChangeLists::SaveBatchesAndDigest(RepositoryLink& link, const std::vector<ChangeListArray>& batches,
                                                 const ChangeListArray& kept) {
  if (DigestStays(link, kept)) {
    for (const auto& batch : batches) SaveBatch(link, batch);
    digestStates_.at(link.UID()).tailOperations += StoredOperationCount(kept);
    return;
  }
  // The digest's text is made while the batches are written (both only read the change lists and
  // the folders and names of their files), and written once they are all saved.
  const auto start = std::chrono::steady_clock::now();
  const ChangeListArray all = CopyOf(link);
  std::future<std::optional<std::string>> encoded =
      std::async(std::launch::async | std::launch::deferred, [this, &link, &all] { return EncodeDigest(link, all); });
  for (const auto& batch : batches) SaveBatch(link, batch);
  WriteDigest(Folder(link) + "/digest.bin", link, all, encoded.get(), start);
}

void RepositoryChangeLists::LoadFromBatches(RepositoryLink& link, const std::function<void()>& beforeEntering) {
  const auto start = std::chrono::steady_clock::now();
  if (beforeEntering) beforeEntering();
  for (const auto& [number, folder] : BatchFolders(Folder(link))) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::exists(folder / "digest.json", ec)) {
      files.push_back(folder / "digest.json");
    } else {
      // Batches in the order of their first Id, so every file's history stays in revision order.
      std::vector<std::pair<std::uint64_t, fs::path>> batches;
      std::vector<fs::path> others;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::uint64_t first = 0, last = 0;
        if (ParseBatchFileName(it->path().filename().string(), first, last))
          batches.emplace_back(first, it->path());
        else
          others.push_back(it->path());
      }
      std::sort(batches.begin(), batches.end());
      std::sort(others.begin(), others.end());
      for (auto& [first, path] : batches) files.push_back(std::move(path));
      for (auto& path : others) files.push_back(std::move(path));
    }
    for (const auto& file : files) {
      const auto text = Utils::ReadAllText(file);
      auto batch = text ? Utils::DeserializeFromJsonString<ChangeListArray>(*text) : nullptr;
      if (!batch) {
        DiagLogExtensions::DiagError(host_.Logger(),
                                     DiagTextId::Workspace_Log_FailedToLoadTheChangeListsADatabaseRebuildIsRequired);
        if (const auto* logger = host_.Logger()) logger->Error("Unreadable change-list batch: " + file.string());
        continue;
      }
      for (const auto& changeList : *batch)
        if (changeList) Add(link, changeList);
    }
  }
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_LoadedJsonDigestForRepositoryInSeconds,
                              link.Repository(), SecondsSince(start));
}

// ---- Saving ----

void RepositoryChangeLists::SaveDigest(const std::string& path, RepositoryLink& link,
                                       const ChangeListArray& changeLists) {
  const auto start = std::chrono::steady_clock::now();
  WriteDigest(path, link, changeLists, EncodeDigest(link, changeLists), start);
}

std::optional<std::string> RepositoryChangeLists::EncodeDigest(const RepositoryLink& link,
                                                               const ChangeListArray& changeLists) const {
  // The digest has codes for the seven file operations only; anything else (a folder rename)
  // would read back as a file operation. Such a link keeps no digest and starts from its batches.
  for (const auto& changeList : changeLists) {
    if (!changeList || !changeList->O) continue;
    for (const auto& op : *changeList->O) {
      if (op && ChangeListDigestFormat::OpCode(op->Op) == 0) {
        if (const auto* logger = host_.Logger())
          logger->Warn("No digest for repository " + link.Repository() + ": change list " +
                       std::to_string(changeList->Id) + " holds an operation the digest cannot name.");
        return std::nullopt;
      }
    }
  }
  // The folders above every file the change lists touch, grouped by depth below the link's root.
  std::map<std::uint16_t, std::vector<const WorkspaceDirectory*>> byDepth;
  std::unordered_set<const WorkspaceDirectory*> gathered;
  for (const auto& changeList : changeLists) {
    if (!changeList || !changeList->O) continue;
    for (const auto& op : *changeList->O) {
      if (!op) continue;
      const auto file = link.GetWorkspaceFileByRUID(op->RUID);
      if (!file) continue;
      for (const WorkspaceDirectory* folder = file->Parent();
           folder && folder != link.Root() && folder->Link() == &link && gathered.insert(folder).second;
           folder = folder->Parent())
        byDepth[folder->RepositoryDepth()].push_back(folder);
    }
  }
  auto ruidOf = [&](const WorkspaceDirectory* folder) -> std::uint64_t {
    return folder == link.Root() ? 0 : folder->RUID();
  };
  std::vector<DigestLevel> levels;
  for (const auto& [depth, folders] : byDepth) {
    DigestLevel level;
    std::unordered_map<std::uint64_t, std::size_t> entries;
    for (const WorkspaceDirectory* folder : folders) {
      const std::uint64_t parent = ruidOf(folder->Parent());
      auto [it, added] = entries.try_emplace(parent, level.size());
      if (added) level.push_back(DigestDirectoryEntry{parent, {}});
      level[it->second].ChildNames.push_back(folder->FolderName());
    }
    levels.push_back(std::move(level));
  }
  return EncodeChangeListDigest(levels, changeLists, [&](std::uint64_t ruid) {
    std::optional<DigestFileInfo> info;
    if (auto file = link.GetWorkspaceFileByRUID(ruid))
      info = DigestFileInfo{ruidOf(file->Parent()), std::string(file->FileName())};
    return info;
  });
}

void RepositoryChangeLists::WriteDigest(const std::string& path, const RepositoryLink& link,
                                        const ChangeListArray& changeLists, const std::optional<std::string>& bytes,
                                        std::chrono::steady_clock::time_point start) {
  if (!bytes) {
    Utils::RemoveFileIfPresent(path, host_.Logger());
    digestStates_.erase(link.UID());
    return;
  }
  fs::create_directories(fs::path(path).parent_path());
  WorkspaceFailpoints::SaveScope scope(fs::path(path).filename().string());
  Utils::SaveStringToFile(*bytes, path, true);
  std::size_t count = 0;
  std::uint64_t newest = 0;
  for (const auto& changeList : changeLists) {
    count += changeList ? 1 : 0;
    if (changeList) newest = std::max(newest, changeList->Id);
  }
  digestStates_[link.UID()] = DigestState{newest, StoredOperationCount(changeLists), 0};
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_SavedDigestContainingChangeListsInSeconds,
                              count, SecondsSince(start));
}

void RepositoryChangeLists::SaveBatch(RepositoryLink& link, const ChangeListArray& batch) {
  std::optional<std::uint64_t> first, last;
  for (const auto& changeList : batch) {
    if (!changeList) continue;
    if (!first) first = changeList->Id;
    last = changeList->Id;
  }
  if (!first) return;
  const std::string path = BatchPath(link, *first, *last);
  fs::create_directories(fs::path(path).parent_path());
  WorkspaceFailpoints::SaveScope scope(fs::path(path).filename().string());
  Utils::SaveStringToFile(Utils::SerializeJson(batch), path, true);
}

void RepositoryChangeLists::SaveReceived(RepositoryLink& link, const ChangeListArray& batch) {
  std::uint64_t newest = 0;
  for (const auto& changeList : batch)
    if (changeList) newest = std::max(newest, changeList->Id);
  if (newest == 0) return;
  SaveBatch(link, batch);
  KeepDigestUpToDate(link, batch);
  if (newest > link.Description().MostRecentCLID) {
    link.Description().MostRecentCLID = newest;
    if (!link.Save())
      throw std::runtime_error("The description of repository link " + std::to_string(link.UID()) +
                               " could not be saved.");
  }
}

// ---- The model ----

void RepositoryChangeLists::Add(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList,
                                const std::vector<WorkspaceDirectory*>* parents) {
  if (!changeList) return;
  {
    MutexLock guard(tablesLock_);
    auto& table = byLink_[link.UID()];
    if (!table.emplace(changeList->Id, changeList).second) {
      DiagLogExtensions::DiagError(host_.Logger(),
                                   DiagTextId::Workspace_Log_TryingToAddChangeListMoreThanOnceToRepository,
                                   changeList->Id, link.Repository());
      return;
    }
    byId_.try_emplace(changeList->Id, changeList);
  }
  ApplyToFiles(link, changeList, parents);
}

void RepositoryChangeLists::EnterNewFiles(const std::vector<std::shared_ptr<ChangeList::Operation>>& operations,
                                          const std::vector<std::size_t>& makes,
                                          const std::vector<std::shared_ptr<WorkspaceFile>>& files,
                                          const NewFilesGiven& given) {
  for (const auto& [file, before] : given.renamed) host_.FollowRenameOnDisk(before, *file);
  // The files of each folder not given their operations yet take them in order under one hold of
  // its lock, then follow their renames; all of them are marked as on the depot at once (the
  // folders above count them once per run).
  std::vector<WorkspaceFile*> sameFolder;
  std::vector<WorkspaceFile*> sameFolderTaking;
  std::vector<WorkspaceFile::OperationPtr> sameFolderOperations;
  std::vector<std::pair<WorkspaceFile*, std::string>> renamed;
  auto addToFolder = [&] {
    if (sameFolder.empty()) return;
    WorkspaceFile::AddOperationsInOneFolder(sameFolderTaking, sameFolderOperations, renamed);
    for (const auto& [file, before] : renamed) host_.FollowRenameOnDisk(before, *file);
    WorkspaceFile::SetFlagOnFilesOfOneFolder(sameFolder, kPresentOnDepot);
    sameFolder.clear();
    sameFolderTaking.clear();
    sameFolderOperations.clear();
    renamed.clear();
  };
  for (std::size_t i = 0; i < makes.size() && i < files.size(); ++i) {
    WorkspaceFile* file = files[i].get();
    if (!file) continue;  // refused (logged) as outside the workspace
    if (!sameFolder.empty() && sameFolder.back()->Parent() != file->Parent()) addToFolder();
    sameFolder.push_back(file);
    if (i < given.operations.size() && given.operations[i]) continue;
    sameFolderTaking.push_back(file);
    sameFolderOperations.push_back(operations[makes[i]]);
  }
  addToFolder();
  std::vector<std::pair<std::uint64_t, bool>> deletedAtHead;
  deletedAtHead.reserve(makes.size());
  for (std::size_t i = 0; i < makes.size() && i < files.size(); ++i) {
    if (!files[i]) continue;
    const bool deleted = operations[makes[i]]->Op == FileOperationNames::Delete;
    files[i]->SetFlag(kDeletedAtHead, deleted);
    deletedAtHead.emplace_back(files[i]->WUID(), deleted);
  }
  revisions_.SetDeletedAtHead(deletedAtHead);
}

RepositoryChangeLists::NewFilesGiven RepositoryChangeLists::GiveOperationsToFilesMadeAhead(
    const std::vector<std::shared_ptr<ChangeList::Operation>>& operations, const std::vector<std::size_t>& makes,
    const FilesMadeInFolders& files) {
  NewFilesGiven given;
  if (!files.madeAhead) return given;
  given.operations.assign(makes.size(), 0);
  std::vector<WorkspaceFile*> sameFolder;
  std::vector<WorkspaceFile::OperationPtr> sameFolderOperations;
  auto addToFolder = [&] {
    WorkspaceFile::AddOperationsInOneFolder(sameFolder, sameFolderOperations, given.renamed);
    sameFolder.clear();
    sameFolderOperations.clear();
  };
  for (std::size_t i = 0; i < makes.size() && i < files.made.size() && i < files.accepted.size(); ++i) {
    // A file its link refused stands for the link's own, which takes the operation in the model.
    if (!files.accepted[i] || !files.made[i]) continue;
    WorkspaceFile* file = files.made[i].get();
    if (!sameFolder.empty() && sameFolder.back()->Parent() != file->Parent()) addToFolder();
    sameFolder.push_back(file);
    sameFolderOperations.push_back(operations[makes[i]]);
    given.operations[i] = 1;
  }
  addToFolder();
  return given;
}

namespace {

// An operation read from the digest holds its change list already: only one read another way (or
// held by another) is given it, which spares two locked reference counts per operation.
void GiveChangeList(ChangeList::Operation& op, const std::shared_ptr<ChangeList>& changeList) {
  if (op.OwnerChangeList.owner_before(changeList) || changeList.owner_before(op.OwnerChangeList))
    op.OwnerChangeList = changeList;
}

}  // namespace

std::optional<std::string> RepositoryChangeLists::WorkspaceNameOf(const RepositoryLink& link,
                                                                  const ChangeList& changeList,
                                                                  const ChangeList::Operation& op) const {
  if (!op.F || !op.F->starts_with("/")) {
    if (const auto* logger = host_.Logger())
      logger->Error("Change list " + std::to_string(changeList.Id) + " names a file without a repository path.");
    return std::nullopt;
  }
  std::string workspaceName = link.WorkspacePath();
  workspaceName += *op.F;
  if (link.DoesFileBelongToASubRepository(workspaceName)) {
    DiagLogExtensions::DiagWarn(host_.Logger(),
                                DiagTextId::Workspace_Log_RepositoryIsIgnoringFileSinceItBelongsToASubRepository,
                                link.WorkspacePath(), *op.F);
    return std::nullopt;
  }
  return workspaceName;
}

void RepositoryChangeLists::EnterRunOfNewFiles(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList,
                                               std::size_t begin, std::size_t end,
                                               const std::vector<WorkspaceDirectory*>& parents) {
  const auto& operations = *changeList->O;
  // In parts of about a thousand, so that the work lists stay in the cache and the worker's step
  // begins soon after the first part's files are named: each part's files are named, made (file
  // objects, touching nothing of the model), entered in its links' tables and given their
  // operations (files not yet in the tree, each under its folder's lock), then entered in the
  // model; the first three steps run on threads of their own, a part or two ahead of the worker.
  struct Part {
    std::vector<std::size_t> makes;
    std::vector<NewFileInFolder> wanted;
    FilesMadeInFolders files;
    NewFilesGiven given;
  };
  // The first parts are smaller, so that each step begins soon: the worker's step, the slowest
  // with the making, waits only for a small part to pass the steps before it.
  std::vector<std::size_t> bounds{begin};
  for (std::size_t size = kFirstFilesMadeAtOnce; bounds.back() < end; size = std::min(2 * size, kFilesMadeAtOnce))
    bounds.push_back(std::min(end, bounds.back() + size));
  const std::size_t partCount = bounds.size() - 1;
  std::vector<Part> parts(partCount);
  auto name = [&](std::size_t i) {
    const std::size_t from = bounds[i];
    const std::size_t to = bounds[i + 1];
    Part& part = parts[i];
    part.wanted.reserve(to - from);
    part.makes.reserve(to - from);
    for (std::size_t at = from; at < to; ++at) {
      const auto& op = operations[at];
      GiveChangeList(*op, changeList);
      if (op->Op == "rdip") continue;
      auto workspaceName = WorkspaceNameOf(link, *changeList, *op);
      if (!workspaceName) continue;
      part.wanted.push_back(NewFileInFolder{std::move(*workspaceName), parents[at], op->RUID, true});
      part.makes.push_back(at);
    }
  };
  auto make = [&](std::size_t i) { parts[i].files = host_.MakeFilesInFolders(std::move(parts[i].wanted)); };
  auto enterInLinks = [&](std::size_t i) {
    Part& part = parts[i];
    host_.EnterFilesInLinks(part.files);
    part.given = GiveOperationsToFilesMadeAhead(operations, part.makes, part.files);
  };
  auto enterInModel = [&](std::size_t i) {
    Part part = std::move(parts[i]);
    EnterNewFiles(operations, part.makes, host_.EnterFilesInFolders(std::move(part.files)), part.given);
  };
  RunPartsInSteps(partCount, {name, make, enterInLinks, enterInModel});
}

std::vector<WorkspaceDirectory*> RepositoryChangeLists::FoldersOfNewFiles(RepositoryLink& link,
                                                                          const ChangeList& changeList) {
  const auto& operations = *changeList.O;
  std::vector<WorkspaceDirectory*> folders(operations.size(), nullptr);
  // Every file the change list names, by RUID and by WUID: one named twice goes the checked way
  // with the whole change list, so that no file is made twice.
  std::vector<std::uint64_t> ruids;
  std::vector<std::uint64_t> wuids;
  ruids.reserve(operations.size());
  wuids.reserve(operations.size());
  std::size_t newFiles = 0;
  std::string name;
  WorkspaceDirectory* folder = nullptr;  // the folder of the file before: a folder's files come together
  for (std::size_t o = 0; o < operations.size(); ++o) {
    const auto& op = operations[o];
    if (!op || op->Op == "rdip") continue;
    ruids.push_back(op->RUID);
    if (!op->F || !op->F->starts_with("/")) continue;
    name.assign(link.WorkspacePath()).append(*op->F);
    wuids.push_back(Utils::GenerateUID(name));
    // Only a file added at its first revision, whose name is a plain one below a folder of the
    // link, and that neither the link nor the model holds; anything else is entered alone.
    if (op->Op != FileOperationNames::Add || op->R != 1) continue;
    const std::size_t slash = name.rfind('/');
    if (slash == 0 || slash == std::string::npos || !ConfineWorkspacePath(name)) continue;
    if (link.DoesFileBelongToASubRepository(name) || link.GetWorkspaceFileByRUID(op->RUID) ||
        host_.FileByWUID(wuids.back()))
      continue;
    const std::string_view folderName(name.data(), slash);
    if (!folder || folder->Name() != folderName) folder = host_.GetOrCreateDirectory(std::string(folderName));
    // A folder the model holds in another letter case takes the checked way.
    if (!folder || folder->Link() != &link || folder->Name() != folderName) continue;
    folders[o] = folder;
    ++newFiles;
  }
  auto repeats = [](std::vector<std::uint64_t>& ids) {
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
  };
  if (newFiles == 0 || repeats(ruids) || repeats(wuids)) return {};
  host_.ReserveFiles(newFiles);
  link.ReserveFiles(newFiles);
  return folders;
}

void RepositoryChangeLists::ApplyToFiles(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList,
                                         const std::vector<WorkspaceDirectory*>* parents) {
  if (!changeList->O) return;
  const auto& operations = *changeList->O;
  // A change list that did not come from the digest names no folders: those of the files it adds
  // that are new to the model are found first, so that those files are made as the digest's are.
  std::vector<WorkspaceDirectory*> found;
  if (!parents) {
    found = FoldersOfNewFiles(link, *changeList);
    if (!found.empty()) parents = &found;
  }
  auto knownParent = [&](std::size_t o) { return parents && o < parents->size() && (*parents)[o] && operations[o]; };
  for (std::size_t o = 0; o < operations.size();) {
    // A run of files added at their first revision in known folders is new to the model: made there
    // at once, without a lookup (the link refuses a second file of one RUID), then given their
    // operations in order.
    if (knownParent(o)) {
      std::size_t runEnd = o;
      while (runEnd < operations.size() && knownParent(runEnd)) ++runEnd;
      EnterRunOfNewFiles(link, changeList, o, runEnd, *parents);
      o = runEnd;
      continue;
    }
    const auto& op = operations[o++];
    if (!op) continue;
    GiveChangeList(*op, changeList);
    if (op->Op == "rdip") continue;
    auto file = link.GetWorkspaceFileByRUID(op->RUID);
    if (!file) {
      const auto workspaceName = WorkspaceNameOf(link, *changeList, *op);
      if (!workspaceName) continue;
      file = host_.GetOrCreateFile(*workspaceName, nullptr);
      if (!file) continue;  // refused (logged) as outside the workspace
    }
    if (const auto before = file->AddOperation(op)) host_.FollowRenameOnDisk(*before, *file);
    file->SetFlag(kPresentOnDepot, true);
    const bool deleted = op->Op == FileOperationNames::Delete;
    file->SetFlag(kDeletedAtHead, deleted);
    revisions_.SetDeletedAtHead(file->WUID(), deleted);
  }
}

}  // namespace tavrin
