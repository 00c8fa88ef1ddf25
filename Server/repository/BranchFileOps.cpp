// Pending file operations of a branch: opened, listed, queried and deleted by the users, checked
// against the branch's history and the other users' operations, and kept in "FileOps/ops.json".
#include <algorithm>
#include <unordered_set>

#include "Common/Json/JsonUtils.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Server/RequestContext.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/FileOperation.h"

namespace tavrin {

namespace {

// Keeps three views of the same pending operations in step: by id, as stored JSON text, and
// grouped per file by RUID. A client request is copied, validated and checked for matching move
// halves before anything changes; each accepted operation then gets an id, pushes out the ones it
// replaces and is filed in the three views. Handlers that change the list take a snapshot, apply,
// move the time stamp and save, in that order, and put snapshot and stamp back when saving fails.
// Readers compare the stamp first and then fetch the texts they lack.
std::uint64_t FileOpTicksNow() { return static_cast<std::uint64_t>(DateTime::UtcNow().Ticks); }

bool IsOperation(const FileOperation& op, std::string_view name) { return op.Op && *op.Op == name; }

bool IsOperationOfUser(const FileOperation& a, const std::string& user) { return a.U && *a.U == user; }

bool SameWorkspace(const FileOperation& a, const FileOperation& b) { return a.W == b.W; }

}  // namespace

// ---- Bookkeeping ----

std::uint64_t Branch::NextOperationId() {
  // Zero means no id from the host. The fallback takes the larger of the own counter and one past
  // the highest id held: with nextFileOpId_ at 5 and highest id 7 it gives 8, and the counter
  // moves to 9.
  std::uint64_t id = host_ != nullptr ? host_->ObtainNextFileOperationId() : 0;
  // Without a server-wide sequence, and whatever the sequence says, an id is never one held.
  if (id == 0 || fileOps_.contains(id))
    id = std::max(nextFileOpId_, fileOps_.empty() ? 1 : fileOps_.rbegin()->first + 1);
  nextFileOpId_ = std::max(nextFileOpId_, id + 1);
  return id;
}

void Branch::TouchFileOpsTimeStamp() {
  // Clients compare the stamp with the one they hold: it must change with every change.
  const std::uint64_t now = FileOpTicksNow();
  // Two changes within one tick, or a clock set back, still raise the stamp by one: with the stamp
  // at 100, a clock reading of 100 or 90 gives 101.
  fileOpsTimeStamp_ = now > fileOpsTimeStamp_ ? now : fileOpsTimeStamp_ + 1;
}

// The operations are held by shared pointer, so the snapshot keeps which operations are listed,
// not their field values. The time stamp is not part of it; callers save and restore that
// themselves.
Branch::PendingSnapshot Branch::SnapshotPending() const {
  return PendingSnapshot{fileOps_, fileOpsJson_, fileOpsByRUID_};
}

// Puts the three views back together, since restoring one alone would leave ids without text or
// files listing dropped operations. nextFileOpId_ stays advanced, so it does not step back over
// numbers used by a refused request.
void Branch::RestorePending(PendingSnapshot snapshot) {
  fileOps_ = std::move(snapshot.Ops);
  fileOpsJson_ = std::move(snapshot.Json);
  fileOpsByRUID_ = std::move(snapshot.ByRUID);
}

// Takes the operation out of all three views and returns false for an id not held, so callers may
// pass unknown or repeated ids. It neither moves the stamp nor saves; that is left to the caller.
bool Branch::RemoveFileOperationById(std::uint64_t id) {
  auto found = fileOps_.find(id);
  if (found == fileOps_.end()) return false;
  const std::shared_ptr<FileOperation> op = found->second;
  if (auto list = fileOpsByRUID_.find(op->RUID); list != fileOpsByRUID_.end()) {
    auto& ops = list->second;
    ops.erase(std::remove(ops.begin(), ops.end(), op), ops.end());
    // A file whose last operation goes loses its list too, so no empty list stays behind. Both
    // list and ops are invalid after this erase.
    if (ops.empty()) fileOpsByRUID_.erase(list);
  }
  fileOps_.erase(found);
  fileOpsJson_.erase(id);
  return true;
}

void Branch::RemoveAllFileOperationsFromUser(const std::string& userName) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, op] : fileOps_) {
    if (IsOperationOfUser(*op, userName)) ids.push_back(id);
  }
  // The ids are gathered first because each removal erases from fileOps_, which would invalidate
  // the iterator of the loop above.
  for (std::uint64_t id : ids) RemoveFileOperationById(id);
  TouchFileOpsTimeStamp();
  if (!SaveFileOps())
    Error("The pending file operations of user '" + PrintablePathText(userName) +
          "' were removed, but the list could not be saved; it is saved again with the next change.");
}

