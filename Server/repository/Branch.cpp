#include "Server/repository/Branch.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "Common/base/TavrinRequest.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Server/ServerFailpoints.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonExtension = ".json";
constexpr std::string_view kBackupSuffix = ".backup";

std::uint64_t UtcTicksNow() { return static_cast<std::uint64_t>(DateTime::UtcNow().Ticks); }

std::size_t OperationCount(const std::shared_ptr<ChangeList>& cl) { return cl && cl->O ? cl->O->size() : 0; }

// Reads a stored record: the file, or its ".backup" when the file is missing or does not decode (a
// save interrupted between its two renames leaves only the backup). Null when neither gives a
// record; error is then empty when there was no file at all, else the reason of the last failure.
// usedBackup tells which of the two was read.
template <class T>
std::unique_ptr<T> LoadStored(const std::string& path, std::string& error, bool& usedBackup) {
  error.clear();
  usedBackup = false;
  const std::string backup = path + std::string(kBackupSuffix);
  for (const std::string* candidate : {&path, &backup}) {
    std::error_code ec;
    if (!fs::exists(*candidate, ec)) continue;
    auto text = Utils::LoadTextFromFile(*candidate, std::nullopt, false);
    if (!text) {
      error = "'" + *candidate + "' cannot be read";
      continue;
    }
    try {
      auto value = Utils::DeserializeJson<T>(*text);
      if (value) {
        usedBackup = candidate == &backup;
        return value;
      }
      error = "'" + *candidate + "' holds null";
    } catch (const std::exception& e) {
      error = "'" + *candidate + "': " + e.what();
    }
  }
  return nullptr;
}

// Saves a record with the safe save; a named failpoint of the test build may end the process at
// any step of it.
template <class T>
bool SaveStored(const T& record, const std::string& path) {
  ServerFailpoints::SaveScope scope(fs::path(path).filename().string());
  return Utils::SerializeAndSaveToFile(record, path, std::nullopt, true, Utils::FileSecrecy::OwnerOnly);
}

// "<digits>.json" -> the number; also "<digits>.json.backup" when backup is allowed.
bool ParseNumberedJsonName(std::string_view name, bool allowBackup, std::uint64_t& number, bool& isBackup) {
  isBackup = false;
  if (allowBackup && name.size() > kBackupSuffix.size() && name.ends_with(kBackupSuffix)) {
    name.remove_suffix(kBackupSuffix.size());
    isBackup = true;
  }
  if (!name.ends_with(kJsonExtension)) return false;
  name.remove_suffix(kJsonExtension.size());
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  return ec == std::errc() && end == name.data() + name.size();
}

// The entries of a folder; a listing that fails part-way gives what was read, with the reason.
std::vector<fs::directory_entry> ListFolder(const std::string& folder, std::string& error) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) error = "cannot list '" + folder + "': " + ec.message();
  return entries;
}

// The last write time of a file as local-time ticks; 0 when it cannot be read.
std::uint64_t LastWriteLocalTicks(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  const std::int64_t utc = DateTime::UnixEpochTicks +
                           static_cast<std::int64_t>(info.st_mtim.tv_sec) * DateTime::TicksPerSecond +
                           info.st_mtim.tv_nsec / 100;
  const std::int64_t local =
      utc + static_cast<std::int64_t>(DateTime::LocalOffsetMinutesAtUtc(utc)) * 60 * DateTime::TicksPerSecond;
  return local > 0 ? static_cast<std::uint64_t>(local) : 0;
}

}  // namespace

// Until Initialize names the branch, its lines go to the server's logger.
Branch::Branch() : logger_(&LogManager::GetLogger("[Server]")) {}
Branch::~Branch() = default;

std::string Branch::ChangeListFileRelativePath(std::uint64_t clid) {
  return std::to_string(clid / 1000) + "/" + std::to_string(clid / 100) + "/" + std::to_string(clid) + ".json";
}

std::string Branch::ChangeListMetadataFileRelativePath(std::uint64_t clid) {
  return std::to_string(clid / 1000) + "/" + std::to_string((clid % 1000) / 100) + "/" + std::to_string(clid) + ".json";
}

