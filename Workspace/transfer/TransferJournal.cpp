#include "Workspace/transfer/TransferJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Common/Json/JsonUtils.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// One entry of the transfer journal as it is stored.
struct TransferJournalRecord : json::Record {
  std::optional<std::string> F;  // the file (workspace path)
  std::optional<std::string> T;  // the temporary file beside it, when a pull writes one
  std::int32_t R = 0;            // the revision the file gets
  std::optional<bool> N;         // true: the pull creates the file at its place, where nothing was
};
TAVRIN_JSON_CONTRACT(TransferJournalRecord) {
  static const auto& info = json::RecordContract<TransferJournalRecord>("TransferJournalRecord")
                                .Member("F", &TransferJournalRecord::F)
                                .Member("T", &TransferJournalRecord::T)
                                .Member("R", &TransferJournalRecord::R)
                                .Member("N", &TransferJournalRecord::N)
                                .Build();
  return info;
}

// Whether the file in the folder came into being at or after the time: only such a file can be
// one a pull created. Its birth time where the file system keeps one, else its last status change.
bool BornAtOrAfter(int folder, const std::string& name, const struct timespec& time) {
  struct statx info {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &info) != 0) return false;
  const struct statx_timestamp& born = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime;
  return born.tv_sec > time.tv_sec || (born.tv_sec == time.tv_sec && static_cast<long>(born.tv_nsec) >= time.tv_nsec);
}

}  // namespace

std::string TransferJournal::Path() const { return host_.MetadataRoot() + "transfer.journal.json"; }

TavrinResult TransferJournal::Append(const std::vector<Entry>& entries) {
  if (!host_.KeepsTransferJournal() || entries.empty()) return TavrinResult(ResultCode::Ok);
  const std::string path = Path();
  std::vector<TransferJournalRecord> records;
  if (auto existing = Utils::LoadAndDeserializeFromFile<std::vector<TransferJournalRecord>>(path, std::nullopt, true))
    records = std::move(*existing);
  records.reserve(records.size() + entries.size());
  for (const auto& entry : entries) {
    TransferJournalRecord record;
    record.F = entry.File;
    if (!entry.Temporary.empty()) record.T = entry.Temporary;
    record.R = entry.Revision;
    if (entry.InPlace) record.N = true;
    records.push_back(std::move(record));
  }
  // Written without indentation: the text is read once at most, and a pull of many files lists
  // them all. Journals written indented still read the same.
  bool saved = false;
  try {
    saved = Utils::SaveTextToFile(Utils::SerializeJson(records), path, std::nullopt, true);
  } catch (const std::exception& e) {
    Utils::LogFileFailure("save", path, e);
  }
  if (!saved) {
    const std::string message = "Failed to write the transfer journal " + path;
    if (const auto* logger = host_.Logger()) logger->Error(message);
    return TavrinResult(ResultCode::Failed, message);
  }
  return TavrinResult(ResultCode::Ok);
}

bool TransferJournal::Present() const {
  struct stat info {};
  return ::stat(Path().c_str(), &info) == 0;
}

void TransferJournal::Remove() {
  const std::string path = Path();
  std::error_code ec;
  fs::remove(path, ec);
  if (const auto* logger = host_.Logger(); ec && logger)
    logger->Error("Failed to remove the transfer journal " + path + ": " + ec.message());
}

void TransferJournal::RecoverInterrupted() {
  const std::string path = Path();
  const auto* logger = host_.Logger();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto records = Utils::LoadAndDeserializeFromFile<std::vector<TransferJournalRecord>>(path, std::nullopt, true);
  if (!records) {
    if (logger) logger->Error("The transfer journal " + path + " cannot be read; it is removed.");
    Remove();
    return;
  }
  // Files written in place came after the journal: one born before it is not the pull's.
  struct stat journalInfo {};
  const bool journalTime = ::stat(path.c_str(), &journalInfo) == 0;
  std::error_code openError;
  ConfinedFolder root = ConfinedFolder::Open(host_.WorkspacePath(), false, openError);
  const WorkspaceDisk& disk = host_.Disk();
  std::size_t applied = 0;
  for (const auto& record : *records) {
    const auto target = record.F ? ConfineWorkspacePath(*record.F) : std::nullopt;
    if (!target || target->empty()) continue;
    if (record.T && root.IsOpen()) {
      if (const auto temporary = ConfineWorkspacePath(*record.T); temporary && !temporary->empty()) {
        std::error_code folderError;
        UniqueFd folder = root.OpenFolder(temporary->Parent(), false, folderError);
        const std::string name(temporary->FileName());
        if (folder && ::unlinkat(folder.Get(), name.c_str(), 0) != 0 && errno != ENOENT && logger)
          logger->Error("Failed to remove the temporary file " + *record.T + ": " + std::strerror(errno));
      }
    }
    auto file = host_.FileByWUID(Utils::GenerateUID(*record.F));
    if (!file || record.R < 0 || record.R > file->RevisionCount()) continue;
    const ChangeList::Operation* wanted = record.R > 0 ? file->History()[record.R - 1].get() : nullptr;
    const bool wantsAbsent = !wanted || wanted->Op == FileOperationNames::Delete;
    const auto info = disk.Stat(*target);
    bool matches = false;
    if (wantsAbsent) {
      matches = !info.has_value();
    } else if (info && info->size == wanted->FS) {
      const auto md5 = disk.Hash(*target);
      matches = md5 && *md5 == wanted->MD5;
    }
    if (!matches) {
      // A file the pull began in place and did not finish goes: its place was empty before.
      if (record.N.value_or(false) && info && journalTime && root.IsOpen()) {
        std::error_code folderError;
        UniqueFd folder = root.OpenFolder(target->Parent(), false, folderError);
        const std::string name(target->FileName());
        if (folder && BornAtOrAfter(folder.Get(), name, journalInfo.st_mtim) &&
            ::unlinkat(folder.Get(), name.c_str(), 0) != 0 && errno != ENOENT && logger)
          logger->Error("Failed to remove the unfinished file " + *record.F + ": " + std::strerror(errno));
      }
      continue;  // the file kept its earlier content: its revision stays
    }
    host_.SetCurrentRevision(*file, record.R);
    host_.SetLastWriteTicks(file->WUID(), info ? info->lastWriteTicks : 0);
    host_.SetAtLatest(*file, record.R == file->RevisionCount());
    file->SetFlag(kPresentOnWorkspace, info.has_value());
    file->SetDirty();
    ++applied;
  }
  host_.SaveFileRevisions();
  Remove();
  if (logger)
    logger->Warn("An interrupted transfer was settled: " + std::to_string(applied) + " of " +
                 std::to_string(records->size()) + " files reached their new revision.");
}

}  // namespace tavrin
