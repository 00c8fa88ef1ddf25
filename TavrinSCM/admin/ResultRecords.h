/*
 * Declares the flat reply types as plain value records that derive from TavrinResult. A sender
 * builds one from a code, or from a code and its payload, and assigns fields that no constructor
 * takes before sending. The constructors take payloads by value and move them into the fields, so
 * a caller can hand over a large list without a copy. Each struct has a defaulted equality and is
 * followed by its contract declaration, whose body is in ResultRecords.cpp. Optional fields keep
 * null apart from empty: a null list does not equal a list with no entries.
 */
#pragma once
// Result records: the replies that the protocol client receives, each a TavrinResult with its own
// members, written before the TavrinResult members in JSON. Every record has a constructor without
// arguments and one that takes only a code (LogInChallengeResponseResult apart); a member starts
// null, 0 or false unless a default is given with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinResult.h"
#include "Common/base/Version.h"
#include "Common/crypto/TavrinKey.h"

namespace tavrin {

using StringList = std::vector<std::string>;
using UInt64List = std::vector<std::uint64_t>;

// There is no constructor from a code alone, so a failure is built with the code and a message,
// and a success with the session values.
struct LogInChallengeResponseResult : TavrinResult {
  std::optional<std::string> SessionId;
  std::optional<TavrinKey> SessionKey;

  LogInChallengeResponseResult() = default;
  // The second argument means different things in the two overloads: with two arguments the text
  // becomes the TavrinResult message, with three it becomes SessionId. Leaving out the key
  // therefore still compiles but fills another field.
  LogInChallengeResponseResult(ResultCode code, std::optional<std::string> message)
      : TavrinResult(code, std::move(message)) {}
  LogInChallengeResponseResult(ResultCode code, std::optional<std::string> sessionId,
                               std::optional<TavrinKey> sessionKey)
      : TavrinResult(code), SessionId(std::move(sessionId)), SessionKey(std::move(sessionKey)) {}
  // The defaulted comparison covers the TavrinResult base first and then the fields in declaration
  // order, here and in the other records. Two replies with equal payloads but unequal bases are
  // not equal.
  bool operator==(const LogInChallengeResponseResult&) const = default;
};
TAVRIN_JSON_CONTRACT(LogInChallengeResponseResult);

// The two CLIDs are plain numbers, so a reply built from a code alone shows 0 for both, while the
// names and the GUID are null.
struct GetRepositoryBranchInfoResult : TavrinResult {
  std::optional<std::string> RepositoryName;
  std::optional<std::string> ParentBranchName;
  std::optional<std::string> GUID;  // set separately from the constructor
  std::uint64_t RootRevisionCLID = 0;
  std::uint64_t LatestCLID = 0;

  GetRepositoryBranchInfoResult() = default;
  explicit GetRepositoryBranchInfoResult(ResultCode code) : TavrinResult(code) {}
  // The last two arguments have the same type, so swapping them compiles. The order is root
  // revision first, then latest.
  GetRepositoryBranchInfoResult(ResultCode code, std::optional<std::string> repositoryName,
                                std::optional<std::string> parentBranchName, std::uint64_t rootRevisionCLID,
                                std::uint64_t latestCLID)
      : TavrinResult(code),
        RepositoryName(std::move(repositoryName)),
        ParentBranchName(std::move(parentBranchName)),
        RootRevisionCLID(rootRevisionCLID),
        LatestCLID(latestCLID) {}
  bool operator==(const GetRepositoryBranchInfoResult&) const = default;
};
TAVRIN_JSON_CONTRACT(GetRepositoryBranchInfoResult);

// A null text means that no database was given, which differs from a text that is present but
// empty.
struct GetFSDatabaseResult : TavrinResult {
  std::optional<std::string> jsonFSDatabase;  // the file-server database as JSON text

