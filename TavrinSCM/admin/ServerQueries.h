/*
 * Defines the messages for asking the server about itself, its repositories and its file servers,
 * and for a few services such as new identifiers. A request names its kind through
 * GetRequestType() and carries its parameters as optional members; those with parameters also
 * declare a Validate() override. A result extends TavrinResult, so the result code travels with
 * the payload, and the payload members are optional so that an answer can consist of little more
 * than a code. TAVRIN_JSON_CONTRACT after a type declares its JSON mapping, so a type's members
 * and its mapping have to change together.
 */
#pragma once
// Queries of the server by clients and file servers (base UserRequest) and their results: server
// information, repository, branch and file-server information, file-server registration, backup
// data, identifier allocation, and the OpenID Connect settings result.
//
// The results of GetUserDatabaseRequest, GetFSDatabaseRequest, GetRepositoryBranchInfoRequest,
// RegisterFSRequest and AllocateServerIdRequest are in TavrinSCM/admin/ResultRecords.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "Common/base/Version.h"
#include "Common/crypto/TavrinKey.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

class GetServerInfoRequest : public UserRequest {
 public:
  GetServerInfoRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::GetServerInfo; }
  // The defaulted comparison covers the UserRequest part as well; with no members of its own, two
  // such requests are equal just when their base parts are.
  bool operator==(const GetServerInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetServerInfoRequest);

// A repository can appear as a key in RepositoryMaps and be absent from RepositoryNames, since
// only the names are limited to what the asking user may read.
struct GetServerInfoResult : TavrinResult {
  std::optional<std::string> Name;         // from the server's configuration
  std::optional<std::string> GUID;         // from the server's configuration
  std::optional<std::string> MachineName;  // "domain\machine" of the server process
  // The type is written with its full scope because the member of the same name would otherwise
  // clash with it inside the struct.
  std::optional<::tavrin::Version> Version;
  std::optional<std::vector<std::string>> RepositoryNames;               // those the asking user may read
  std::optional<OrderedMap<std::string, RepositoryMap>> RepositoryMaps;  // every map, by name

  GetServerInfoResult() = default;
  // Leaves the payload members null, which suits an answer that has only a code to report. Being
  // explicit, it keeps a bare ResultCode from turning into a result unnoticed.
  explicit GetServerInfoResult(ResultCode code) : TavrinResult(code) {}
  // Compares the base part first, then the payload. The member list is kept by hand, so a new
  // member that is not added here would be ignored by comparisons.
  bool operator==(const GetServerInfoResult& other) const {
    return TavrinResult::operator==(other) && Name == other.Name && GUID == other.GUID &&
           MachineName == other.MachineName && Version == other.Version && RepositoryNames == other.RepositoryNames &&
           RepositoryMaps == other.RepositoryMaps;
  }
};
TAVRIN_JSON_CONTRACT(GetServerInfoResult);

class GetRepositoryInfoRequest : public UserRequest {
 public:
  std::optional<std::string> RepositoryName;

  GetRepositoryInfoRequest() = default;
  // Takes the text by value and moves it into the member, so a caller can hand over a temporary
  // without copying the string. Explicit, so that a plain string is not silently accepted where a
  // request is expected.
  explicit GetRepositoryInfoRequest(std::optional<std::string> repositoryName)
      : RepositoryName(std::move(repositoryName)) {}
  eRequestType GetRequestType() const override { return eRequestType::GetRepositoryInfo; }
  // A default-constructed request has a null RepositoryName; this override is the place to judge
  // the parameter before it is used.
  bool Validate() const override;
  bool operator==(const GetRepositoryInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetRepositoryInfoRequest);

struct GetRepositoryInfoResult : TavrinResult {
  std::optional<std::vector<std::string>> BranchNames;
  // Null also covers a primary that is not connected, so it does not show that the repository has
  // none.
  std::optional<FSLink> PrimaryFileServer;                  // while it is connected
  std::optional<std::vector<FSLink>> SecondaryFileServers;  // the connected ones

  GetRepositoryInfoResult() = default;
  explicit GetRepositoryInfoResult(ResultCode code) : TavrinResult(code) {}
  bool operator==(const GetRepositoryInfoResult& other) const {
    return TavrinResult::operator==(other) && BranchNames == other.BranchNames &&
           PrimaryFileServer == other.PrimaryFileServer && SecondaryFileServers == other.SecondaryFileServers;
  }
};
TAVRIN_JSON_CONTRACT(GetRepositoryInfoResult);

class GetRepositoryBranchInfoRequest : public UserRequest {
 public:
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;

  GetRepositoryBranchInfoRequest() = default;
  // Both parameters have the same type, so swapped arguments would compile: the repository comes
  // first, then the branch.
  GetRepositoryBranchInfoRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName)
      : RepositoryName(std::move(repositoryName)), BranchName(std::move(branchName)) {}
  eRequestType GetRequestType() const override { return eRequestType::GetRepositoryBranchInfo; }
  bool Validate() const override;
  bool operator==(const GetRepositoryBranchInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetRepositoryBranchInfoRequest);

// Has the same parameter as GetRepositoryInfoRequest but its own request type: the answer here
// holds FileServerInfo records, the other one FSLink entries of connected file servers beside the
// branch names.
class GetRepositoryFSInfoRequest : public UserRequest {
 public:
  std::optional<std::string> RepositoryName;