void Branch::Info(const std::string& text) const { LogManager::Write(logger_->Name(), LogManager::kInfo, text); }
void Branch::Warn(const std::string& text) const { logger_->Warn(text); }
void Branch::Error(const std::string& text) const { logger_->Error(text); }

// ---- Start-up ----

TavrinResult Branch::Initialize(BranchHost& host, const BranchDesc& desc) {
  host_ = &host;
  name_ = desc.Name.value_or(std::string());
  repositoryName_ = desc.RepositoryName.value_or(std::string());
  parentBranchName_ = desc.ParentBranchName.value_or(std::string());
  rootRevisionCLID_ = desc.RootRevisionCLID;
  logger_ =
      &LogManager::GetLogger("[Server][" + PrintablePathText(repositoryName_) + "][" + PrintablePathText(name_) + "]");

  // Both names become folder names: refuse anything that is not one plain name before a file is
  // touched.
  std::string reason;
  const auto repositoryFolder = PathComponent::Make(repositoryName_, &reason);
  if (!repositoryFolder)
    return TavrinResult(ResultCode::InvalidRepository,
                        "Repository name '" + PrintablePathText(repositoryName_) + "' cannot name a folder: " + reason);
  const auto branchFolder = PathComponent::Make(name_, &reason);
  if (!branchFolder)
    return TavrinResult(ResultCode::InvalidBranch,
                        "Branch name '" + PrintablePathText(name_) + "' cannot name a folder: " + reason);

  const std::string serverRoot = host.ServerRoot();
  branchRoot_ = (RelativePath(*repositoryFolder) / PathComponent::Checked("Branches") / *branchFolder)
                    .JoinTo(serverRoot + "Repos") +
                "/";
  changeListsPath_ = branchRoot_ + std::string(kChangeListsFolder) + "/";
  changeListMetadataPath_ = branchRoot_ + std::string(kChangeListMetadataFolder) + "/";
  fileOpsPath_ = branchRoot_ + std::string(kFileOpsFolder) + "/";

  directoryEntries_.emplace(0, std::make_unique<DirectoryEntry>("/", 0, 0, nullptr));

  if (parentBranchName_ != kNoParent) {
    TavrinResult inherited = LoadFromParentBranch();
    if (!inherited.Succeeded()) {
      Error(inherited.Msg.value_or(std::string()));
      return inherited;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  PopulateChangeListsAndFiles();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Info(LogManager::AotLog::Format("Populated change lists({0}) and file entries({1}) in {2}ms.",
                                  static_cast<std::uint64_t>(changeLists_.size()),
                                  static_cast<std::uint64_t>(fileEntries_.size()), static_cast<std::int64_t>(elapsed)));

  loadedLatestCLID_ = LatestCLID();
  loaded_ = true;

  LoadChangeListMetadata();
  PopulateFileOperations();

  // The branch's own copies of the server's records, which the server wrote before it loaded any
  // repository.
  std::string error;
  bool usedBackup = false;
  userDatabase_ = LoadStored<UserDatabase>(serverRoot + std::string(UserDatabase::FileName), error, usedBackup);
  if (userDatabase_)
    userDatabase_->Initialize();
  else
    Warn("No user database loaded" + (error.empty() ? std::string() : ": " + error));
  if (auto fsDatabase =
          LoadStored<FileServerDatabase>(serverRoot + std::string(FileServerDatabase::FileName), error, usedBackup))
    fileServerDatabase_ = std::move(*fsDatabase);
  else
    Warn("No file-server database loaded" + (error.empty() ? std::string() : ": " + error));
  std::shared_ptr<const ServerRules> rules =
      LoadStored<ServerRules>(serverRoot + std::string(ServerRules::FileName), error, usedBackup);
  if (!rules) Warn("No access rules loaded" + (error.empty() ? std::string() : ": " + error));
  ReplaceRules(std::move(rules));

  fileOpsTimeStamp_ = UtcTicksNow();
  return TavrinResult(ResultCode::Ok);
}

TavrinResult Branch::LoadFromParentBranch() {
  const Branch* parent = host_->FindLoadedBranch(parentBranchName_);
  if (parent == nullptr)
    return TavrinResult(ResultCode::InvalidBranch, "The parent branch '" + PrintablePathText(parentBranchName_) +
                                                       "' of branch '" + PrintablePathText(name_) + "' is not loaded.");
  // The change-list objects are shared with the parent, not copied.
  for (const auto& [clid, cl] : parent->ChangeLists()) {
    if (clid > rootRevisionCLID_) break;
    AddChangeList(cl);
  }
  return TavrinResult(ResultCode::Ok);
}

void Branch::PopulateChangeListsAndFiles() {
  std::error_code ec;
  if (!fs::is_directory(changeListsPath_, ec)) return;
  std::string error;
  std::vector<std::pair<int, std::string>> thousands;
  for (const auto& entry : ListFolder(changeListsPath_, error)) {
    std::error_code typeError;
    if (!entry.is_directory(typeError)) continue;
    int number = 0;
    if (Utils::TryParseInt32(entry.path().filename().string(), number))
      thousands.emplace_back(number, entry.path().string());
  }
  if (!error.empty()) Error("Change lists may be missing: " + error);
  // By number, so that folder 2 comes before folder 10.
  std::sort(thousands.begin(), thousands.end());
  for (const auto& [number, folder] : thousands) LoadThousand(number, folder);
}

// A thousand is read from its digest when that loads. Change-list files that the digest does not
// list (saved while it lagged behind, see SaveChangeList) or that were written after it are read as
// well and replace what the digest holds, and the digest is written again. Without a digest, the
// thousand is rebuilt from its change-list files in CLID order, and the digest written from them.
void Branch::LoadThousand(std::int64_t thousand, const std::string& folder) {
  // The change-list files present, by the CLID of their name; a file whose save stopped half-way
  // may be present only as its ".backup".
  std::map<std::uint64_t, std::string> files;
  std::string error;
  std::vector<std::string> subFolders;
  for (const auto& entry : ListFolder(folder, error)) {
    std::error_code typeError;
    if (entry.is_directory(typeError)) subFolders.push_back(entry.path().string());
  }
  std::sort(subFolders.begin(), subFolders.end());
  for (const std::string& subFolder : subFolders) {
    for (const auto& entry : ListFolder(subFolder, error)) {
      std::error_code typeError;
      if (!entry.is_regular_file(typeError)) continue;
      std::uint64_t clid = 0;
      bool isBackup = false;
      std::string name = entry.path().filename().string();
      if (!ParseNumberedJsonName(name, true, clid, isBackup)) continue;
      if (isBackup) name.resize(name.size() - kBackupSuffix.size());
      files.emplace(clid, subFolder + "/" + name);
    }
  }
  if (!error.empty()) Error("Change lists may be missing: " + error);

  // Loads the named files in CLID order; a file that does not decode is logged and skipped.
  auto loadFiles = [&](const std::vector<std::string>& paths) {
    std::vector<ChangeListPtr> loaded;
    for (const std::string& path : paths) {
      std::string loadError;
      bool usedBackup = false;
      auto cl = LoadStored<ChangeList>(path, loadError, usedBackup);
      if (!cl) {
        if (!loadError.empty())
          logger_->ErrorFormat("Failed de-serializing change list '{0}'. Exception: {1}", path, loadError);
        continue;
      }
      if (usedBackup)
        Warn("Read change list '" + path + "' from its backup" + (loadError.empty() ? "" : ": " + loadError));
      loaded.push_back(std::move(cl));
    }
    return loaded;
  };

  const std::string digestPath = folder + "/" + std::string(kDigestFileName);
  bool usedBackup = false;
  std::string digestError;
  auto digest = LoadStored<ChangeListArray>(digestPath, digestError, usedBackup);
  if (digest) {
    if (usedBackup) Warn("Read change list digest '" + digestPath + "' from its backup");
    // The change-list files are the record; the digest is read in their place only while it agrees
    // with them. Files it does not list, and files written after it, are read; a listed change
    // list whose file is gone is written again from the digest.
    std::error_code timeError;
    const auto digestTime =
        fs::last_write_time(usedBackup ? digestPath + std::string(kBackupSuffix) : digestPath, timeError);
    const bool digestTimeKnown = !timeError;
    std::map<std::uint64_t, ChangeListPtr> listed;
    for (auto& cl : *digest) {
      if (cl) listed[cl->Id] = std::move(cl);
    }
    std::vector<std::string> toRead;
    std::vector<ChangeListPtr> toRewrite;
    std::size_t newer = 0;
    for (const auto& [clid, path] : files) {
      // Only files of this thousand: the digest written after reading them is this thousand's.
      if (static_cast<std::int64_t>(clid / 1000) != thousand) continue;
      if (!listed.contains(clid)) {
        toRead.push_back(path);
        continue;
      }
      std::error_code fileTimeError;
      const auto fileTime = fs::last_write_time(path, fileTimeError);
      if (digestTimeKnown && !fileTimeError && fileTime > digestTime) {
        toRead.push_back(path);
        ++newer;
      }
    }
    for (const auto& [clid, cl] : listed) {
      if (static_cast<std::int64_t>(clid / 1000) == thousand && !files.contains(clid)) toRewrite.push_back(cl);
    }
    if (toRead.empty() && toRewrite.empty()) {
      std::size_t operations = 0;
      for (auto& [clid, cl] : listed) {
        operations += OperationCount(cl);
        AddChangeList(std::move(cl));
      }
      if (thousand >= 0) digestLags_[static_cast<std::uint64_t>(thousand)] = DigestLag{true, operations, 0, 0};
      return;
    }
    if (newer > 0)
      Warn("Change list digest '" + digestPath + "' is older than " + std::to_string(newer) +
           " of the change-list files it lists; they are read.");
    if (toRead.size() > newer)
      Info("Reading " + std::to_string(toRead.size() - newer) + " change lists that the digest '" + digestPath +
           "' does not list yet.");
    for (ChangeListPtr& cl : loadFiles(toRead)) listed[cl->Id] = std::move(cl);
    for (auto& [clid, cl] : listed) AddChangeList(cl);
    for (const ChangeListPtr& cl : toRewrite) {
      Warn("Change list " + std::to_string(cl->Id) + " has no file; it is written again from the digest '" +
           digestPath + "'.");
      if (!SaveChangeList(cl, false)) Error("Change list " + std::to_string(cl->Id) + " could not be written again.");
    }
    // The digest is written after the files, so that it is not older than any of them.
    if (thousand >= 0 && ChangeListsOfThousand(static_cast<std::uint64_t>(thousand)) != nullptr &&
        !WriteDigest(static_cast<std::uint64_t>(thousand)))
      Error("Change list digest '" + digestPath + "' could not be written again; it is completed at the next start");
    return;
  }

  if (!digestError.empty()) Warn("Rebuilding change list digest: " + digestError);
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& [clid, path] : files) paths.push_back(path);
  std::vector<ChangeListPtr> loaded = loadFiles(paths);
  for (auto& cl : loaded) AddChangeList(cl);
  // A thousand without any readable change list gets no digest: there is nothing to list.
  if (thousand >= 0 && ChangeListsOfThousand(static_cast<std::uint64_t>(thousand)) != nullptr &&
      !WriteDigest(static_cast<std::uint64_t>(thousand)))
    Error("Change list digest '" + digestPath + "' could not be written again; it is rebuilt at the next start");
}

// ---- Change lists and entries ----

const Branch::ChangeListMap* Branch::ChangeListsOfThousand(std::uint64_t thousand) const {
  auto it = thousands_.find(thousand);
  return it == thousands_.end() ? nullptr : &it->second;
}

void Branch::AddChangeList(ChangeListPtr cl) {
  if (!cl || changeLists_.contains(cl->Id)) return;
  if (loaded_ && cl->Id < latestCLID_.load(std::memory_order_relaxed)) lateCLIDs_.insert(cl->Id);
  changeLists_.emplace(cl->Id, cl);
  if (cl->Id > latestCLID_.load(std::memory_order_relaxed)) latestCLID_.store(cl->Id, std::memory_order_release);
  thousands_[cl->Id / 1000].emplace(cl->Id, cl);
  UpdateFileEntriesFromChangeList(cl);
  UpdatePublishedCLID();
}

// ---- Publication in id order ----

std::vector<std::uint64_t> Branch::LateCLIDs(std::uint64_t after, std::uint64_t upTo) const {
  std::vector<std::uint64_t> late;
  for (auto it = lateCLIDs_.upper_bound(after); it != lateCLIDs_.end() && *it <= upTo; ++it) late.push_back(*it);
  return late;
}

bool Branch::UpdatePublishedCLID() {
  auto bound = reserved_.empty() ? changeLists_.end() : changeLists_.lower_bound(*reserved_.begin());
  const std::uint64_t published = bound == changeLists_.begin() ? 0 : std::prev(bound)->first;
  return publishedCLID_.exchange(published, std::memory_order_acq_rel) != published;
}

void Branch::ReserveChangeListId(std::uint64_t clid) {
  if (clid == 0) return;
  reserved_.insert(clid);
  UpdatePublishedCLID();
}

bool Branch::EndChangeListReservation(std::uint64_t clid) {
  if (reserved_.erase(clid) == 0) return false;
  return UpdatePublishedCLID();
}

std::uint64_t Branch::TimeStampForNewChangeList(std::uint64_t clid, std::uint64_t now) const {
  auto above = changeLists_.upper_bound(clid);
  return above != changeLists_.end() && above->second && above->second->T < now ? above->second->T : now;
}

bool Branch::SaveChangeList(const ChangeListPtr& cl, bool withDigest) {
  if (!cl) return false;
  const std::string path = changeListsPath_ + ChangeListFileRelativePath(cl->Id);
  const bool saved = SaveStored(*cl, path);
  if (saved) DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_SavedChangeList, path);
  if (!saved) return false;

  // The digest's lag: rewriting it at every save would cost the whole thousand (its first change
  // list may hold a whole tree's adds) for each change list.
  const std::uint64_t thousand = cl->Id / 1000;
  DigestLag& lag = digestLags_[thousand];
  lag.unlistedChangeLists += 1;
  lag.unlistedOperations += OperationCount(cl);
  if (!withDigest) return true;
  if (lag.current && lag.unlistedChangeLists <= kDigestLagChangeLists &&
      lag.unlistedOperations <= std::max(kDigestLagOperations, lag.listedOperations / 16))
    return true;
  return WriteDigest(thousand);
}

