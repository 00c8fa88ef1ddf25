/*
 * Checks the report that a push contract has ended, and describes that report and the push and
 * pull contracts to the JSON layer. Each contract function builds its description once, on the
 * first call, and returns the same object afterwards. What the server issues as Id and StashGUID
 * in a push contract comes back as ContractId and StashId in the report. Secret marks are set
 * member by member, so a new key field is masked only if its own entry carries the mark.
 */
#include "TavrinSCM/fileserver/TransferContracts.h"

namespace tavrin {

// ContractId, ResultCode and MD5s are not looked at: a report with ContractId 0 or without digests
// still validates.
bool FileTransferContractCompletionRequest::Validate() const {
  if (!RepositoryBranchRequest::Validate()) return false;
  // Null passes without a length check, since a push outside a stash has no id to report; an empty
  // text is refused because the minimum is 1.
  return !StashId || Validation::IsValidString(StashId, 1, 128);
}

// The keys are secrets and the token authenticates the contract: log output masks them.
TAVRIN_JSON_CONTRACT(FileServerPushContractRequest) {
  using C = FileServerPushContractRequest;
  static const json::TypeInfo& info =
      json::RecordContract<C>("FileServerPushContractRequest")
          .Member("StashGUID", &C::StashGUID)
          .Member("Id", &C::Id)
          .Member("Username", &C::Username)
          .Member("Token", &C::Token, json::Secret)
          .Member("ServerName", &C::ServerName)
          .Member("Repository", &C::Repository)
          .Member("Branch", &C::Branch)
          .Member("ContractPurpose", &C::ContractPurpose)
          .Member("ChangeListId", &C::ChangeListId)
          .Member("FilesToTransfer", &C::FilesToTransfer)
          .Member("FSName", &C::FSName)
          .Member("AuthKey", &C::AuthKey, json::Secret)
          .Member("TransferKey", &C::TransferKey, json::Secret)
          .Member("ClientCertificateThumbprint", &C::ClientCertificateThumbprint)
          .Member("ClientCertificateSha256Thumbprint", &C::ClientCertificateSha256Thumbprint)
          .Member("FileServerCertificateThumbprint", &C::FileServerCertificateThumbprint)
          .Member("FileServerCertificateSha256Thumbprint", &C::FileServerCertificateSha256Thumbprint)
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerPullContractRequest) {
  using C = FileServerPullContractRequest;
  // A pull contract carries no Token and no AuthKey, so TransferKey is the one member to mask.
  static const json::TypeInfo& info =
      json::RecordContract<C>("FileServerPullContractRequest")
          .Member("Files", &C::Files)
          .Member("Id", &C::Id)
          .Member("Username", &C::Username)
          .Member("ServerName", &C::ServerName)
          .Member("Repository", &C::Repository)
          .Member("Branch", &C::Branch)
          .Member("StashId", &C::StashId)
          .Member("RequiredCLID", &C::RequiredCLID)
          .Member("TransferKey", &C::TransferKey, json::Secret)
          .Member("ClientCertificateThumbprint", &C::ClientCertificateThumbprint)
          .Member("ClientCertificateSha256Thumbprint", &C::ClientCertificateSha256Thumbprint)
          .Member("FileServerCertificateThumbprint", &C::FileServerCertificateThumbprint)
          .Member("FileServerCertificateSha256Thumbprint", &C::FileServerCertificateSha256Thumbprint)
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileTransferContractCompletionRequest) {
  using C = FileTransferContractCompletionRequest;
  // The six types and the six names follow the constructor's parameter order. Plain ResultCode
  // means the enum here; inside the struct the member of that name hides it, so the header writes
  // ::tavrin::ResultCode.
  static const json::TypeInfo& info =
      json::RecordContract<C>("FileTransferContractCompletionRequest")
          .Member("ContractId", &C::ContractId)
          .Member("StashId", &C::StashId)
          .Member("ResultCode", &C::ResultCode)
          .Member("MD5s", &C::MD5s)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t,
                       std::optional<std::string>, ResultCode, std::optional<FileDigestMap>>(
              {"repositoryName", "branchName", "contractId", "stashId", "resultCode", "md5s"})
          .Build();
  return info;
}

}  // namespace tavrin
