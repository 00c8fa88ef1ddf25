/*
 * Gives the server and repository queries their JSON contracts and implements the checks on their
 * request fields. A request contract lists its members and, where the request takes arguments, the
 * constructor with its argument names; a result contract lists its own members and then the
 * TavrinResult base. The Validate methods pass the fields to the shared helpers of
 * TavrinRequest::Validation, so the rules for names stay in one place. The contracts of
 * GetRepositoryBranchInfoResult and RegisterFSResult are in ResultRecords.cpp.
 */
#include "TavrinSCM/admin/ServerQueries.h"

namespace tavrin {

namespace {
using V = TavrinRequest::Validation;
}  // namespace

// The request carries no members, so its contract is just the type name.
TAVRIN_JSON_CONTRACT(GetServerInfoRequest) {
  static const auto& info = json::RecordContract<GetServerInfoRequest>("GetServerInfoRequest").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetServerInfoResult) {
  using R = GetServerInfoResult;
  // R::Version names the data member of the result, not the Version class, because the lookup goes
  // through R.
  static const auto& info = json::RecordContract<R>("GetServerInfoResult")
                                .Member("Name", &R::Name)
                                .Member("GUID", &R::GUID)
                                .Member("MachineName", &R::MachineName)
                                .Member("Version", &R::Version)
                                .Member("RepositoryNames", &R::RepositoryNames)
                                .Member("RepositoryMaps", &R::RepositoryMaps)
                                .Base<TavrinResult>()
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetRepositoryInfoRequest) {
  using R = GetRepositoryInfoRequest;
  // The constructor argument is spelled repositoryName and the member RepositoryName. The two
  // literals differ in case and are separate entries of the contract.
  static const auto& info = json::RecordContract<R>("GetRepositoryInfoRequest")
                                .Member("RepositoryName", &R::RepositoryName)
                                .Constructor<std::optional<std::string>>({"repositoryName"})
                                .Build();
  return info;
}

// The file servers are split into one primary member and one for the secondaries, whereas
// GetRepositoryFSInfoResult has a single FileServers member.
TAVRIN_JSON_CONTRACT(GetRepositoryInfoResult) {
  using R = GetRepositoryInfoResult;
  static const auto& info = json::RecordContract<R>("GetRepositoryInfoResult")
                                .Member("BranchNames", &R::BranchNames)
                                .Member("PrimaryFileServer", &R::PrimaryFileServer)
                                .Member("SecondaryFileServers", &R::SecondaryFileServers)
                                .Base<TavrinResult>()
                                .Build();
  return info;
}

// The constructor lists two arguments of the same type, so the order of the names is what tells
// them apart: repository first, then branch.
TAVRIN_JSON_CONTRACT(GetRepositoryBranchInfoRequest) {
  using R = GetRepositoryBranchInfoRequest;
  static const auto& info =
      json::RecordContract<R>("GetRepositoryBranchInfoRequest")
          .Member("RepositoryName", &R::RepositoryName)
          .Member("BranchName", &R::BranchName)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"repositoryName", "branchName"})
          .Build();
  return info;
}

// Has the same shape as GetRepositoryInfoRequest but is a type of its own, so the type name
// decides which query is meant.
TAVRIN_JSON_CONTRACT(GetRepositoryFSInfoRequest) {
  using R = GetRepositoryFSInfoRequest;
  static const auto& info = json::RecordContract<R>("GetRepositoryFSInfoRequest")
                                .Member("RepositoryName", &R::RepositoryName)
                                .Constructor<std::optional<std::string>>({"repositoryName"})
                                .Build();
  return info;
}

// Repeats the repository name in the reply beside its file servers, so the reply can be matched to
// a repository without the request.
TAVRIN_JSON_CONTRACT(GetRepositoryFSInfoResult) {
  using R = GetRepositoryFSInfoResult;
  static const auto& info = json::RecordContract<R>("GetRepositoryFSInfoResult")
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("FileServers", &R::FileServers)
                                .Base<TavrinResult>()
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RegisterFSRequest) {
  using R = RegisterFSRequest;
  // Key carries the json::Secret marker and Endpoint does not. Keep the marker on the member when
  // the chain is reordered.
  static const auto& info = json::RecordContract<R>("RegisterFSRequest")
                                .Member("Endpoint", &R::Endpoint)
                                .Member("Key", &R::Key, json::Secret)
                                .Constructor<std::optional<std::string>, std::optional<TavrinKey>>({"endpoint", "key"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetServerBackupDataRequest) {
  static const auto& info = json::RecordContract<GetServerBackupDataRequest>("GetServerBackupDataRequest").Build();
  return info;
}

// Gathers the server's data in one reply of ten members. Keys is the one marked json::Secret; a
// new member that holds key material needs the same marker.
TAVRIN_JSON_CONTRACT(GetServerBackupDataResult) {
  using R = GetServerBackupDataResult;
  static const auto& info = json::RecordContract<R>("GetServerBackupDataResult")
                                .Member("UserDatabase", &R::UserDatabase)
                                .Member("FSDatabase", &R::FSDatabase)
                                .Member("Rules", &R::Rules)
                                .Member("ServerConfiguration", &R::ServerConfiguration)
                                .Member("Keys", &R::Keys, json::Secret)
                                .Member("RepositoryMaps", &R::RepositoryMaps)
                                .Member("StashChangeLists", &R::StashChangeLists)
                                .Member("StashAttachmentsMetadata", &R::StashAttachmentsMetadata)
                                .Member("ChangeListMetadataFiles", &R::ChangeListMetadataFiles)
                                .Member("RepositoryDescriptions", &R::RepositoryDescriptions)
                                .Base<TavrinResult>()
                                .Build();
  return info;
}

// Takes no arguments; the new id comes back in AllocateServerIdResult.
TAVRIN_JSON_CONTRACT(AllocateServerIdRequest) {
  static const auto& info = json::RecordContract<AllocateServerIdRequest>("AllocateServerIdRequest").Build();
  return info;
}

// The one result here that also lists a constructor. Its code argument goes with the TavrinResult
// part and its configuration argument with the member above.
TAVRIN_JSON_CONTRACT(GetOpenIdConnectConfigurationResult) {
  using R = GetOpenIdConnectConfigurationResult;
  static const auto& info = json::RecordContract<R>("GetOpenIdConnectConfigurationResult")
                                .Member("Configuration", &R::Configuration)
                                .Base<TavrinResult>()
                                .Constructor<ResultCode, std::optional<OIDCConfiguration>>({"code", "configuration"})
                                .Build();
  return info;
}

bool GetRepositoryInfoRequest::Validate() const { return V::IsValidRepositoryName(RepositoryName); }

// The checks run left to right and stop at the first failure, so BranchName is not looked at when
// RepositoryName is invalid. Both must pass.
bool GetRepositoryBranchInfoRequest::Validate() const {
  return V::IsValidRepositoryName(RepositoryName) && V::IsValidBranchName(BranchName);
}

bool GetRepositoryFSInfoRequest::Validate() const { return V::IsValidRepositoryName(RepositoryName); }

// Endpoint is checked against the bounds 1 and 512. Key does not enter the verdict, so a true
// result says nothing about whether a key is present.
bool RegisterFSRequest::Validate() const { return V::IsValidString(Endpoint, 1, 512); }

}  // namespace tavrin