bool Branch::WriteDigest(std::uint64_t thousand) {
  ChangeListArray digest;
  std::size_t operations = 0;
  if (const ChangeListMap* held = ChangeListsOfThousand(thousand)) {
    digest.reserve(held->size());
    for (const auto& [clid, member] : *held) {
      digest.push_back(member);
      operations += OperationCount(member);
    }
  }
  const std::string digestPath = changeListsPath_ + std::to_string(thousand) + "/" + std::string(kDigestFileName);
  DigestLag& lag = digestLags_[thousand];
  if (!SaveStored(digest, digestPath)) {
    lag.current = false;
    return false;
  }
  lag = DigestLag{true, operations, 0, 0};
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_SavedChangeListDigest, digestPath);
  return true;
}

bool Branch::CompactDigests() {
  bool written = true;
  for (auto& [thousand, lag] : digestLags_) {
    if (lag.current && lag.unlistedChangeLists == 0) continue;
    if (ChangeListsOfThousand(thousand) != nullptr && !WriteDigest(thousand)) written = false;
  }
  return written;
}

void Branch::UpdateFileEntriesFromChangeList(const ChangeListPtr& cl) {
  if (!cl || !cl->O) return;
  for (const auto& op : *cl->O) {
    if (!op) continue;
    op->OwnerChangeList = cl;
    const std::string fileName = op->F.value_or(std::string());

    FileEntry* entry = nullptr;
    if (auto found = fileEntries_.find(op->RUID); found != fileEntries_.end()) {
      entry = found->second.get();
    } else if (op->Op != FileOperationNames::Add) {
      logger_->ErrorFormat(
          "FileEntry '{0}'doesn't exist and first operation isn't 'add'. Operation wasn't properly validated.",
          fileName);
      continue;
    } else {
      DirectoryEntry* directory = GenerateDirectoryEntriesUpToFile(fileName);
      auto created = std::make_unique<FileEntry>(fileName, op->RUID, directory);
      entry = created.get();
      directory->Files.push_back(entry);
      fileEntries_.emplace(op->RUID, std::move(created));
    }
    entry->AddOperation(op);

    if (op->Op != FileOperationNames::Delete || !op->Obliterate) continue;
    // An obliterating delete takes the history of the file and of every file it was moved from.
    std::unordered_set<std::uint64_t> visited;
    for (FileEntry* current = entry;;) {
      if (!visited.insert(current->RUID()).second) {
        Error("The move sources of file entry '" + current->Name() + "' lead back to it; obliteration stops there");
        break;
      }
      current->MarkObliterateOnAllOperations();
      const auto& first = current->Operations().front();
      if (!first->MS) break;
      auto source = fileEntries_.find(first->MS->UID);
      if (source == fileEntries_.end()) {
        Error("Failed to move up the chain of file entries in order to obliterate");
        break;
      }
      current = source->second.get();
    }
  }
}

