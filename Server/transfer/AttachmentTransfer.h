#pragma once
// What the attachments of change lists and of stashes share: the attachment key made from a name
// given from outside, the one file of an attachment's push contract, the record of a completed
// upload, and the registration of a pull contract with a file server.
//
// Thread contract: free functions without state; SendPullContract blocks the caller until the
// file server's connection worker has sent the contract and its answer came (or timed out).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/base/LogManager.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

class FileServerConnection;
class TavrinResult;
struct FileServerPullContractRequest;

// The attachment key of a name: trimmed and lower-cased (invariant rules). The key names a file on
// the file server, so it must also be one path component (no separator, not "." or ".."). Nothing
// when the name does not make a valid key.
std::optional<std::string> NormaliseAttachmentKey(const std::optional<std::string>& name);

// The one file of an attachment push contract: the key, its path identifier, revision 1, the size.
void AddAttachmentFile(FileServerPushContractRequest& contract, const std::string& key, std::int64_t size);

// Completes the record of an upload the file server reported: the MD5 it gave for the key's path
// identifier (0 when it gave none) and the time of completion (UTC ticks).
void CompleteAttachmentRecord(ChangeListAttachment& record, const std::optional<FileDigestMap>& md5s);

// Sends a pull contract on the file server's link and waits for its answer (at most the pull
// registration time-out). Null when no answer came; a failed send is logged on `logger` as
// "Failed to register the file transfer contract with the file server '<name>'. Exception:<text>".
std::shared_ptr<TavrinResult> SendPullContract(FileServerConnection& fileServer,
                                               const std::shared_ptr<FileServerPullContractRequest>& contract,
                                               const LogManager::AotLog& logger);

}  // namespace tavrin
