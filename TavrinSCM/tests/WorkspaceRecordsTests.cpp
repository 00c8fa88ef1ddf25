/*
 * Checks the workspace records on two sides: their exact JSON text and reading back, and their
 * in-memory behaviour. WorkspaceCL gets the most attention, since its file list must keep
 * insertion order, drop duplicates, copy independently and stay usable while another thread
 * changes it. Builders at the top supply filled records, with fixed identifiers where golden text
 * needs them. Golden comparisons and envelope round trips go through the shared histtest helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;

// Sets only the two names; the other members keep their defaults, which include an empty but
// present KnownFileOpIDs list.
WorkspaceRefreshRepositoryBranchRequestEntry RefreshEntryOf(std::optional<std::string> repository,
                                                            std::optional<std::string> branch) {
  WorkspaceRefreshRepositoryBranchRequestEntry entry;
  entry.RepositoryName = std::move(repository);
  entry.BranchName = std::move(branch);
  return entry;
}

// Files are added as 7 then 3, so the golden text can tell insertion order from sorted order. GUID
// and StashBinding are overwritten because a new record gets fresh ones, which would make the text
// differ on each run.
WorkspaceCL SampleCL() {
  WorkspaceCL cl;
  cl.Id = 42;
  cl.Date = "1/2/2024 3:04:05 AM";
  cl.RevisionCount = 2;
  cl.RevisionStashGUID = "r";
  cl.AddFile(7);
  cl.AddFile(3);
  cl.Description = "Work";
  cl.Timestamp = 638400000000000000;
  cl.User = "alice";
  cl.GUID = "g";
  cl.StashBinding = "s";
  return cl;
}

TEST(WorkspaceRecordsJson, WorkspaceCLForms) {
  ExpectGoldenRoundTrip(SampleCL(), R"({"Id":42,"Name":"CL-42","Date":"1/2/2024 3:04:05 AM","RevisionCount":2,)"
                                    R"("RevisionStashGUID":"r","FilesByWUID":[7,3],"Description":"Work",)"
                                    R"("Timestamp":638400000000000000,"User":"alice","GUID":"g","StashBinding":"s"})");
  // Without an Id the name becomes "default". Unset members are left out of the text, but the file
  // list is written even when empty.
  WorkspaceCL fresh;
  fresh.GUID = "g";
  fresh.StashBinding = "s";
  ExpectGoldenRoundTrip(fresh, R"({"Name":"default","FilesByWUID":[],"GUID":"g","StashBinding":"s"})");

  // Name is derived from Id; a missing GUID or binding gets a fresh one at every read.
  const auto a = json::Read<WorkspaceCL>(R"({"Id":5,"Name":"CL-99"})");
  const auto b = json::Read<WorkspaceCL>(R"({"Id":5,"Name":"CL-99"})");
  EXPECT_EQ(a.Name(), "CL-5");
  // An ASSERT, since the lines below dereference these optionals.
  ASSERT_TRUE(a.GUID && b.GUID && a.StashBinding);
  // The usual GUID text: 32 hex digits and four hyphens.
  EXPECT_EQ(a.GUID->size(), 36u);
  EXPECT_NE(*a.GUID, *b.GUID);
  EXPECT_NE(*a.GUID, *a.StashBinding);
  // A null file list reads as an empty one: a change list always has its list.
  EXPECT_EQ(json::Read<WorkspaceCL>(R"({"FilesByWUID":null})").GetFileCount(), 0u);
  EXPECT_EQ(json::Read<WorkspaceCL>(R"({"FilesByWUID":[1,2,3]})").GetCopyOfAllFileWUIDs(),
            (std::vector<std::uint64_t>{1, 2, 3}));
  // The change-list file: an array of change lists.
  std::vector<WorkspaceCL> file{SampleCL(), fresh};
  const auto back = json::Read<std::vector<WorkspaceCL>>(json::Write(file, json::Format::Indented));
  ASSERT_EQ(back.size(), 2u);
  // Both sides are written compactly, so the indented layout used for the trip does not affect the
  // comparison.
  EXPECT_EQ(json::Write(back), json::Write(file));
}

// The file list keeps the order of addition through removals and additions again, counts a WUID
// once (a file that names it twice included), and stays the same in copies.
TEST(WorkspaceRecordsJson, WorkspaceCLFileListOrder) {
  WorkspaceCL cl;
  for (std::uint64_t wuid = 1; wuid <= 100; ++wuid) cl.AddFile(wuid);
  for (std::uint64_t wuid = 1; wuid <= 100; ++wuid)
    if (wuid % 10 != 0) cl.RemoveFile(wuid);
  // 30 survived the removals, so this addition changes nothing and 30 keeps its place. 5 was
  // removed, so it comes back at the end, after 100.
  cl.AddFile(30);
  cl.AddFile(5);
  cl.RemoveFile(5);
  cl.AddFile(5);
  // Removing a number that is not in the list is harmless.
  cl.RemoveFile(777);
  const std::vector<std::uint64_t> expected{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 5};
  EXPECT_EQ(cl.GetCopyOfAllFileWUIDs(), expected);
  EXPECT_EQ(cl.GetFileCount(), expected.size());
  EXPECT_TRUE(cl.Contains(5));
  EXPECT_FALSE(cl.Contains(6));
  EXPECT_EQ(cl.CloneMe().GetCopyOfAllFileWUIDs(), expected);
  EXPECT_EQ(json::Write(json::Read<WorkspaceCL>(json::Write(cl))), json::Write(cl));

  const auto twice = json::Read<WorkspaceCL>(R"({"FilesByWUID":[4,2,4,9,2]})");
  // The first occurrence sets the position: 4, 2, 4, 9, 2 becomes 4, 2, 9.
  EXPECT_EQ(twice.GetCopyOfAllFileWUIDs(), (std::vector<std::uint64_t>{4, 2, 9}));
  WorkspaceCL emptied = twice;
  // One removal per number must empty the list, which would fail if a duplicate from the input
  // were still held somewhere.
  for (std::uint64_t wuid : {4, 2, 9}) emptied.RemoveFile(wuid);
  EXPECT_EQ(emptied.GetFileCount(), 0u);
  EXPECT_FALSE(emptied.Contains(4));
}

TEST(WorkspaceRecordsJson, WorkspaceDescForms) {
  // Unset members and flags that are false are left out, so a default record is an empty object.
  ExpectGoldenRoundTrip(WorkspaceDesc{}, "{}");
  WorkspaceDesc desc;
  desc.ServerName = "TAVRIN";
  desc.ServerGUID = "sg";
  desc.RepositoryMap = RepositoryMap("Game-main");
  // Entries is dereferenced at once, so constructing the map from a name has to leave a list in
  // place.
  desc.RepositoryMap->Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  desc.WorkspacePath = "/home/alice/ws";
  desc.Name = "alice-ws";
  desc.Username = "alice";
  desc.PrimaryFS = WorkspaceDesc::PreferredEndpoint{"FS-DEFAULT", "localhost:8667"};
  ExpectGoldenRoundTrip(
      desc, R"({"ServerName":"TAVRIN","ServerGUID":"sg","RepositoryMap":{"Name":"Game-main","Entries":[)"
            R"({"WorkspacePath":"/","Repository":"Game","Branch":"main"}]},"WorkspacePath":"/home/alice/ws",)"
            R"("Name":"alice-ws","Username":"alice","PrimaryFS":{"FSName":"FS-DEFAULT","Endpoint":"localhost:8667"}})");
  desc.MostRecentCLID = 1042;
  // An endpoint without an address is written with its name only, not with a null.
  desc.SecondaryFS = WorkspaceDesc::PreferredEndpoint{"FS-2", std::nullopt};
  desc.ShowOnlyIgnoredFiles = true;
  desc.HardResetRequested = true;
  const std::string text = json::Write(desc);
  // Only the tail is searched for. It fixes the member order, with MostRecentCLID ahead of
  // PrimaryFS and the flags last, up to the closing brace.
  EXPECT_NE(text.find(R"("MostRecentCLID":1042,"PrimaryFS":{"FSName":"FS-DEFAULT","Endpoint":"localhost:8667"},)"
                      R"("SecondaryFS":{"FSName":"FS-2"},"ShowOnlyIgnoredFiles":true,"HardResetRequested":true})"),
            std::string::npos)
      << text;
  EXPECT_FALSE(json::Read<WorkspaceDesc>(R"({"Name":"x"})").HardResetRequested);
  // Stored indented.
  EXPECT_EQ(json::Write(json::Read<WorkspaceDesc>(json::Write(desc, json::Format::Indented))), text);
}

TEST(WorkspaceRecordsJson, RefreshEntryForms) {
  WorkspaceRefreshRepositoryBranchRequestEntry entry = RefreshEntryOf("Game", "main");
  ExpectGoldenRoundTrip(entry, R"({"RepositoryName":"Game","BranchName":"main","KnownFileOpIDs":[]})");
  entry.StartCLID = 10;
  entry.FileOpsTimeStamp = 11;
  entry.KnownFileOpIDs = std::vector<std::uint64_t>{1};
  ExpectGoldenRoundTrip(entry, R"({"RepositoryName":"Game","BranchName":"main","StartCLID":10,"FileOpsTimeStamp":11,)"
                               R"("KnownFileOpIDs":[1]})");
  // A missing member keeps the default empty list, whereas an explicit null removes the list;
  // Validate refuses the second state.
  EXPECT_TRUE(json::Read<WorkspaceRefreshRepositoryBranchRequestEntry>("{}").KnownFileOpIDs.has_value());
  EXPECT_FALSE(json::Read<WorkspaceRefreshRepositoryBranchRequestEntry>(R"({"KnownFileOpIDs":null})").KnownFileOpIDs);
}

TEST(WorkspaceCLRecord, NamesAndIds) {
  WorkspaceCL cl;
  EXPECT_EQ(cl.Name(), "default");
  cl.Id = 7;
  EXPECT_EQ(cl.Name(), "CL-7");
  EXPECT_EQ(WorkspaceCL::FormatId(12), "CL-12");

  struct Case {
    const char* Text;
    bool Ok;
    std::uint64_t Id;
  };
  // White space around the number and a sign are accepted, but a minus only for zero. The largest
  // 64-bit value, 18446744073709551615, parses, and one more is refused instead of wrapping to 0.
  // The CL- form made by FormatId is not accepted back.
  const Case cases[] = {
      {" 42 ", true, 42},
      {"+7", true, 7},
      {"0", true, 0},
      {"-0", true, 0},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"CL-42", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-1", false, 0},
      {"4x", false, 0},
      {"18446744073709551616", false, 0},
      {"+", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so the rows expecting 0 show that the output is written on
    // failure too.
    std::uint64_t id = 99;
    EXPECT_EQ(WorkspaceCL::TryParseId(c.Text, id), c.Ok) << c.Text;
    EXPECT_EQ(id, c.Id) << c.Text;
  }
}

TEST(WorkspaceCLRecord, FileList) {
  WorkspaceCL cl;
  cl.AddFile(5);
  cl.AddFile(5);
  cl.AddFile(6);
  EXPECT_EQ(cl.GetCopyOfAllFileWUIDs(), (std::vector<std::uint64_t>{5, 6}));
  cl.RemoveFile(9);
  EXPECT_EQ(cl.GetFileCount(), 2u);
  cl.RemoveFile(5);
  EXPECT_FALSE(cl.Contains(5));
  EXPECT_TRUE(cl.Contains(6));

  WorkspaceCL a, b;
  // Two default records must differ in both identifiers, so these are made per instance at
  // construction.
  EXPECT_NE(a.GUID, b.GUID);
  EXPECT_NE(a.StashBinding, b.StashBinding);
  EXPECT_NE(a.GUID, a.StashBinding);
}

TEST(WorkspaceCLRecord, CopiesAreIndependent) {
  const WorkspaceCL source = SampleCL();
  WorkspaceCL clone = source.CloneMe();
  // Equal text includes GUID and StashBinding: a clone keeps the identity of its source instead of
  // getting a new one.
  EXPECT_EQ(json::Write(clone), json::Write(source));
  clone.AddFile(100);
  EXPECT_FALSE(source.Contains(100));

  WorkspaceCL target;
  source.CopyTo(target);
  EXPECT_EQ(json::Write(target), json::Write(source));
  // The target must own its list; if it were shared, this removal would also show up in the
  // source.
  target.RemoveFile(7);
  EXPECT_TRUE(source.Contains(7));
  WorkspaceCL self = SampleCL();
  self.CopyTo(self);  // copying onto itself changes nothing
  EXPECT_EQ(self.GetFileCount(), 2u);
}

// One thread edits the list while the other clones and serializes the same object. The handshake
// makes the two overlap: the writer waits for the first copy, and the reader goes on until the
// writer is done.
TEST(WorkspaceCLRecord, CopiesTakenWhileTheListChanges) {
  WorkspaceCL cl;
  std::atomic<bool> stop{false};
  std::atomic<bool> copying{false};
  std::thread writer([&] {
    // The changes begin once copies are being taken, however the threads are scheduled.
    while (!copying) std::this_thread::yield();
    // Numbers stay within 0 to 63, and each step adds one and removes the one 32 away. At i = 0 it
    // adds 0 and removes 32, so no consistent copy can hold more than 64.
    for (std::uint64_t i = 0; i < 20000; ++i) {
      cl.AddFile(i % 64);
      cl.RemoveFile((i + 32) % 64);
    }
    stop = true;
  });
  std::size_t copies = 0;
  // The body must run before stop is tested, because it sets the flag the writer spins on; without
  // that neither thread would finish.
  do {
    const WorkspaceCL copy = cl.CloneMe();
    const auto files = copy.GetCopyOfAllFileWUIDs();
    EXPECT_LE(files.size(), 64u);
    (void)json::Write(cl);
    ++copies;
    copying = true;
  } while (!stop);
  // The writer captures the list and both flags by reference, so it has to end before they go out
  // of scope.
  writer.join();
  EXPECT_GT(copies, 0u);
}

TEST(WorkspaceRecordsRecords, EntryValidation) {
  WorkspaceRefreshRepositoryBranchRequestEntry entry = RefreshEntryOf("Game", "main");
  EXPECT_TRUE(entry.Validate());
  entry.KnownFileOpIDs.reset();
  EXPECT_FALSE(entry.Validate());
  // Puts back an empty list, which is valid, so the next failure can come only from the empty
  // branch name.
  entry.KnownFileOpIDs.emplace();
  entry.BranchName.emplace();
  EXPECT_FALSE(entry.Validate());
}

TEST(WorkspaceRecordsJson, EnvelopeRoundTrips) {
  EnvelopeRoundTrip(SampleCL(), "TavrinSCM.WorkspaceCL");
  WorkspaceDesc desc;
  desc.Name = "ws";
  desc.PrimaryFS = WorkspaceDesc::PreferredEndpoint{"FS", "h:1"};
  desc.ShowDeletedFiles = true;
  EnvelopeRoundTrip(desc, "TavrinSCM.WorkspaceDesc");
  // A null branch is kept through the trip; this test covers transport, not validity.
  WorkspaceRefreshRepositoryBranchRequestEntry entry = RefreshEntryOf("Game", std::nullopt);
  entry.StartCLID = 3;
  EnvelopeRoundTrip(entry, "TavrinSCM.WorkspaceRefreshRepositoryBranchRequestEntry");
}

}  // namespace
}  // namespace tavrin