DirectoryEntry* Branch::GenerateDirectoryEntriesUpToFile(std::string_view filePath) {
  std::string path(filePath);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto lastSeparator = path.rfind('/');
  const std::string_view folder =
      lastSeparator == std::string::npos ? std::string_view() : std::string_view(path).substr(0, lastSeparator);

  DirectoryEntry* current = directoryEntries_.at(0).get();
  std::string currentPath;
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view piece = folder.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    currentPath += '/';
    currentPath += piece;
    const std::uint64_t uid = Utils::GenerateUID(currentPath);
    if (auto found = directoryEntries_.find(uid); found != directoryEntries_.end()) {
      current = found->second.get();
      continue;
    }
    auto created = std::make_unique<DirectoryEntry>(currentPath, uid, current->UID, current);
    DirectoryEntry* next = created.get();
    current->SubDirectories.push_back(next);
    directoryEntries_.emplace(uid, std::move(created));
    current = next;
  }
  return current;
}

const FileEntry* Branch::FindFileEntry(std::uint64_t ruid) const {
  auto it = fileEntries_.find(ruid);
  return it == fileEntries_.end() ? nullptr : it->second.get();
}

const DirectoryEntry* Branch::FindDirectoryEntry(std::uint64_t uid) const {
  auto it = directoryEntries_.find(uid);
  return it == directoryEntries_.end() ? nullptr : it->second.get();
}

