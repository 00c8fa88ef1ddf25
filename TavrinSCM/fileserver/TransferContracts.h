#pragma once
// Transfer contracts: the server's permission for a client to push file contents to a file server
// or to pull them from it, and the file server's report that a push contract has ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/ResultCode.h"
#include "Common/base/TavrinRequest.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/files/FileStreamBlock.h"

namespace tavrin {

// File identifier -> MD5 digest of what was received (digests as bare JSON numbers).
using FileDigestMap = OrderedMap<std::uint64_t, UInt128>;

// The server's permission for one client to push files to one file server. The server sends it to
// the file server over its callback connection and to the client inside its reply.
struct FileServerPushContractRequest : FileServerRequest {
  static constexpr std::string_view DefaultServerName = "TAVRIN";

  std::optional<std::string> StashGUID;  // the stash pushed, for stash purposes
  std::uint64_t Id = 0;
  std::optional<std::string> Username;  // the user allowed to push
  std::int64_t Token = 0;               // a random number the server draws for the contract
  std::optional<std::string> ServerName = std::string(DefaultServerName);
  std::optional<std::string> Repository;
  std::optional<std::string> Branch;
  FileTransferContractPurpose ContractPurpose = FileTransferContractPurpose::RepositoryFile;
  std::uint64_t ChangeListId = 0;
  std::optional<std::vector<FTFile>> FilesToTransfer = std::vector<FTFile>();
  std::optional<std::string> FSName;                       // the file server
  std::optional<TavrinKey> AuthKey;                        // the file server's key
  std::optional<TavrinKey> TransferKey;                    // a key made for this contract
  std::optional<std::string> ClientCertificateThumbprint;  // SHA-1 of the pusher's certificate
  std::optional<std::string> ClientCertificateSha256Thumbprint;
  std::optional<std::string> FileServerCertificateThumbprint;  // SHA-1 of the file server's certificate
  std::optional<std::string> FileServerCertificateSha256Thumbprint;

  eRequestType GetRequestType() const override { return eRequestType::FileTransferPush; }
};
TAVRIN_JSON_CONTRACT(FileServerPushContractRequest);

// The server's permission for a client to pull files from a file server.
struct FileServerPullContractRequest : FileServerRequest {
  std::optional<std::vector<std::uint64_t>> Files = std::vector<std::uint64_t>();  // file identifiers
  std::uint64_t Id = 0;
  std::optional<std::string> Username;
  std::optional<std::string> ServerName;
  std::optional<std::string> Repository;
  std::optional<std::string> Branch;
  std::optional<std::string> StashId;  // the stash, when stash files are pulled
  std::uint64_t RequiredCLID = 0;      // the change list the file server must have received first
  std::optional<TavrinKey> TransferKey;
  std::optional<std::string> ClientCertificateThumbprint;
  std::optional<std::string> ClientCertificateSha256Thumbprint;
  std::optional<std::string> FileServerCertificateThumbprint;
  std::optional<std::string> FileServerCertificateSha256Thumbprint;

  eRequestType GetRequestType() const override { return eRequestType::FileTransferPull; }
};
TAVRIN_JSON_CONTRACT(FileServerPullContractRequest);

// The file server's report that a push contract has ended.
struct FileTransferContractCompletionRequest : RepositoryBranchRequest {
  std::uint64_t ContractId = 0;                                // the contract's Id
  std::optional<std::string> StashId;                          // the contract's StashGUID, or null
  ::tavrin::ResultCode ResultCode = ::tavrin::ResultCode::Ok;  // how the push ended
  std::optional<FileDigestMap> MD5s;

  FileTransferContractCompletionRequest() = default;
  FileTransferContractCompletionRequest(std::optional<std::string> repositoryName,
                                        std::optional<std::string> branchName, std::uint64_t contractId,
                                        std::optional<std::string> stashId, ::tavrin::ResultCode resultCode,
                                        std::optional<FileDigestMap> md5s)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
        ContractId(contractId),
        StashId(std::move(stashId)),
        ResultCode(resultCode),
        MD5s(std::move(md5s)) {}

  eRequestType GetRequestType() const override { return eRequestType::FileTransferContractCompletion; }
  // Names valid; StashId null or 1 to 128 characters.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(FileTransferContractCompletionRequest);

}  // namespace tavrin
