#pragma once
// Requests with which a workspace stores, follows and edits the server's stashes and their
// attachments, with their results.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"

namespace tavrin {

// Asks whether the server's set of stashes changed since a time stamp.
struct QueryStashChangedRequest : StashRequest {
  std::uint64_t TimeStamp = 0;

  QueryStashChangedRequest() = default;
  explicit QueryStashChangedRequest(std::uint64_t timestamp) : TimeStamp(timestamp) {}

  eRequestType GetRequestType() const override { return eRequestType::QueryStashChanged; }
};
TAVRIN_JSON_CONTRACT(QueryStashChangedRequest);

// Asks for stored stashes by GUID.
struct QueryStashRequest : StashRequest {
  std::optional<std::vector<std::optional<std::string>>> StashGUIDs;

  QueryStashRequest() = default;
  explicit QueryStashRequest(std::optional<std::vector<std::optional<std::string>>> stashGUIDs)
      : StashGUIDs(std::move(stashGUIDs)) {}

  eRequestType GetRequestType() const override { return eRequestType::QueryStash; }
  // The list present and not empty, every GUID of 1 to 64 characters.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(QueryStashRequest);

// Stores a stash on the server.
struct SubmitStashRequest : StashRequest {
  std::shared_ptr<StashChangeList> Stash;
  bool ReplaceExistingStash = false;  // drop a stored stash with the same GUID instead of keeping it as a revision

  SubmitStashRequest() = default;
  SubmitStashRequest(std::shared_ptr<StashChangeList> stash, bool replaceExistingStash)
      : Stash(std::move(stash)), ReplaceExistingStash(replaceExistingStash) {}

  eRequestType GetRequestType() const override { return eRequestType::SubmitStash; }
  // The stash present and valid.
  bool Validate() const override;
  // The stash's files (repository and workspace paths, move ends), its workspace name and its
  // map's paths canonical, in this revision and every previous one.
  bool HasCanonicalPaths() const override;
};
TAVRIN_JSON_CONTRACT(SubmitStashRequest);

// Edits a stored stash's description, owners and viewers.
struct EditStashRequest : StashRequest {
  std::optional<std::string> GUID;
  std::optional<std::string> Description;
  std::optional<std::vector<std::int32_t>> Owners = std::vector<std::int32_t>();
  std::optional<std::vector<std::int32_t>> Viewers = std::vector<std::int32_t>();

  EditStashRequest() = default;
  EditStashRequest(std::optional<std::string> guid, std::optional<std::string> description,
                   std::optional<std::vector<std::int32_t>> owners, std::optional<std::vector<std::int32_t>> viewers)
      : GUID(std::move(guid)),
        Description(std::move(description)),
        Owners(std::move(owners)),
        Viewers(std::move(viewers)) {}

  eRequestType GetRequestType() const override { return eRequestType::EditStash; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(EditStashRequest);

struct DeleteStashRequest : StashRequest {
  std::optional<std::string> StashGUID;

  DeleteStashRequest() = default;
  explicit DeleteStashRequest(std::optional<std::string> stashGUID) : StashGUID(std::move(stashGUID)) {}

  eRequestType GetRequestType() const override { return eRequestType::DeleteStash; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(DeleteStashRequest);

// Asks whether a stash submission's push has completed.
struct QuerySubmitStashProgressRequest : StashRequest {
  std::uint64_t ContractId = 0;

  QuerySubmitStashProgressRequest() = default;
  explicit QuerySubmitStashProgressRequest(std::uint64_t contractId) : ContractId(contractId) {}

  eRequestType GetRequestType() const override { return eRequestType::QuerySubmitStashProgress; }
};
TAVRIN_JSON_CONTRACT(QuerySubmitStashProgressRequest);

// Lists the attachments of a stored stash.
struct RequestStashAttachmentsRequest : StashRequest {
  std::optional<std::string> StashGUID;

  RequestStashAttachmentsRequest() = default;
  explicit RequestStashAttachmentsRequest(std::optional<std::string> stashGUID) : StashGUID(std::move(stashGUID)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestStashAttachments; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RequestStashAttachmentsRequest);

// Announces one attachment file of a stash. Unlike a change-list attachment, the key need not be
// the file name.
struct SubmitStashAttachmentRequest : StashRequest {
  std::optional<std::string> StashGUID;
  // Validation fills a blank key from the file name, so that a request that passed validation
  // always carries a key.
  mutable std::optional<std::string> Key;
  std::optional<std::string> OriginalFilename;
  std::int64_t Size = 0;

  SubmitStashAttachmentRequest() = default;
  SubmitStashAttachmentRequest(std::optional<std::string> stashGUID, std::optional<std::string> key,
                               std::optional<std::string> originalFilename, std::int64_t size)
      : StashGUID(std::move(stashGUID)),
        Key(std::move(key)),
        OriginalFilename(std::move(originalFilename)),
        Size(size) {}

  eRequestType GetRequestType() const override { return eRequestType::SubmitStashAttachment; }
  // GUID of 1 to 64 characters; a blank key takes the file name; the key (lower-cased) a valid
  // attachment key; a file name of 1 to 256 characters; Size not negative.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(SubmitStashAttachmentRequest);

struct SubmitStashAttachmentResult : TavrinResult {
  std::optional<FileServerPushContractRequest> FTContract;

  SubmitStashAttachmentResult() = default;
  explicit SubmitStashAttachmentResult(ResultCode code) : TavrinResult(code) {}
  SubmitStashAttachmentResult(ResultCode code, std::optional<FileServerPushContractRequest> contract)
      : TavrinResult(code), FTContract(std::move(contract)) {}
};
TAVRIN_JSON_CONTRACT(SubmitStashAttachmentResult);

// Asks for a pull contract for one stash attachment.
struct RequestPullStashAttachmentRequest : StashRequest {
  std::optional<std::string> StashGUID;
  std::optional<std::string> Key;

  RequestPullStashAttachmentRequest() = default;
  RequestPullStashAttachmentRequest(std::optional<std::string> stashGUID, std::optional<std::string> key)
      : StashGUID(std::move(stashGUID)), Key(std::move(key)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestPullStashAttachment; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RequestPullStashAttachmentRequest);

struct DeleteStashAttachmentRequest : StashRequest {
  std::optional<std::string> StashGUID;
  std::optional<std::string> Key;

  DeleteStashAttachmentRequest() = default;
  DeleteStashAttachmentRequest(std::optional<std::string> stashGUID, std::optional<std::string> key)
      : StashGUID(std::move(stashGUID)), Key(std::move(key)) {}

  eRequestType GetRequestType() const override { return eRequestType::DeleteStashAttachment; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(DeleteStashAttachmentRequest);

}  // namespace tavrin