// ---- Pending file operations ----

void Branch::PopulateFileOperations() {
  std::string error;
  bool usedBackup = false;
  const std::string path = fileOpsPath_ + std::string(kFileOpsFileName);
  auto ops = LoadStored<FileOperationArray>(path, error, usedBackup);
  if (!ops) {
    if (!error.empty()) Error("Pending file operations not loaded: " + error);
    return;
  }
  if (usedBackup) Warn("Read pending file operations '" + path + "' from its backup");
  std::error_code timeError;
  const auto savedAt = fs::last_write_time(usedBackup ? path + std::string(kBackupSuffix) : path, timeError);
  for (auto& op : *ops) {
    if (!op) continue;
    // One operation per id: a second record of an id would leave the indexes disagreeing.
    if (fileOps_.contains(op->SID)) {
      Warn("Pending file operation " + std::to_string(op->SID) + " is stored twice; the later record is ignored");
      continue;
    }
    nextFileOpId_ = std::max(nextFileOpId_, op->SID + 1);
    fileOpsJson_.emplace(op->SID, Utils::SerializeJson(*op));
    fileOpsByRUID_[op->RUID].push_back(op);
    fileOps_.emplace(op->SID, std::move(op));
  }
  if (!timeError) RetireOperationsCarriedByChangeLists(savedAt);
}