// Drops the pending operation and tells whether it counts as a change: a lock does not, and a
// plain edit does only when its MD5 differs from that of the file's last operation. An edit of a
// file without an entry or last operation gives false.
bool Branch::CompleteFileOperation(const FileOperation& op, std::uint64_t /*clid*/, std::uint64_t /*timeStamp*/) {
  RemoveFileOperationById(op.SID);
  if (IsOperation(op, FileOperationNames::Lock)) return false;
  if (!IsOperation(op, FileOperationNames::Edit)) return true;
  if (op.MD) return true;  // a rename in place
  const FileEntry* entry = FindFileEntry(op.RUID);
  if (entry == nullptr || !entry->LastOperation()) return false;
  return op.MD5 != entry->LastOperation()->MD5;
}

// ---- Validation and performing ----

bool Branch::ValidateFileOperation(const User& user, const FileOperation& op,
                                   std::vector<FileOperationError>& errors) const {
  // Records the reason and yields false. A false result without a new error is therefore a
  // distinct outcome: the operation is a duplicate to be skipped, not a refusal.
  auto refuse = [&](ResultCode code) {
    errors.emplace_back(op.F, code);
    return false;
  };
  const FileEntry* entry = FindFileEntry(op.RUID);
  // A file the branch does not know yet is named by its path: the operation's identifier must be
  // that path's, or the checks below would judge one file and file the operation under another.
  if (entry == nullptr && op.RUID != Utils::GenerateUID(op.F.value_or(std::string())))
    return refuse(ResultCode::InvalidFileOperation);
  if (!ValidateUserRightsToFileOperation(user, op, errors)) return false;

  const std::string userName = user.Name.value_or(std::string());
  static const std::vector<std::shared_ptr<FileOperation>> kNone;
  // A file without pending operations may have no list at all; the static empty one lets the loops
  // below run without null checks and outlives the reference to it.
  const auto* pendingList = FileOperationsOfFile(op.RUID);
  const auto& pending = pendingList != nullptr ? *pendingList : kNone;

  // Set when the user's own pending move of this file is being redirected. It lets the Delete pass
  // the deleted-at-head check; the old move itself is taken out later, in PerformFileOperation.
  bool remove = false;
  for (const auto& other : pending) {
    // Only the same kind of operation by the same user in the same workspace can be a duplicate. A
    // second Edit from another workspace goes on to the checks below.
    if (other->Op != op.Op || !IsOperationOfUser(*other, userName) || !SameWorkspace(*other, op)) continue;
    // Moving a file again, elsewhere, while its move is pending replaces that move.
    if (IsOperation(op, FileOperationNames::Delete) && op.MD && other->MD && op.MD->UID != other->MD->UID) {
      remove = true;
      continue;
    }
    return false;  // a duplicate: dropped without an error
  }

  // An unknown file gives false here, so the callers test for a missing entry separately: a move
  // source must exist, while a move destination may be unknown.
  auto deletedAtHead = [&](std::uint64_t ruid) {
    const FileEntry* file = FindFileEntry(ruid);
    return file != nullptr && file->IsDeletedAtHead();
  };

  if (IsOperation(op, FileOperationNames::Add)) {
    // Adding is allowed for a path without history and for a file deleted at head, which is
    // thereby brought back.
    if (entry != nullptr && !entry->IsDeletedAtHead()) return refuse(ResultCode::FileAlreadyPresentAtHead);
    if (op.MS && (FindFileEntry(op.MS->UID) == nullptr || deletedAtHead(op.MS->UID)))
      return refuse(ResultCode::InvalidMoveSource);
    return true;
  }
  if (IsOperation(op, FileOperationNames::Delete)) {
    if (entry == nullptr) return refuse(ResultCode::FileDoesNotExist);
    if (entry->IsDeletedAtHead() && !remove) return refuse(ResultCode::FileAlreadyDeletedAtHead);
    if (op.MD && FindFileEntry(op.MD->UID) != nullptr && !deletedAtHead(op.MD->UID))
      return refuse(ResultCode::InvalidMoveDestination);
    return true;
  }
  if (IsOperation(op, FileOperationNames::Edit)) {
    if (entry == nullptr) return refuse(ResultCode::FileDoesNotExist);
    if (entry->IsDeletedAtHead()) return refuse(ResultCode::FileAlreadyDeletedAtHead);
    return true;
  }
  if (IsOperation(op, FileOperationNames::Lock)) {
    // Any lock found here refuses the request, even the user's own from another workspace. The
    // same lock from the same workspace has already returned as a duplicate.
    for (const auto& other : pending) {
      if (IsOperation(*other, FileOperationNames::Lock)) return refuse(ResultCode::FileLockedByOtherUser);
    }
    return true;
  }
  if (IsOperation(op, FileOperationNames::Unlock)) {
    // Only a lock held by another user or workspace stands in the way. Unlocking a file without a
    // lock passes and simply removes nothing.
    for (const auto& other : pending) {
      if (IsOperation(*other, FileOperationNames::Lock) &&
          (!IsOperationOfUser(*other, userName) || !SameWorkspace(*other, op)))
        return refuse(ResultCode::FileLockedByOtherUser);
    }
    return true;
  }
  if (IsOperation(op, FileOperationNames::Revert)) {
    for (const auto& other : pending) {
      if (IsOperationOfUser(*other, userName) && SameWorkspace(*other, op)) return true;
    }
    return refuse(ResultCode::InvalidFileOperation);
  }
  return refuse(ResultCode::InvalidFileOperation);
}

