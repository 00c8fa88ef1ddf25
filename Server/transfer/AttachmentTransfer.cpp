/*
 * Turns an attachment name into a key that serves both as the file name in a push contract and as
 * the source of its numeric path identifier. AddAttachmentFile writes that identifier into the
 * contract, and CompleteAttachmentRecord derives it again from the record's key to find the
 * reported MD5, so both must be given the same normalised key. SendPullContract stands apart from
 * the keys and makes a send on the file server's worker look like a plain blocking call.
 */
#include "Server/transfer/AttachmentTransfer.h"

#include <exception>

#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "Server/repository/BranchPull.h"
#include "Server/transfer/FileServerRegistry.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

std::optional<std::string> NormaliseAttachmentKey(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // Cleaning comes before both checks, so " Notes.TXT " is tested and returned as "notes.txt".
  std::string key = Utils::ToLowerInvariant(TrimBlank(*name));
  if (!TavrinRequest::Validation::IsValidChangeListAttachmentKey(key)) return std::nullopt;
  if (!PathComponent::Make(key)) return std::nullopt;
  return key;
}

void AddAttachmentFile(FileServerPushContractRequest& contract, const std::string& key, std::int64_t size) {
  FTFile file;
  file.Filename = key;
  file.FUID = Utils::GenerateUID(key);
  file.Revision = 1;
  file.Size = size;
  if (!contract.FilesToTransfer) contract.FilesToTransfer.emplace();
  contract.FilesToTransfer->push_back(std::move(file));
}

void CompleteAttachmentRecord(ChangeListAttachment& record, const std::optional<FileDigestMap>& md5s) {
  const std::uint64_t uid = record.Key ? Utils::GenerateUID(*record.Key) : 0;
  // The zero stays when no map came or it has no entry for the key, so an older MD5 does not
  // survive in the record.
  record.MD5 = 0;
  if (md5s) {
    if (const UInt128* md5 = md5s->Find(uid)) record.MD5 = *md5;
  }
  record.Timestamp = static_cast<std::uint64_t>(DateTime::UtcNow().Ticks);
}

std::shared_ptr<TavrinResult> SendPullContract(FileServerConnection& fileServer,
                                               const std::shared_ptr<FileServerPullContractRequest>& contract,
                                               const LogManager::AotLog& logger) {
  std::shared_ptr<json::Record> reply;
  // The task may capture locals by reference because RunAndWait returns only once it has run or
  // was refused.
  const bool ran = fileServer.RunAndWait([&] {
    try {
      reply = fileServer.Link()->SendRequest(contract, branchpull::kRegistrationTimeoutMilliseconds);
    } catch (const std::exception& e) {
      logger.ErrorFormat("Failed to register the file transfer contract with the file server '{0}'. Exception:{1}",
                         fileServer.Name(), std::string(e.what()));
    }
  });
  if (!ran) {
    logger.Error("The file server '" + fileServer.Name() + "' stopped before a pull contract could be registered.");
    return nullptr;
  }
  // A reply of another record type also becomes null, so the caller handles it like a missing
  // answer.
  return std::dynamic_pointer_cast<TavrinResult>(reply);
}

}  // namespace tavrin