// A submission writes its change list, then the pending list without the operations it carried; a
// server stopped between the two leaves those operations pending. They are retired here: a pending
// operation is carried by the newest change list of its user and workspace that touches its file
// when that change list holds the same operation (same kind, same move ends, at the operation's
// revision or later; for a lock, any operation) and its file was written when the pending list
// was saved or after.
void Branch::RetireOperationsCarriedByChangeLists(fs::file_time_type pendingSavedAt) {
  auto sameEnd = [](const auto& a, const auto& b) { return !a == !b && (!a || a->UID == b->UID); };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> carried;  // operation id, CLID
  for (const auto& [id, op] : fileOps_) {
    const FileEntry* entry = FindFileEntry(op->RUID);
    if (entry == nullptr) continue;
    const auto& history = entry->Operations();
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      const ChangeList::Operation& done = **it;
      const auto owner = done.OwnerChangeList.lock();
      if (!owner || !(owner->U == op->U) || !(owner->W == op->W)) continue;
      const bool same = op->Op == FileOperationNames::Lock ||
                        (done.Op == op->Op && done.R >= op->R && sameEnd(done.MS, op->MS) && sameEnd(done.MD, op->MD));
      std::error_code ec;
      const auto written = fs::last_write_time(changeListsPath_ + ChangeListFileRelativePath(owner->Id), ec);
      if (same && !ec && written >= pendingSavedAt) carried.emplace_back(id, owner->Id);
      break;
    }
  }
  if (carried.empty()) return;
  for (const auto& [id, clid] : carried) {
    const std::shared_ptr<FileOperation> op = fileOps_.at(id);
    Warn("Pending operation " + std::to_string(id) + " (" + op->Op.value_or("") + " '" +
         PrintablePathText(op->F.value_or("")) + "') was already carried by change list " + std::to_string(clid) +
         "; it is retired.");
    RemoveFileOperationById(id);
  }
  if (!SaveFileOps()) Error("The pending file operations could not be saved after retiring those already submitted.");
}