// Expects an operation that passed ValidateFileOperation. It changes memory only, reporting stored
// operations in added and dropped ids in removed; the caller moves the stamp and saves.
void Branch::PerformFileOperation(const User& user, const std::shared_ptr<FileOperation>& op, FileOperationArray& added,
                                  std::vector<std::uint64_t>& removed) {
  op->SID = NextOperationId();
  const std::string userName = user.Name.value_or(std::string());

  // The pending operations the new one replaces.
  std::vector<std::uint64_t> superseded;
  auto firstOn = [&](std::uint64_t ruid, auto&& matches) -> std::shared_ptr<FileOperation> {
    if (const auto* list = FileOperationsOfFile(ruid)) {
      for (const auto& other : *list) {
        if (matches(*other)) return other;
      }
    }
    return nullptr;
  };
  auto mine = [&](const FileOperation& other) {
    return IsOperationOfUser(other, userName) && SameWorkspace(other, *op);
  };
  // A new Delete replaces the user's earlier ones on the file, with the Add half of an earlier
  // move. If A to B is pending as Delete 5 and Add 6, moving A to C removes 5 and 6 before the new
  // Delete is stored.
  if (IsOperation(*op, FileOperationNames::Delete)) {
    if (const auto* list = FileOperationsOfFile(op->RUID)) {
      for (const auto& other : *list) {
        if (!IsOperation(*other, FileOperationNames::Delete) || !mine(*other)) continue;
        superseded.push_back(other->SID);
        // The other half of the earlier move.
        if (other->MD) {
          auto half = firstOn(other->MD->UID, [&](const FileOperation& o) {
            return IsOperation(o, FileOperationNames::Add) && mine(o);
          });
          if (half) superseded.push_back(half->SID);
        }
      }
    }
  } else if (IsOperation(*op, FileOperationNames::Edit)) {
    // Validation drops an Edit already pending, but a request is validated as a whole before any
    // of it is performed. Two Edits of one file in the same request both pass, and the second
    // replaces the first here.
    if (auto old = firstOn(op->RUID,
                           [&](const FileOperation& o) { return IsOperation(o, FileOperationNames::Edit) && mine(o); }))
      superseded.push_back(old->SID);
  } else if (IsOperation(*op, FileOperationNames::Unlock)) {
    if (auto lock = firstOn(op->RUID, [&](const FileOperation& o) {
          return IsOperation(o, FileOperationNames::Lock) && IsOperationOfUser(o, userName);
        }))
      superseded.push_back(lock->SID);
  } else if (IsOperation(*op, FileOperationNames::Revert)) {
    if (auto old = firstOn(op->RUID, mine)) superseded.push_back(old->SID);
  }

  for (std::uint64_t id : superseded) {
    if (RemoveFileOperationById(id)) removed.push_back(id);
  }
  // Unlock and Revert act by removing others and are not stored themselves, though they have used
  // up an id.
  if (IsOperation(*op, FileOperationNames::Unlock) || IsOperation(*op, FileOperationNames::Revert)) return;
  added.push_back(op);
  fileOpsByRUID_[op->RUID].push_back(op);
  // The text is made once, after SID is set, and handed out as it is to readers. Changing a stored
  // operation later would leave this text out of date.
  fileOpsJson_[op->SID] = Utils::SerializeJson(*op);
  fileOps_[op->SID] = op;
}