  GetFSDatabaseResult() = default;
  explicit GetFSDatabaseResult(ResultCode code) : TavrinResult(code) {}
  GetFSDatabaseResult(ResultCode code, std::optional<std::string> json)
      : TavrinResult(code), jsonFSDatabase(std::move(json)) {}
  bool operator==(const GetFSDatabaseResult&) const = default;
};
TAVRIN_JSON_CONTRACT(GetFSDatabaseResult);

// The two texts are independent, and either can be null while the other is set.
struct GetUserDatabaseResult : TavrinResult {
  std::optional<std::string> jsonUserDatabase;  // JSON text
  std::optional<std::string> jsonServerRules;   // JSON text

  GetUserDatabaseResult() = default;
  explicit GetUserDatabaseResult(ResultCode code) : TavrinResult(code) {}
  // Both texts have the same type, so the argument order matters: user database first, then server
  // rules.
  GetUserDatabaseResult(ResultCode code, std::optional<std::string> userDatabase,
                        std::optional<std::string> serverRules)
      : TavrinResult(code), jsonUserDatabase(std::move(userDatabase)), jsonServerRules(std::move(serverRules)) {}
  bool operator==(const GetUserDatabaseResult&) const = default;
};
TAVRIN_JSON_CONTRACT(GetUserDatabaseResult);

// Has no payload; the outcome of the registration is carried entirely by the TavrinResult part.
struct RegisterFSResult : TavrinResult {
  RegisterFSResult() = default;
  explicit RegisterFSResult(ResultCode code) : TavrinResult(code) {}
  bool operator==(const RegisterFSResult&) const = default;
};
TAVRIN_JSON_CONTRACT(RegisterFSResult);

// Built from a code alone, both lists are null. An empty directory can be told apart from this by
// passing two lists without entries.
struct GetDirectoryInfoResult : TavrinResult {
  std::optional<StringList> DirectoryNames;
  std::optional<StringList> FileNames;

  GetDirectoryInfoResult() = default;
  explicit GetDirectoryInfoResult(ResultCode code) : TavrinResult(code) {}
  GetDirectoryInfoResult(ResultCode code, std::optional<StringList> directoryNames, std::optional<StringList> fileNames)
      : TavrinResult(code), DirectoryNames(std::move(directoryNames)), FileNames(std::move(fileNames)) {}
  bool operator==(const GetDirectoryInfoResult&) const = default;
};
TAVRIN_JSON_CONTRACT(GetDirectoryInfoResult);

// Starts null, so a reply without rules differs from one that carries an empty text.
struct GetIgnoreRulesResult : TavrinResult {
  std::optional<std::string> IgnoreRules;  // JSON text

  GetIgnoreRulesResult() = default;
  explicit GetIgnoreRulesResult(ResultCode code) : TavrinResult(code) {}
  GetIgnoreRulesResult(ResultCode code, std::optional<std::string> text)
      : TavrinResult(code), IgnoreRules(std::move(text)) {}
  bool operator==(const GetIgnoreRulesResult&) const = default;
};
TAVRIN_JSON_CONTRACT(GetIgnoreRulesResult);

// The overloads differ in what happens to CLIDs. With a code and a time stamp it stays an empty
// list; with three arguments it takes exactly what is passed, so std::nullopt makes it null.
struct QueryChangeListAttachmentsChangedResult : TavrinResult {
  std::uint64_t TimeStamp = 0;
  std::optional<UInt64List> CLIDs = UInt64List();

  QueryChangeListAttachmentsChangedResult() = default;
  explicit QueryChangeListAttachmentsChangedResult(ResultCode code) : TavrinResult(code) {}
  QueryChangeListAttachmentsChangedResult(ResultCode code, std::uint64_t timeStamp)
      : TavrinResult(code), TimeStamp(timeStamp) {}
  QueryChangeListAttachmentsChangedResult(ResultCode code, std::uint64_t timeStamp, std::optional<UInt64List> clids)
      : TavrinResult(code), TimeStamp(timeStamp), CLIDs(std::move(clids)) {}
  bool operator==(const QueryChangeListAttachmentsChangedResult&) const = default;
};
TAVRIN_JSON_CONTRACT(QueryChangeListAttachmentsChangedResult);

// JsonFiles is null unless a list is passed, unlike JsonFileOps in the next record, which starts
// empty.
struct RequestFilesResult : TavrinResult {
  std::optional<StringList> JsonFiles;

