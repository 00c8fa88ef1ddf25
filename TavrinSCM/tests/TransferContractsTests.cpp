/*
 * Pins the JSON text of the push, pull and completion requests for file transfers, along with
 * their validation and what their log form hides. ContractKeyOf makes predictable keys and
 * SamplePush a filled push request, which the golden, log and envelope tests share, so a changed
 * sample value must be matched in their literals. Completion requests are built through a
 * constructor whose argument order differs from the order of members in the JSON text.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// Fills the key with consecutive byte values, wrapping after 255: a start of 0 gives 0, 1, 2 and
// so on, a start of 1 gives 1, 2, 3. Different starts therefore give keys that can be told apart
// in the text.
TavrinKey ContractKeyOf(std::uint8_t first) {
  TavrinKey key;
  for (std::size_t i = 0; i < key.DerivedBytes->size(); ++i)
    (*key.DerivedBytes)[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

FileServerPushContractRequest SamplePush() {
  FileServerPushContractRequest push;
  push.StashGUID = "7f1c6a52-3c1e-4e0c-9d7e-0a2b3c4d5e6f";
  push.Id = 31;
  push.Username = "alice";
  // The log test searches for this value as text, so it must not occur anywhere else in the
  // sample.
  push.Token = -42;
  push.Repository = "Game";
  push.Branch = "main";
  push.ContractPurpose = FileTransferContractPurpose::Stash;
  push.ChangeListId = 1042;
  FTFile file;
  file.Filename = "/src/a.cpp";
  file.FUID = 77;
  file.Revision = 2;
  file.Size = 120;
  push.FilesToTransfer->push_back(file);
  push.FSName = "FS-DEFAULT";
  // The two keys, like the four thumbprints below, differ from each other so that a swap of
  // members would show in the golden text.
  push.AuthKey = ContractKeyOf(0);
  push.TransferKey = ContractKeyOf(1);
  push.ClientCertificateThumbprint = "AA";
  push.ClientCertificateSha256Thumbprint = "BB";
  push.FileServerCertificateThumbprint = "CC";
  push.FileServerCertificateSha256Thumbprint = "DD";
  return push;
}

TEST(TransferContractsJson, PushContractForms) {
  // A default push request writes only its server name and its empty file list; zero numbers and
  // unset members are left out.
  ExpectGoldenRoundTrip(FileServerPushContractRequest{}, R"({"ServerName":"TAVRIN","FilesToTransfer":[]})");
  ExpectGoldenRoundTrip(
      SamplePush(),
      R"({"StashGUID":"7f1c6a52-3c1e-4e0c-9d7e-0a2b3c4d5e6f","Id":31,"Username":"alice","Token":-42,)"
      R"("ServerName":"TAVRIN","Repository":"Game","Branch":"main","ContractPurpose":1,"ChangeListId":1042,)"
      R"("FilesToTransfer":[{"Filename":"/src/a.cpp","FUID":77,"Revision":2,"Size":120}],"FSName":"FS-DEFAULT",)"
      R"("AuthKey":{"DerivedBytes":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},)"
      R"("TransferKey":{"DerivedBytes":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},)"
      R"("ClientCertificateThumbprint":"AA","ClientCertificateSha256Thumbprint":"BB",)"
      R"("FileServerCertificateThumbprint":"CC","FileServerCertificateSha256Thumbprint":"DD"})");
  // Purpose 0 is left out and reads back as 0; an absent server name keeps TAVRIN, null clears it.
  EXPECT_EQ(json::Write(json::Read<FileServerPushContractRequest>(R"({"ContractPurpose":0})")),
            R"({"ServerName":"TAVRIN","FilesToTransfer":[]})");
  EXPECT_EQ(json::Read<FileServerPushContractRequest>("{}").ServerName, "TAVRIN");
  EXPECT_FALSE(json::Read<FileServerPushContractRequest>(R"({"ServerName":null})").ServerName);
  // A negative Id is an error and is not converted to a large unsigned number.
  EXPECT_FALSE(ReadError<FileServerPushContractRequest>(R"({"Id":-1})").empty());
}

TEST(TransferContractsJson, PullContractForms) {
  ExpectGoldenRoundTrip(FileServerPullContractRequest{}, R"({"Files":[]})");
  const auto empty = json::Read<FileServerPullContractRequest>("{}");
  // The next line reads through Files, so the test has to stop here if the list is missing.
  ASSERT_TRUE(empty.Files);
  EXPECT_TRUE(empty.Files->empty());
  // Unlike the push request, a pull request has no default server name.
  EXPECT_FALSE(empty.Username || empty.ServerName || empty.StashId || empty.TransferKey);
  EXPECT_EQ(empty.Id, 0u);
  EXPECT_EQ(empty.RequiredCLID, 0u);

  FileServerPullContractRequest pull;
  // A pull request lists its files as bare numbers, where the push request carries whole file
  // records.
  pull.Files = std::vector<std::uint64_t>{1, 2};
  pull.Id = 5;
  pull.Username = "bob";
  pull.ServerName = "TAVRIN";
  pull.Repository = "Game";
  pull.Branch = "main";
  pull.StashId = "s";
  pull.RequiredCLID = 9;
  pull.TransferKey = ContractKeyOf(0);
  pull.FileServerCertificateSha256Thumbprint = "DD";
  ExpectGoldenRoundTrip(pull, R"({"Files":[1,2],"Id":5,"Username":"bob","ServerName":"TAVRIN","Repository":"Game",)"
                              R"("Branch":"main","StashId":"s","RequiredCLID":9,)"
                              R"("TransferKey":{"DerivedBytes":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},)"
                              R"("FileServerCertificateSha256Thumbprint":"DD"})");
}

TEST(TransferContractsJson, CompletionRequestForms) {
  // ResultCode::Ok and an absent stash id are both left out of the text. Map keys become quoted
  // member names while the digests stay bare, so the pair 7 and 5 is written as "7":5.
  FileTransferContractCompletionRequest ok("Game", "main", 31, std::nullopt, ResultCode::Ok, FileDigestMap{{7, 5}});
  ExpectGoldenRoundTrip(ok, R"({"ContractId":31,"MD5s":{"7":5},"RepositoryName":"Game","BranchName":"main"})");
  // An empty digest map is still written, as {}. The failure code is 4294967295, the largest
  // unsigned 32-bit value.
  FileTransferContractCompletionRequest failed("Game", "main", 31, "g", ResultCode::Failed, FileDigestMap{});
  ExpectGoldenRoundTrip(failed, R"({"ContractId":31,"StashId":"g","ResultCode":4294967295,"MD5s":{},)"
                                R"("RepositoryName":"Game","BranchName":"main"})");
  // The digests of the map are bare numbers: a string fails.
  EXPECT_FALSE(ReadError<FileTransferContractCompletionRequest>(R"({"MD5s":{"7":"5"}})").empty());
  // Both values lie one step outside the unsigned 32-bit range, at -1 and 2^32, and must fail
  // instead of wrapping.
  EXPECT_FALSE(ReadError<FileTransferContractCompletionRequest>(R"({"ResultCode":-1})").empty());
  EXPECT_FALSE(ReadError<FileTransferContractCompletionRequest>(R"({"ResultCode":4294967296})").empty());
  // Member names are matched without regard to letter case. Members that are absent stay unset, so
  // MD5s is missing here and not an empty map.
  const auto bare = json::Read<FileTransferContractCompletionRequest>(R"({"contractid":4})");
  EXPECT_EQ(bare.ContractId, 4u);
  EXPECT_FALSE(bare.MD5s);
  EXPECT_FALSE(bare.StashId);
  // The largest 64-bit key and the largest 128-bit digest must keep every digit, which a reader
  // going through floating point would lose.
  const auto big = json::Read<FileTransferContractCompletionRequest>(
      R"({"MD5s":{"18446744073709551615":340282366920938463463374607431768211455}})");
  ASSERT_TRUE(big.MD5s);
  EXPECT_TRUE(*big.MD5s->Find(18446744073709551615ull) == ~UInt128(0));
}

// A stash id may be absent, but one that is given must not be empty and may have at most 128
// characters: 128 passes and 129 fails. The branch is required, while digests may be missing even
// with an Ok code.
TEST(TransferContractsRecords, CompletionValidation) {
  EXPECT_TRUE(
      FileTransferContractCompletionRequest("Game", "main", 1, std::nullopt, ResultCode::Ok, std::nullopt).Validate());
  EXPECT_TRUE(
      FileTransferContractCompletionRequest("Game", "main", 1, std::string(128, 'g'), ResultCode::Ok, std::nullopt)
          .Validate());
  EXPECT_FALSE(
      FileTransferContractCompletionRequest("Game", "main", 1, std::string(129, 'g'), ResultCode::Ok, std::nullopt)
          .Validate());
  EXPECT_FALSE(FileTransferContractCompletionRequest("Game", "main", 1, "", ResultCode::Ok, std::nullopt).Validate());
  EXPECT_FALSE(
      FileTransferContractCompletionRequest("Game", std::nullopt, 1, std::nullopt, ResultCode::Ok, std::nullopt)
          .Validate());
  // The contracts have no checks of their own.
  EXPECT_TRUE(FileServerPushContractRequest{}.Validate());
  EXPECT_TRUE(FileServerPullContractRequest{}.Validate());
  // The request type comes with the class, so a record with nothing filled in already reports it.
  EXPECT_EQ(FileServerPushContractRequest{}.GetRequestType(), eRequestType::FileTransferPush);
  EXPECT_EQ(FileServerPullContractRequest{}.GetRequestType(), eRequestType::FileTransferPull);
}

// The first two searches use the opening characters of the two keys as they appear in the golden
// text. The mask itself is looked for as well, because a log that simply dropped the members would
// also pass the checks for absence.
TEST(TransferContractsJson, KeysAndTokenAreMaskedInLogs) {
  const std::string log = json::WriteForLog(SamplePush());
  EXPECT_EQ(log.find("AAECAwQF"), std::string::npos) << log;
  EXPECT_EQ(log.find("AQIDBAUG"), std::string::npos) << log;
  EXPECT_EQ(log.find("-42"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("AuthKey":"***")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("Token":"***")"), std::string::npos) << log;
  FileServerPullContractRequest pull;
  pull.TransferKey = ContractKeyOf(0);
  // Members that are not set get no mask: they stay out of the log just as they stay out of the
  // JSON text.
  EXPECT_EQ(json::WriteForLog(pull), R"({"Files":[],"TransferKey":"***"})");
}

TEST(TransferContractsJson, EnvelopeRoundTrips) {
  EnvelopeRoundTrip(SamplePush(), "TavrinSCM.FileServerPushContractRequest");
  FileServerPullContractRequest pull;
  pull.Id = 3;
  pull.TransferKey = ContractKeyOf(2);
  EnvelopeRoundTrip(pull, "TavrinSCM.FileServerPullContractRequest");
  // Uses a code other than Ok and two digests so that both members are really present in the text
  // that makes the trip.
  EnvelopeRoundTrip(FileTransferContractCompletionRequest("Game", "main", 31, "g", ResultCode::FileTransferContinue,
                                                          FileDigestMap{{1, 2}, {3, 4}}),
                    "TavrinSCM.FileTransferContractCompletionRequest");
}

}  // namespace
}  // namespace tavrin