// ---- Request handlers ----

std::shared_ptr<TavrinResult> Branch::OnFileOpRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const FileOpRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<FileOpResult>(ResultCode::Failed);
  const User* user = FindUser(context.User());
  if (user == nullptr) return std::make_shared<FileOpResult>(ResultCode::InvalidUser);
  if (!request->FileOperations || request->FileOperations->empty()) return std::make_shared<FileOpResult>();

  // Copies: the request stays as it came.
  FileOperationArray valid;
  std::vector<FileOperationError> errors;
  for (const auto& received : *request->FileOperations) {
    if (!received) continue;
    auto op = std::make_shared<FileOperation>(*received);
    // The name sent in U is replaced by that of the calling user, because the duplicate, lock and
    // revert checks compare U to decide whose operation it is.
    op->U = user->Name;
    if (ValidateFileOperation(*user, *op, errors)) valid.push_back(std::move(op));
  }
  // One refused operation refuses the whole request, before the list is touched. Dropped
  // duplicates do not count as errors.
  if (!errors.empty()) return std::make_shared<FileOpResult>(ResultCode::Failed, std::move(errors));

  // Each half of a move needs its other half in the same request.
  auto hasPartner = [&](std::string_view kind, std::uint64_t ruid) {
    // Partners are sought among the accepted operations of this request, not the pending ones. A
    // Delete of A with MD naming B needs an Add whose RUID is B, and the reverse holds for MS.
    return std::any_of(valid.begin(), valid.end(),
                       [&](const auto& o) { return IsOperation(*o, kind) && o->RUID == ruid; });
  };
  for (const auto& op : valid) {
    const bool unpaired =
        (IsOperation(*op, FileOperationNames::Delete) && op->MD && !hasPartner(FileOperationNames::Add, op->MD->UID)) ||
        (IsOperation(*op, FileOperationNames::Add) && op->MS && !hasPartner(FileOperationNames::Delete, op->MS->UID));
    if (unpaired) errors.emplace_back(op->F, ResultCode::MissingMatchingMoveOp);
  }
  if (!errors.empty()) return std::make_shared<FileOpResult>(ResultCode::Failed, std::move(errors));

  PendingSnapshot before = SnapshotPending();
  const std::uint64_t stampBefore = fileOpsTimeStamp_;
  FileOperationArray added;
  std::vector<std::uint64_t> removed;
  for (const auto& op : valid) PerformFileOperation(*user, op, added, removed);
  TouchFileOpsTimeStamp();
  if (!SaveFileOps()) {
    // What is not on disk is not accepted: the list goes back to what was saved.
    RestorePending(std::move(before));
    // With the old stamp back, clients that compare stamps see no change, which matches the
    // restored list.
    fileOpsTimeStamp_ = stampBefore;
    Error("The pending file operations could not be saved; the request of user '" +
          PrintablePathText(user->Name.value_or(std::string())) + "' was not accepted.");
    auto failed = std::make_shared<FileOpResult>(ResultCode::Failed);
    failed->Msg = "The file operations could not be saved on the server.";
    return failed;
  }
  Info(LogManager::AotLog::Format("User '{0}' performed {1} operations. Added: {2}. Removed: {3}.",
                                  PrintablePathText(user->Name.value_or(std::string())),
                                  static_cast<std::int32_t>(valid.size()), static_cast<std::int32_t>(added.size()),
                                  static_cast<std::int32_t>(removed.size())));
  return std::make_shared<FileOpResult>(ResultCode::Ok, std::move(added), std::move(removed));
}