bool Branch::SaveFileOps() {
  FileOperationArray ops;
  ops.reserve(fileOps_.size());
  for (const auto& [id, op] : fileOps_) ops.push_back(op);
  return SaveStored(ops, fileOpsPath_ + std::string(kFileOpsFileName));
}

void Branch::SaveFileOpsAfterQueuedRequests(std::function<void(Branch&)> onFailure) {
  auto save = [onFailure = std::move(onFailure)](Branch& branch) {
    if (!branch.SaveFileOps() && onFailure) onFailure(branch);
  };
  if (host_ && host_->AfterQueuedRequests(Name(), save)) return;
  save(*this);
}

const std::string* Branch::FileOperationJson(std::uint64_t id) const {
  auto it = fileOpsJson_.find(id);
  return it == fileOpsJson_.end() ? nullptr : &it->second;
}

const std::vector<std::shared_ptr<FileOperation>>* Branch::FileOperationsOfFile(std::uint64_t ruid) const {
  auto it = fileOpsByRUID_.find(ruid);
  return it == fileOpsByRUID_.end() ? nullptr : &it->second;
}

// ---- Change-list attachments ----

// Every "<name>.json" below "ChangeListMetadata", at any depth (or its ".backup" when only that is
// left), is a list of attachment records. A record needs a CLID and a key; the key is trimmed and
// lower-cased, and a record whose key is then not a valid attachment key is dropped. A record
// without a time stamp takes the file's last write time.
void Branch::LoadChangeListMetadata() {
  std::lock_guard lock(metadataLock_);
  attachments_ = AttachmentMetadata();
  std::error_code ec;
  if (!fs::is_directory(changeListMetadataPath_, ec)) return;

  std::set<std::string> files;
  fs::recursive_directory_iterator it(changeListMetadataPath_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    std::string path = it->path().string();
    if (path.ends_with(kBackupSuffix)) path.resize(path.size() - kBackupSuffix.size());
    if (path.ends_with(kJsonExtension)) files.insert(std::move(path));
  }
  if (ec)
    Error("Change-list attachments may be missing: cannot list '" + changeListMetadataPath_ + "': " + ec.message());

  for (const std::string& path : files) {
    std::string error;
    bool usedBackup = false;
    auto records = LoadStored<ChangeListAttachmentList>(path, error, usedBackup);
    if (!records) {
      if (!error.empty()) Error("Change-list attachments not loaded: " + error);
      continue;
    }
    if (usedBackup) Warn("Read change-list attachments '" + path + "' from its backup");
    std::optional<std::uint64_t> fileTicks;
    for (ChangeListAttachment& record : *records) {
      if (record.CLID == 0 || !record.Key || IsBlank(*record.Key)) continue;
      std::string key = Utils::ToLowerInvariant(TrimBlank(*record.Key));
      if (!TavrinRequest::Validation::IsValidChangeListAttachmentKey(key)) continue;
      record.Key = key;
      if (record.Timestamp == 0) {
        if (!fileTicks) fileTicks = LastWriteLocalTicks(usedBackup ? path + std::string(kBackupSuffix) : path);
        record.Timestamp = *fileTicks;
      }
      std::uint64_t& stamp = attachments_.TimeStampByCLID[record.CLID];
      stamp = std::max(stamp, record.Timestamp);
      attachments_.ByCLID[record.CLID][key] = std::move(record);
    }
  }
  for (const auto& [clid, stamp] : attachments_.TimeStampByCLID)
    attachments_.GreatestTimeStamp = std::max(attachments_.GreatestTimeStamp, stamp);
}