  GetRepositoryFSInfoRequest() = default;
  explicit GetRepositoryFSInfoRequest(std::optional<std::string> repositoryName)
      : RepositoryName(std::move(repositoryName)) {}
  eRequestType GetRequestType() const override { return eRequestType::GetRepositoryFSInfo; }
  bool Validate() const override;
  bool operator==(const GetRepositoryFSInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetRepositoryFSInfoRequest);

struct GetRepositoryFSInfoResult : TavrinResult {
  // Names the repository the list belongs to, so the result can be read without the request at
  // hand.
  std::optional<std::string> RepositoryName;
  std::optional<std::vector<FileServerInfo>> FileServers;  // primary and secondary file servers

  GetRepositoryFSInfoResult() = default;
  explicit GetRepositoryFSInfoResult(ResultCode code) : TavrinResult(code) {}
  bool operator==(const GetRepositoryFSInfoResult& other) const {
    return TavrinResult::operator==(other) && RepositoryName == other.RepositoryName &&
           FileServers == other.FileServers;
  }
};
TAVRIN_JSON_CONTRACT(GetRepositoryFSInfoResult);

// A file server's registration of its callback connection.
class RegisterFSRequest : public UserRequest {
 public:
  std::optional<std::string> Endpoint;  // "host:port" at which the file server listens
  // Because the key changes with each start, one remembered from an earlier registration does not
  // match a restarted file server.
  std::optional<TavrinKey> Key;         // secret; made afresh at every start of the file server

  RegisterFSRequest() = default;
  RegisterFSRequest(std::optional<std::string> endpoint, std::optional<TavrinKey> key)
      : Endpoint(std::move(endpoint)), Key(std::move(key)) {}
  eRequestType GetRequestType() const override { return eRequestType::RegisterFS; }
  bool Validate() const override;
  bool operator==(const RegisterFSRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(RegisterFSRequest);

class GetServerBackupDataRequest : public UserRequest {
 public:
  GetServerBackupDataRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::GetServerBackupData; }
  bool operator==(const GetServerBackupDataRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetServerBackupDataRequest);

// Everything a backup file server mirrors; every text is indented JSON in its saved form.
struct GetServerBackupDataResult : TavrinResult {
  std::optional<std::string> UserDatabase;
  std::optional<std::string> FSDatabase;
  std::optional<std::string> Rules;
  std::optional<std::string> ServerConfiguration;
  std::optional<std::string> Keys;  // secret: the user keys, encrypted under the server's key-file key
  std::optional<std::string> RepositoryMaps;
  std::optional<std::string> StashChangeLists;
  std::optional<std::string> StashAttachmentsMetadata;
  std::optional<std::string> ChangeListMetadataFiles;
  // Unlike the texts above, this starts as an empty list rather than null, also when the result is
  // built from a code alone. Null and empty are different to operator==, so the two should not be
  // mixed up.
  std::optional<std::vector<RepositoryDesc>> RepositoryDescriptions = std::vector<RepositoryDesc>();

  GetServerBackupDataResult() = default;
  explicit GetServerBackupDataResult(ResultCode code) : TavrinResult(code) {}
  // The texts are compared character by character, so the same data in a different JSON layout
  // counts as a difference.
  bool operator==(const GetServerBackupDataResult& other) const {
    return TavrinResult::operator==(other) && UserDatabase == other.UserDatabase && FSDatabase == other.FSDatabase &&
           Rules == other.Rules && ServerConfiguration == other.ServerConfiguration && Keys == other.Keys &&
           RepositoryMaps == other.RepositoryMaps && StashChangeLists == other.StashChangeLists &&
           StashAttachmentsMetadata == other.StashAttachmentsMetadata &&
           ChangeListMetadataFiles == other.ChangeListMetadataFiles &&
           RepositoryDescriptions == other.RepositoryDescriptions;
  }
};
TAVRIN_JSON_CONTRACT(GetServerBackupDataResult);

// Asks for one new server-wide identifier (answered with AllocateServerIdResult).
class AllocateServerIdRequest : public UserRequest {
 public:
  AllocateServerIdRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::AllocateServerId; }
  bool operator==(const AllocateServerIdRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(AllocateServerIdRequest);

struct GetOpenIdConnectConfigurationResult : TavrinResult {
  std::optional<OIDCConfiguration> Configuration;  // null when the server holds none

  GetOpenIdConnectConfigurationResult() = default;  // storage only; read through the constructor below
  explicit GetOpenIdConnectConfigurationResult(ResultCode code) : TavrinResult(code) {}
  // Sets the code and the configuration together. Since a null configuration is a proper answer, a
  // reader has to test it apart from the code.
  GetOpenIdConnectConfigurationResult(ResultCode code, std::optional<OIDCConfiguration> configuration)
      : TavrinResult(code), Configuration(std::move(configuration)) {}
  bool operator==(const GetOpenIdConnectConfigurationResult& other) const {
    return TavrinResult::operator==(other) && Configuration == other.Configuration;
  }
};
TAVRIN_JSON_CONTRACT(GetOpenIdConnectConfigurationResult);

}  // namespace tavrin