std::shared_ptr<TavrinResult> Branch::OnRequestFileOpsRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const RequestFileOpsRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RequestFileOpsResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckUserAccess(context, AccessLevel::Read, user); refused != ResultCode::Ok)
    return std::make_shared<RequestFileOpsResult>(refused);
  std::unordered_set<std::uint64_t> known;
  if (request->KnownIds) known.insert(request->KnownIds->begin(), request->KnownIds->end());
  // Operations on files the reader may not read are not listed at all, neither their ids.
  const ReadFilter filter(*this, user);
  // The reply lists the ids of all readable operations but texts only for those the client lacks.
  // With 4, 7 and 9 pending and 4 and 5 known, ids are 4, 7, 9 and texts cover 7 and 9; the
  // missing 5 shows that it is gone.
  UInt64List ids;
  StringList texts;
  ids.reserve(fileOps_.size());
  for (const auto& [id, op] : fileOps_) {
    if (!filter.MayReadFile(op->RUID, op->F.value_or(std::string()))) continue;
    ids.push_back(id);
    if (known.contains(id)) continue;
    if (const std::string* text = FileOperationJson(id)) texts.push_back(*text);
  }
  return std::make_shared<RequestFileOpsResult>(ResultCode::Ok, std::move(ids), std::move(texts));
}

std::shared_ptr<TavrinResult> Branch::OnDeleteFileOpRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const DeleteFileOpRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<TavrinResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckUserAccess(context, AccessLevel::SuperUser, user); refused != ResultCode::Ok)
    return std::make_shared<TavrinResult>(refused);
  // Access can be granted without a user record, in which case the name from the request context
  // serves for the log.
  const std::string userName = user ? user->Name.value_or(std::string()) : context.User();

  PendingSnapshot before = SnapshotPending();
  const std::uint64_t stampBefore = fileOpsTimeStamp_;
  if (request->OpIds) {
    // Removes just the ids named, whoever opened them; the other half of a move stays unless its
    // id is listed too. Ids not held are passed over.
    for (std::uint64_t id : *request->OpIds) RemoveFileOperationById(id);
  }
  TouchFileOpsTimeStamp();
  if (!SaveFileOps()) {
    RestorePending(std::move(before));
    fileOpsTimeStamp_ = stampBefore;
    Error("The pending file operations could not be saved; the deletion by user '" + PrintablePathText(userName) +
          "' was not done.");
    return std::make_shared<TavrinResult>(ResultCode::Failed,
                                          std::string("The file operations could not be saved on the server."));
  }
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

// Returns the current stamp without comparing it; the caller does that. The branch refresh fetches
// the operations only when this stamp differs from the one the client sent.
std::shared_ptr<TavrinResult> Branch::OnQueryFileOpsChangedRequest(RequestContext& context) {
  const User* user = nullptr;
  if (ResultCode refused = CheckUserAccess(context, AccessLevel::Read, user); refused != ResultCode::Ok)
    return std::make_shared<QueryFileOpsChangedResult>(refused, 0);
  return std::make_shared<QueryFileOpsChangedResult>(ResultCode::Ok, fileOpsTimeStamp_);
}

}  // namespace tavrin