bool Branch::SaveChangeListMetadataForCL(std::uint64_t clid) {
  ChangeListAttachmentList records;
  std::uint64_t greatest = 0;
  {
    std::lock_guard lock(metadataLock_);
    if (auto found = attachments_.ByCLID.find(clid); found != attachments_.ByCLID.end()) {
      for (const auto& [key, record] : found->second) {
        records.push_back(record);
        greatest = std::max(greatest, record.Timestamp);
      }
    }
  }
  const bool saved = SaveStored(records, changeListMetadataPath_ + ChangeListMetadataFileRelativePath(clid));
  {
    std::lock_guard lock(metadataLock_);
    std::uint64_t& stamp = attachments_.TimeStampByCLID[clid];
    // The stamp tells readers that the list changed, so it never goes back: removing the newest
    // record leaves an older greatest time stamp, and the change is then stamped now.
    const std::uint64_t previous = stamp;
    stamp = greatest != 0 ? greatest : UtcTicksNow();
    if (stamp <= previous) stamp = std::max(UtcTicksNow(), previous + 1);
    attachments_.GreatestTimeStamp = std::max(attachments_.GreatestTimeStamp, stamp);
  }
  return saved;
}

Branch::AttachmentMetadata Branch::CopyAttachmentMetadata() const {
  std::lock_guard lock(metadataLock_);
  return attachments_;
}

void Branch::ChangeAttachmentMetadata(const std::function<void(AttachmentMetadata&)>& change) {
  std::lock_guard lock(metadataLock_);
  change(attachments_);
}

// ---- Rules ----

Branch::RulesView Branch::Rules() const {
  std::lock_guard lock(rulesLock_);
  return rules_;
}

void Branch::ReplaceRules(std::shared_ptr<const ServerRules> rules) {
  RulesView view;
  view.Server = std::move(rules);
  if (view.Server) {
    view.ForRepository = view.Server->FindRepositoryRules(repositoryName_);
    view.ForBranch = view.Server->FindBranchRules(repositoryName_, name_);
  }
  std::lock_guard lock(rulesLock_);
  rules_ = std::move(view);
}

void Branch::ReplaceUserDatabase(std::unique_ptr<UserDatabase> users) {
  if (!users) return;
  users->Initialize();
  userDatabase_ = std::move(users);
}

}  // namespace tavrin