  RequestFilesResult() = default;
  explicit RequestFilesResult(ResultCode code) : TavrinResult(code) {}
  RequestFilesResult(ResultCode code, std::optional<StringList> files)
      : TavrinResult(code), JsonFiles(std::move(files)) {}
  bool operator==(const RequestFilesResult&) const = default;
};
TAVRIN_JSON_CONTRACT(RequestFilesResult);

// Both lists start empty. The constructor does not compare their lengths, so keeping an id in step
// with its operation text is up to the caller.
struct RequestFileOpsResult : TavrinResult {
  std::optional<UInt64List> FileOpIDs = UInt64List();
  std::optional<StringList> JsonFileOps = StringList();  // one compact FileOperation JSON text each

  RequestFileOpsResult() = default;
  explicit RequestFileOpsResult(ResultCode code) : TavrinResult(code) {}
  // Replaces the empty defaults, so a std::nullopt argument leaves that list null, not empty.
  RequestFileOpsResult(ResultCode code, std::optional<UInt64List> ids, std::optional<StringList> operations)
      : TavrinResult(code), FileOpIDs(std::move(ids)), JsonFileOps(std::move(operations)) {}
  bool operator==(const RequestFileOpsResult&) const = default;
};
TAVRIN_JSON_CONTRACT(RequestFileOpsResult);

// Carries the time stamp alone; the operations themselves travel in RequestFileOpsResult.
struct QueryFileOpsChangedResult : TavrinResult {
  std::uint64_t TimeStamp = 0;

  QueryFileOpsChangedResult() = default;
  explicit QueryFileOpsChangedResult(ResultCode code) : TavrinResult(code) {}
  QueryFileOpsChangedResult(ResultCode code, std::uint64_t timeStamp) : TavrinResult(code), TimeStamp(timeStamp) {}
  bool operator==(const QueryFileOpsChangedResult&) const = default;
};
TAVRIN_JSON_CONTRACT(QueryFileOpsChangedResult);

// Separates the outcome of the query from the outcome it reports. The base code belongs to the
// query and ActualResult to the submit.
struct QuerySubmitProgressResult : TavrinResult {
  // Starts as Ok and is not copied from the base code: a reply built from one failing code still
  // has ActualResult Ok. Check the base code before relying on it.
  ResultCode ActualResult = ResultCode::Ok;

  QuerySubmitProgressResult() = default;
  explicit QuerySubmitProgressResult(ResultCode code) : TavrinResult(code) {}
  // Both parameters are ResultCode, so swapped arguments compile. The code of the reply comes
  // first.
  QuerySubmitProgressResult(ResultCode code, ResultCode actualResult)
      : TavrinResult(code), ActualResult(actualResult) {}
  bool operator==(const QuerySubmitProgressResult&) const = default;
};
TAVRIN_JSON_CONTRACT(QuerySubmitProgressResult);

// StashGUIDs is not set by a constructor. A reply built from a code and a time stamp holds null
// there until a list is assigned.
struct QueryStashChangedResult : TavrinResult {
  std::uint64_t TimeStamp = 0;
  std::optional<StringList> StashGUIDs;

  QueryStashChangedResult() = default;
  explicit QueryStashChangedResult(ResultCode code) : TavrinResult(code) {}
  QueryStashChangedResult(ResultCode code, std::uint64_t timeStamp) : TavrinResult(code), TimeStamp(timeStamp) {}
  bool operator==(const QueryStashChangedResult&) const = default;
};
TAVRIN_JSON_CONTRACT(QueryStashChangedResult);

// The list is filled after construction, as no constructor takes it; until then it is empty, not
// null.
struct QueryStashResult : TavrinResult {
  std::optional<StringList> StashesAsJson = StringList();

