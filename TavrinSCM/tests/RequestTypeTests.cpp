/*
 * Checks the table of request types and the functions that look things up in it. The first test
 * walks the table and tests rules that tie the columns of a row together, the second compares
 * selected codes and unassigned ones with fixed numbers, and the third checks which kinds a server
 * accepts on a connection, judged by their sender. Adding a request type means revisiting the row
 * count, the list of gaps and, for an unusual class name, the list of exceptions.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Common/base/RequestType.h"

namespace tavrin {
namespace {

TEST(RequestTypes, CodesAreGroupedByFamilyAndMatchTheirBase) {
  // Holds views and not copies, so the names must live in the table for as long as the set is
  // used.
  std::set<std::string_view> names;
  // The loop takes references because the address of the row is compared below:
  // FindRequestTypeInfo has to return the very row of this table and not a copy.
  for (const auto& row : AllRequestTypes()) {
    SCOPED_TRACE(std::string(row.Name));
    EXPECT_TRUE(names.insert(row.Name).second) << "duplicate member name";
    const std::int32_t family = RequestTypeFamily(row.Type);
    EXPECT_TRUE(family >= 0x1000 && family <= 0x5000);
    EXPECT_EQ(FindRequestTypeInfo(row.Type), &row);
    EXPECT_EQ(RequestTypeName(row.Type), row.Name);

    // A kind without a class is never sent; every other kind names a class.
    EXPECT_EQ(row.RequestClass.empty(), row.Base == RequestBase::None);
    EXPECT_EQ(row.RequestClass.empty(), row.Sender == RequestSender::None);

    // Most classes are the member's name followed by "Request".
    if (!row.RequestClass.empty() && row.RequestClass != std::string(row.Name) + "Request") {
      // Names whose class does not follow the pattern. SetFileMaximumRevision, for example, uses
      // SetFileMaximumRevisionsRequest, with an added s. A new exception has to be entered here.
      static const std::set<std::string_view> renamed = {"SetFileMaximumRevision", "FileServerEvent",
                                                         "FileTransferPush", "FileTransferPull", "PushFileBlock"};
      EXPECT_TRUE(renamed.count(row.Name)) << row.RequestClass;
    }

    // Every administration kind is an AdminRequest and every file-server kind a FileServerRequest.
    if (family == 0x1000 && row.Base != RequestBase::None) {
      EXPECT_EQ(row.Base, RequestBase::AdminRequest);
    }
    if (family == 0x5000 && row.Base != RequestBase::None) {
      EXPECT_EQ(row.Base, RequestBase::FileServerRequest);
    }
  }
  // A fixed count, so a row added or removed by accident fails even if it obeys the rules above.
  EXPECT_EQ(AllRequestTypes().size(), 82u);
}

// These numbers identify requests, so inserting a member must not shift the later ones. EditUser
// is 4126, or 0x101E, directly after the gap at 0x101D.
TEST(RequestTypes, SpotValuesAndGaps) {
  EXPECT_EQ(static_cast<int>(eRequestType::CreateUserGroup), 4096);
  EXPECT_EQ(static_cast<int>(eRequestType::EditUser), 4126);
  EXPECT_EQ(static_cast<int>(eRequestType::GetDirectoryInfo), 8199);
  EXPECT_EQ(static_cast<int>(eRequestType::AllocateServerId), 8204);
  EXPECT_EQ(static_cast<int>(eRequestType::DeleteStashAttachment), 12301);
  EXPECT_EQ(static_cast<int>(eRequestType::RefreshWorkspaceRepositoryBranch), 16413);
  EXPECT_EQ(static_cast<int>(eRequestType::InitiatePush), 20486);

  // Unassigned codes within the families, plus 0 and 0x6000 outside them. They have no row, their
  // name is the decimal number (0x101D gives 4125), and both predicates return false.
  for (int gap : {0x101D, 0x2009, 0x200A, 0x3007, 0x3008, 0x3009, 0x400B, 0x400C, 0x4012, 0x4016, 0x5007, 0, 0x6000}) {
    EXPECT_EQ(FindRequestTypeInfo(static_cast<eRequestType>(gap)), nullptr) << gap;
    EXPECT_EQ(RequestTypeName(static_cast<eRequestType>(gap)), std::to_string(gap));
    EXPECT_FALSE(IsServerInternalRequestType(static_cast<eRequestType>(gap)));
    EXPECT_FALSE(IsAcceptedByServerOnConnection(static_cast<eRequestType>(gap)));
  }

  // The lookups are dereferenced unchecked, which relies on these types having a row.
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::GetDirectoryInfo)->Base, RequestBase::RepositoryBranchRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::CreateBranch)->Base, RequestBase::RepositoryRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::DeleteBranch)->Base, RequestBase::RepositoryRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::SubmitStash)->Base, RequestBase::StashRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::RequestPullStashFiles)->Base, RequestBase::StashRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::EditStash)->Base, RequestBase::StashRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::RefreshWorkspace)->Base, RequestBase::TavrinRequest);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::SetFileMaximumRevision)->RequestClass, "SetFileMaximumRevisionsRequest");
}

TEST(RequestTypes, ServerInternalKindsAreRefusedOnConnections) {
  std::set<int> internal;
  for (const auto& row : AllRequestTypes())
    if (IsServerInternalRequestType(row.Type)) internal.insert(static_cast<int>(row.Type));
  // Compared as a whole set, so an internal kind that is missing fails just as one too many does.
  EXPECT_EQ(internal, (std::set<int>{0x1015, 0x2000, 0x400D, 0x400E, 0x400F, 0x4010}));

  for (const auto& row : AllRequestTypes()) {
    SCOPED_TRACE(std::string(row.Name));
    const bool accepted = IsAcceptedByServerOnConnection(row.Type);
    switch (row.Sender) {
      case RequestSender::Client:
      case RequestSender::FileServer:
        EXPECT_TRUE(accepted);
        break;
      // Covers Server, BlockTransfer and None. A sender added later also lands here and is
      // expected to be refused until it is listed above.
      default:
        EXPECT_FALSE(accepted);
    }
  }

  // File servers send exactly these to the server; the server sends 0x5000 to 0x5002 to file servers.
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::RegisterFS)->Sender, RequestSender::FileServer);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::StashFileTransferContractCompletion)->Sender, RequestSender::FileServer);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::FileTransferContractCompletion)->Sender, RequestSender::FileServer);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::FileServerEvent)->Sender, RequestSender::Server);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::FileTransferPull)->Sender, RequestSender::Server);
  // Block transfers have a sender value of their own, so by the rule above this kind is not
  // accepted on a server connection.
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::PushFileBlock)->Sender, RequestSender::BlockTransfer);
  EXPECT_EQ(FindRequestTypeInfo(eRequestType::InitiatePull)->Sender, RequestSender::None);
}

}  // namespace
}  // namespace tavrin