  QueryStashResult() = default;
  explicit QueryStashResult(ResultCode code) : TavrinResult(code) {}
  bool operator==(const QueryStashResult&) const = default;
};
TAVRIN_JSON_CONTRACT(QueryStashResult);

// A SessionId of 0 is also what a reply built from a code alone holds, so read the code first.
struct InitiatePullSessionResult : TavrinResult {
  std::int64_t SessionId = 0;

  InitiatePullSessionResult() = default;
  explicit InitiatePullSessionResult(ResultCode code) : TavrinResult(code) {}
  InitiatePullSessionResult(ResultCode code, std::int64_t sessionId) : TavrinResult(code), SessionId(sessionId) {}
  bool operator==(const InitiatePullSessionResult&) const = default;
};
TAVRIN_JSON_CONTRACT(InitiatePullSessionResult);

// The keys, the thumbprints and RUIDsIgnored are not constructor arguments and stay null until
// assigned. They take part in equality, so two replies for the same session differ if one lacks a
// key.
struct RequestPullFilesResult : TavrinResult {
  std::optional<UInt64List> UIDsToRetrieve;
  std::uint64_t SessionId = 0;
  std::optional<UInt64List> RUIDsIgnored;
  std::optional<std::string> FileServerName;
  std::optional<TavrinKey> AuthKey;
  std::optional<TavrinKey> TransferKey;
  std::optional<std::string> ClientCertificateThumbprint;
  std::optional<std::string> ClientCertificateSha256Thumbprint;
  std::optional<std::string> FileServerCertificateThumbprint;
  std::optional<std::string> FileServerCertificateSha256Thumbprint;

  RequestPullFilesResult() = default;
  explicit RequestPullFilesResult(ResultCode code) : TavrinResult(code) {}
  // The session id comes before the UIDs here, while the fields are declared the other way round.
  // C++ initialises members in declaration order whatever the argument order, and the initialiser
  // list follows that order.
  RequestPullFilesResult(ResultCode code, std::uint64_t sessionId, std::optional<UInt64List> uidsToRetrieve,
                         std::optional<std::string> fileServerName)
      : TavrinResult(code),
        UIDsToRetrieve(std::move(uidsToRetrieve)),
        SessionId(sessionId),
        FileServerName(std::move(fileServerName)) {}
  bool operator==(const RequestPullFilesResult&) const = default;
};
TAVRIN_JSON_CONTRACT(RequestPullFilesResult);

// A null LatestVersion means that no version was given; there is no default version to mistake for
// a real one.
struct GetLatestSoftwareVersionResult : TavrinResult {
  std::optional<Version> LatestVersion;

  GetLatestSoftwareVersionResult() = default;
  explicit GetLatestSoftwareVersionResult(ResultCode code) : TavrinResult(code) {}
  GetLatestSoftwareVersionResult(ResultCode code, std::optional<Version> version)
      : TavrinResult(code), LatestVersion(std::move(version)) {}
  bool operator==(const GetLatestSoftwareVersionResult&) const = default;
};
TAVRIN_JSON_CONTRACT(GetLatestSoftwareVersionResult);

// Id is assigned after construction, so an Ok reply holds 0 until the sender has filled it in.
struct AllocateServerIdResult : TavrinResult {
  std::uint64_t Id = 0;

  AllocateServerIdResult() = default;
  explicit AllocateServerIdResult(ResultCode code) : TavrinResult(code) {}
  bool operator==(const AllocateServerIdResult&) const = default;
};
TAVRIN_JSON_CONTRACT(AllocateServerIdResult);

// Registers TavrinResult, FileOperationError, the result records above and the request bases as
// envelope types. Idempotent; called by every program at start.
void RegisterResultAndRequestTypes();

}  // namespace tavrin
