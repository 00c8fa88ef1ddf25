// Requests an outside attacker crafts, sent to a real server over real TLS from 127.0.0.1 by a
// client that does not check what it sends: paths out of canonical form, other users' maps,
// records that are not requests, duplicate envelope members, names with blanks at their ends,
// log-ins under names that do not exist and challenges fetched and never answered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "Common/Json/TypeRegistry.h"
#include "Common/files/UtilsPaths.h"
#include "Server/tests/HostileClient.h"
#include "Server/tests/ServerTestSupport.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/FileOperation.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmin = "admin1";
constexpr const char* kAdminPassword = "secret-1";
constexpr const char* kUser = "alice";
// Nine characters, one short of the minimum that the last test proves for passwords set over a
// link. The set-up can still use it because it creates the user through the host's own entry
// point, which takes shorter ones.
constexpr const char* kUserPassword = "alice-pw1";

class HostileRequestTest : public ::testing::Test {
 protected:
  // The order matters: the server must be running before it takes requests, the group must exist
  // before the user who joins it, and a repository before the rules set on it. RepoB gets no rule
  // for Devs, and the tests rely on that when they expect alice to be refused there.
  void SetUp() override {
    QuietLog();
    server_.Initialize(TestParams(folder_.Path()));
    ASSERT_EQ(server_.WaitUntilStarted(60s), TavrinServer::Status::Running);
    ASSERT_TRUE(server_.CreateAdministrator(kAdmin, kAdminPassword).Succeeded());
    Host(std::make_shared<CreateUserGroupRequest>("Devs"));
    Host(std::make_shared<CreateUserRequest>(kUser, kUser, "Password", kUserPassword, false, std::nullopt, "Devs",
                                             NullableStringList{std::string("Devs")}));
    Host(std::make_shared<CreateRepositoryRequest>("RepoA"));
    Host(std::make_shared<CreateRepositoryRequest>("RepoB"));
    Host(std::make_shared<SetRepositoryAccessRequest>("Devs", "RepoA", AccessLevel::Write, false));
    // "/secret" of RepoA is closed to the group.
    Host(std::make_shared<SetDirectoryAccessRequest>("Devs", "RepoA", "main", Utils::GenerateUID("/secret"),
                                                     AccessLevel::NoAccess, false));
  }

  // Runs a request inside the process, with no link and no log-in. A failed ASSERT here leaves
  // only this helper: SetUp goes on to its next call, and GoogleTest then skips the test body,
  // while a test body that calls Host itself carries on with its next line.
  void Host(std::shared_ptr<TavrinRequest> request) {
    const auto result = server_.ExecuteHostRequest(std::move(request));
    ASSERT_TRUE(result && result->Succeeded()) << (result ? result->ToString() : std::string("no result"));
  }

  // Not connected yet; Hello opens the link. The port and the thumbprint are read from the server,
  // so this may only be called once it is running.
  std::unique_ptr<HostileClient> Client() {
    return std::make_unique<HostileClient>(server_.ListeningPort(), server_.ServerCertificate().Sha256Thumbprint());
  }
  // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. The client
  // is handed back even when the log-in failed, so callers still check each reply before they read
  // it.
  std::unique_ptr<HostileClient> LoggedIn(const std::string& login, const std::string& password) {
    auto client = Client();
    auto proof = client->LogIn(login, password);
    EXPECT_TRUE(proof && proof->Code == ResultCode::Ok) << login;
    return client;
  }

  // The path goes in exactly as given, and the file's ID is made from that same spelling. ID and
  // path therefore agree in every request, and a refusal can't come from a mismatch between the
  // two.
  static std::shared_ptr<FileOpRequest> Add(const std::string& path, const std::string& workspace = "ws-1") {
    FileOperationArray ops;
    ops.push_back(std::make_shared<FileOperation>("RepoA", "main", 1, workspace, path, Utils::GenerateUID(path),
                                                  std::string(FileOperationNames::Add), 0));
    return std::make_shared<FileOpRequest>("RepoA", "main", std::move(ops));
  }

  // Declared before the server so that it is destroyed after it: the server's data sits in this
  // folder for as long as the server lives.
  TempFolder folder_;
  TavrinServer server_;
};

TEST_F(HostileRequestTest, PathsAndWorkspaceNamesOutOfCanonicalFormAreRefusedAndNothingIsStored) {
  auto alice = LoggedIn(kUser, kUserPassword);
  // Each row is wrong in one place only, either the path or the workspace name, so a row that gets
  // through points at the one check that let it pass.
  const std::pair<const char*, const char*> refused[] = {
      {"/pub/../secret/new2.txt", "ws-1"},  // climbs into the closed folder
      {"/./secret/new6.txt", "ws-1"},
      {"/../../pwnfile1.txt", "ws-1"},
      {"../pwnfile2.txt", "ws-1"},
      {"C:\\pwn\\file4.txt", "ws-1"},
      {"\\\\server\\share\\pwn5", "ws-1"},
      {"/pub/a.txt/", "ws-1"},
      {"//pub/b.txt", "ws-1"},
      {"/C:/pwn/file7.txt", "ws-1"},
      {"/pub/evil\xE2\x80\xAEtxt.exe", "ws-1"},    // U+202E, right-to-left override
      {"/pub/zero\xE2\x80\x8Bwidth.txt", "ws-1"},  // U+200B
      {"/pub/ok-path.txt", "../../pwnws"},
      {"/pub/ok-path.txt", "pwn/ws"},
      {"/pub/ok-path.txt", ".."},
  };
  // All rows go over the same link. A reply to every one also shows that a refused path doesn't
  // end the connection.
  for (const auto& [path, workspace] : refused) {
    SCOPED_TRACE(std::string(path) + " in " + workspace);
    auto reply = alice->Ask(Add(path, workspace));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, ResultCode::InvalidParameters);
  }
  // The closed folder by its canonical name is refused by the folder rule, a canonical path is taken.
  auto closed = alice->Ask<FileOpResult>(Add("/secret/new.txt"));
  ASSERT_TRUE(closed);
  // The code tells the two refusals apart: InvalidParameters is for the form of the path, Failed
  // is for a well-formed path that the folder rule closes.
  EXPECT_EQ(closed->Code, ResultCode::Failed);
  auto taken = alice->Ask(Add("/pub/ok.txt"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Code, ResultCode::Ok);

  auto listed =
      alice->Ask<RequestFileOpsResult>(std::make_shared<RequestFileOpsRequest>("RepoA", "main", UInt64List()));
  ASSERT_TRUE(listed && listed->JsonFileOps);
  // Sixteen adds were sent: fourteen malformed, one into the closed folder and one good. Only the
  // good one may be listed. The size is asserted first because front() on an empty list is
  // undefined.
  ASSERT_EQ(listed->JsonFileOps->size(), 1u);
  EXPECT_NE(listed->JsonFileOps->front().find("/pub/ok.txt"), std::string::npos);
}

TEST_F(HostileRequestTest, ARepositoryTheUserCannotReadTellsHerNothing) {
  auto admin = LoggedIn(kAdmin, kAdminPassword);
  FileOperationArray ops;
  ops.push_back(std::make_shared<FileOperation>("RepoB", "main", 1, "ws-9", "/plans.txt",
                                                Utils::GenerateUID("/plans.txt"), std::string(FileOperationNames::Add),
                                                0));
  // Puts an operation into RepoB first, so that there is something to hide and the refusals below
  // are not just the answer for an empty repository.
  auto opened = admin->Ask(std::make_shared<FileOpRequest>("RepoB", "main", std::move(ops)));
  ASSERT_TRUE(opened && opened->Succeeded());

  auto alice = LoggedIn(kUser, kUserPassword);
  auto listed = alice->Ask(std::make_shared<RequestFileOpsRequest>("RepoB", "main", UInt64List()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Code, ResultCode::RequiresReadAccess);
  auto changed = alice->Ask(std::make_shared<QueryFileOpsChangedRequest>("RepoB", "main", 0));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Code, ResultCode::RequiresReadAccess);
  auto fileServers = alice->Ask(std::make_shared<GetRepositoryFSInfoRequest>("RepoB"));
  ASSERT_TRUE(fileServers);
  EXPECT_EQ(fileServers->Code, ResultCode::RequiresReadAccess);

  // In a repository she reads, operations on a closed folder's files are left out.
  auto inClosed = admin->Ask(std::make_shared<FileOpRequest>(*Add("/secret/plan.txt", "ws-9")));
  ASSERT_TRUE(inClosed && inClosed->Succeeded());
  auto open = alice->Ask<RequestFileOpsResult>(std::make_shared<RequestFileOpsRequest>("RepoA", "main", UInt64List()));
  ASSERT_TRUE(open && open->Succeeded());
  // Here the request succeeds, because she may read RepoA, and only the entries are dropped. Both
  // lists are checked, since an ID left behind would still tell her that a hidden operation
  // exists.
  EXPECT_TRUE(open->FileOpIDs->empty());
  EXPECT_TRUE(open->JsonFileOps->empty());
}

TEST_F(HostileRequestTest, RepositoryMapsAreBoundedAndOnlyTheirMakerOrAnAdministratorReplacesThem) {
  auto alice = LoggedIn(kUser, kUserPassword);
  // The first entry takes the path under test and later ones get distinct paths: three entries
  // give "/", "/sub1" and "/sub2". The entries name RepoB so that a replaced "RepoA-main" would
  // show up below, where RepoA is expected.
  auto map = [](const std::string& name, std::size_t entries, const std::string& path = "/") {
    auto request = std::make_shared<UploadRepositoryMapRequest>();
    request->RepositoryMap.emplace(name);
    for (std::size_t i = 0; i < entries; ++i) {
      RepositoryMap::Entry entry;
      entry.WorkspacePath = i == 0 ? path : "/sub" + std::to_string(i);
      entry.Repository = "RepoB";
      entry.Branch = "main";
      request->RepositoryMap->Entries->push_back(entry);
    }
    // Set on every upload, so a refusal for a name already taken is about who made the map and not
    // about a missing overwrite flag.
    request->Overwrite = true;
    return request;
  };
  // Another user's map (here the server's own) is not hers to replace.
  auto replaced = alice->Ask(map("RepoA-main", 1));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Code, ResultCode::AdminError);
  auto info = alice->Ask<GetServerInfoResult>(std::make_shared<GetServerInfoRequest>());
  ASSERT_TRUE(info && info->RepositoryMaps);
  EXPECT_EQ(info->RepositoryMaps->Find("RepoA-main")->Entries->front()->Repository, "RepoA");

  struct Case {
    std::shared_ptr<UploadRepositoryMapRequest> Request;
    ResultCode Code;
  };
  // The size and the dotted path are refused with InvalidParameters, while bad names and the
  // overlong path fail parameter validation. The good map comes last and is the only one of these
  // that is stored, which the count further down depends on.
  const Case cases[] = {
      {map("alice-huge", 257), ResultCode::InvalidParameters},
      {map("alice-long", 1, "/" + std::string(1100, 'a')), ResultCode::FailedParameterValidation},
      {map("alice-dots", 1, "/a/../b"), ResultCode::InvalidParameters},
      {map("..", 1), ResultCode::FailedParameterValidation},
      {map("/tmp/x", 1), ResultCode::FailedParameterValidation},
      {map("alice\xE2\x80\xAEmap", 1), ResultCode::FailedParameterValidation},
      {map(" alice-map", 1), ResultCode::FailedParameterValidation},
      {map("alice-own", 3), ResultCode::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.Request->RepositoryMap->Name);
    auto reply = alice->Ask(c.Request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, c.Code);
  }
  // Her own map she may replace; the number of maps one user makes is bounded.
  auto again = alice->Ask(map("alice-own", 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, ResultCode::Ok);
  // Starts at 1 because "alice-own" already takes one place; replacing it used no second one, and
  // the refused maps used none. With a limit of 5, the loop would make alice-1 to alice-4, five
  // maps in all, and the next upload would be the sixth.
  for (int i = 1; i < ServerLimits().MaxRepositoryMapsPerUser; ++i) {
    auto made = alice->Ask(map("alice-" + std::to_string(i), 1));
    ASSERT_TRUE(made && made->Succeeded()) << i;
  }
  auto tooMany = alice->Ask(map("alice-one-too-many", 1));
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->Code, ResultCode::InvalidParameters);
}

// Logs in as an administrator so that the delete would be allowed if it ran; missing rights can't
// be what keeps RepoB in place.
TEST_F(HostileRequestTest, AnEnvelopeNamingTwoTypesIsRefusedAndNeitherRuns) {
  RawLink admin;
  ASSERT_TRUE(admin.Connect(server_.ListeningPort()));
  ASSERT_TRUE(admin.LogIn(kAdmin, kAdminPassword));
  const std::string query = *json::TypeRegistry::EnvelopeName(typeid(GetServerInfoRequest));
  const std::string remove = *json::TypeRegistry::EnvelopeName(typeid(DeleteRepositoryRequest));
  // Written by hand because serializing an ObjectWrapper gives one ObjectType. The harmless query
  // comes first and the delete second, so a reader that keeps the last of two equal members would
  // delete RepoB. ObjectJson is itself a string holding JSON, hence the escaped quotes.
  const std::string payload = R"({"ObjectType":")" + query + R"(","ObjectType":")" + remove +
                              R"(","ObjectJson":"{\"RepositoryName\":\"RepoB\"}"})";
  ASSERT_TRUE(admin.Send(transporttest::CommandFrame(payload)));
  EXPECT_TRUE(admin.PeerClosed()) << "the link is faulted";

  // Asked through the host, as the administrator's link has just been closed. RepoB still being
  // listed shows that the second type did not run.
  auto info = std::dynamic_pointer_cast<GetServerInfoResult>(
      server_.ExecuteHostRequest(std::make_shared<GetServerInfoRequest>()));
  ASSERT_TRUE(info && info->RepositoryNames);
  EXPECT_NE(std::find(info->RepositoryNames->begin(), info->RepositoryNames->end(), "RepoB"),
            info->RepositoryNames->end());
}

TEST_F(HostileRequestTest, RecordsThatAreNotRequestsAreAnsweredAsUnknownRequests) {
  auto alice = LoggedIn(kUser, kUserPassword);
  const std::shared_ptr<json::Record> records[] = {std::make_shared<TavrinResult>(ResultCode::Ok),
                                                   std::make_shared<User>(), std::make_shared<LoginResult>()};
  // One link serves all three records, so each reply also shows that the record before it did not
  // end the connection.
  for (const auto& record : records) {
    auto reply = alice->Ask(record);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, ResultCode::Failed);
  }
}

TEST_F(HostileRequestTest, NamesWithBlanksAtTheirEndsAreRefused) {
  auto admin = LoggedIn(kAdmin, kAdminPassword);
  // Sent by an administrator, so the code must come from the check of the names and not from
  // missing rights. Blanks are tried at both ends, and the last request names an existing
  // repository apart from its trailing blank.
  const std::shared_ptr<TavrinRequest> requests[] = {
      std::make_shared<CreateRepositoryRequest>(" RepoC"),
      std::make_shared<CreateRepositoryRequest>("RepoC "),
      std::make_shared<CreateUserGroupRequest>("Devs2 "),
      std::make_shared<CreateBranchRequest>("RepoA", "main", " dev", 0),
      std::make_shared<SetRepositoryAccessRequest>("Devs", "RepoA ", AccessLevel::Read, false),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(RequestTypeName(request->GetRequestType()));
    auto reply = admin->Ask(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, ResultCode::FailedParameterValidation);
  }
}

TEST_F(HostileRequestTest, TheServersFilesAreOwnerOnly) {
  const std::string root = server_.RootPath();
  for (const char* name :
       {"TavrinServer.json", "UserDatabase.json", "Rules.json", "RepositoryMaps.json", "RepositoryMapOwners.json",
        "FileServerDatabase.json", "ServerIdSequence.json", "keys", "login-secret", "Repos/RepoA/RepoA.json"}) {
    struct stat info {};
    // The name is appended directly, so RootPath has to end in a separator. Each file must exist
    // as well: a failing stat stops the test instead of passing unnoticed.
    ASSERT_EQ(::stat((root + name).c_str(), &info), 0) << name;
    // The mask drops the file type and special bits and keeps the nine permission bits. 0600 is
    // read and write for the owner and nothing for group or others; 0640, for example, would fail.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  struct stat log {};
  ASSERT_EQ(::stat(QuietLog().c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u) << "the log file";
}

TEST_F(HostileRequestTest, AnUnknownNameGetsAChallengeLikeAnyOtherAndFailsAtItsAnswer) {
  // The same expectations run for a name that doesn't exist and for one that does. Any difference
  // in code, challenge length, message or closing would reveal which names have accounts.
  for (const char* name : {"nobody-here", kUser}) {
    SCOPED_TRACE(name);
    auto client = Client();
    auto login = client->Hello(name);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Code, ResultCode::Ok);
    ASSERT_TRUE(login->PW && login->PW->Challenge);
    EXPECT_EQ(login->PW->Challenge->size(), 64u) << "IV and one block, Base64, whatever the name";
    // Should the wrong password's key not decrypt the challenge, Answer falls back to an empty
    // text and still encrypts "-" and the name. The server thus gets a proper answer record whose
    // content is wrong.
    auto proof = client->Ask(std::make_shared<LogInChallengeResponseRequest>(
        HostileClient::Answer(*login, "wrong-guess", name), std::nullopt));
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->Code, ResultCode::InvalidCredentials);
    EXPECT_EQ(proof->Msg, "Disconnect");
    EXPECT_TRUE(client->Closed());
  }
}

TEST_F(HostileRequestTest, AChallengeFetchedAndNeverAnsweredCountsAsAFailure) {
  {
    auto client = Client();
    auto login = client->Hello(kUser);
    // The client goes out of scope right after this, and its destructor closes the link. That
    // close is what turns the open attempt into a failure.
    ASSERT_TRUE(login && login->PW);
    // Whoever holds the challenge may test guesses offline: the attempt counts when the link goes.
  }
  // Polled because the server learns of the closed link in its own time. This test's server is new
  // and has seen no other log-in, so a delay above zero can only come from the attempt above.
  EXPECT_TRUE(transporttest::WaitUntil([&] { return server_.LoginDelayForAddress("127.0.0.1").count() > 0; }, 10s));
}

TEST_F(HostileRequestTest, ParallelWrongAnswersFromOneAddressWaitTheirTurn) {
  // Every thread uses the same address and the same account, so all twelve compete for the same
  // places. The threads only count; the check is made after they have been joined.
  constexpr int kAttempts = 12;
  std::atomic<int> answered{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&] {
      auto client = Client();
      auto login = client->Hello(kUser);
      if (!login || !login->PW) return;
      auto proof = client->Ask(std::make_shared<LogInChallengeResponseRequest>(
          HostileClient::Answer(*login, "wrong-guess", kUser), std::nullopt));
      // Any answer counts, including the refusal, if it arrives within three seconds of the common
      // start: one at 2.9 s is counted, one at 3.1 s is not. Attempts that were held back longer
      // or got no challenge leave the count alone.
      if (proof && std::chrono::steady_clock::now() - start < 3s) answered.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  // At most a few in flight at once, and each failure holds the next attempt back longer.
  EXPECT_LE(answered.load(), 6);
}

// Lines of the log that hold the text.
std::vector<std::string> LogLinesHolding(const std::string& text) {
  // Opens the log anew and reads it from the start on each call, so a caller that polls sees lines
  // written since the last look.
  std::ifstream log(QuietLog());
  std::vector<std::string> lines;
  // getline splits at each line feed. If a peer's line break reached the log unchanged, the text
  // after it would come back as a line of its own, which is what the forging test looks for.
  for (std::string line; std::getline(log, line);)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

TEST_F(HostileRequestTest, PeerTextCannotForgeOrFloodTheLog) {
  // A first frame whose type name holds a line of its own.
  {
    RawLink link;
    ASSERT_TRUE(link.Connect(server_.ListeningPort()));
    const std::string forged =
        " INFO 2030-01-01T00:00:00.0000000+00:00 [Server]: User 'alice' has connected from 10.9.9.9";
    ObjectWrapper envelope;
    // The carriage return and line feed would end the log line early if written as they are, and
    // the forged text after them has the look of a genuine entry.
    envelope.ObjectType = "X\r\n" + forged + ", TavrinSCM";
    envelope.ObjectJson = "{}";
    ASSERT_TRUE(link.Send(transporttest::CommandFrame(Utils::SerializeJson(envelope))));
    EXPECT_TRUE(link.PeerClosed());
  }
  ASSERT_TRUE(transporttest::WaitUntil([&] { return !LogLinesHolding("10.9.9.9").empty(); }, 10s));
  for (const std::string& line : LogLinesHolding("10.9.9.9")) {
    EXPECT_NE(line.find("Deserialization error"), std::string::npos)
        << "the name stays inside the line that tells of it: " << line;
    // The line break must appear as the four visible characters \r\n, with the forged text
    // following on the same line.
    EXPECT_NE(line.find("X\\r\\n INFO"), std::string::npos) << line;
  }

  // A challenge fetched and never answered is a log-in attempt, not a connected user (the log is
  // the test program's, so lines are counted before and after).
  const std::size_t attempts = LogLinesHolding("Log-in attempt for 'Alice' from 127.0.0.1:").size();
  // The two texts differ in letter case on purpose: the attempt is logged with the name as it was
  // sent, the connection with the account's own name.
  const std::size_t connected = LogLinesHolding("User alice has connected from 127.0.0.1:").size();
  {
    auto client = Client();
    auto login = client->Hello("Alice");
    ASSERT_TRUE(login && login->PW);
  }
  EXPECT_TRUE(transporttest::WaitUntil(
      [&] { return LogLinesHolding("Log-in attempt for 'Alice' from 127.0.0.1:").size() == attempts + 1; }, 10s));
  // Checked only after the attempt's line has appeared, when the server has dealt with the closed
  // link; checked earlier, it could pass merely because nothing had been written yet.
  EXPECT_EQ(LogLinesHolding("User alice has connected from 127.0.0.1:").size(), connected);
  auto alice = LoggedIn(kUser, kUserPassword);
  // Read without polling, so the server has to have logged the connection by the time its answer
  // reaches the client.
  EXPECT_EQ(LogLinesHolding("User alice has connected from 127.0.0.1:").size(), connected + 1)
      << "once her answer is right";

  // Ten records with type names of a megabyte each, after log-in, write a line of a few hundred
  // bytes each.
  ObjectWrapper envelope;
  // 1 << 20 is 1,048,576 letters. Ten such names written out in full would add over ten megabytes
  // to the log.
  envelope.ObjectType = std::string(1 << 20, 'N') + ", TavrinSCM";
  envelope.ObjectJson = "{}";
  const std::string frame = transporttest::CommandFrame(Utils::SerializeJson(envelope));
  std::vector<std::unique_ptr<RawLink>> links;
  // A new link for each record, because the server closes a link on the first one it can't read.
  for (int i = 0; i < 10; ++i) {
    links.push_back(std::make_unique<RawLink>());
    ASSERT_TRUE(links.back()->Connect(server_.ListeningPort()));
    ASSERT_TRUE(links.back()->LogIn(kAdmin, kAdminPassword));
    ASSERT_TRUE(links.back()->Send(frame));
  }
  for (auto& link : links) EXPECT_TRUE(link->PeerClosed());
  // Looks for a run of 64 letters and not the whole name, since the logged name is cut short. The
  // lines must still show that much of it to be found.
  const auto flood = LogLinesHolding(std::string(64, 'N'));
  EXPECT_GE(flood.size(), 10u);
  for (const std::string& line : flood) EXPECT_LT(line.size(), 1024u);
}

TEST_F(HostileRequestTest, ABranchTheUserMayNotReadIsRefusedAndLeftOutOfItsRepository) {
  Host(std::make_shared<CreateBranchRequest>("RepoA", "main", "hidden", 0));
  Host(std::make_shared<CreateBranchRequest>("RepoA", "main", "open", 0));
  Host(std::make_shared<SetBranchAccessRequest>("Devs", "RepoA", "hidden", AccessLevel::NoAccess, false));
  auto alice = LoggedIn(kUser, kUserPassword);
  auto info = alice->Ask<GetRepositoryInfoResult>(std::make_shared<GetRepositoryInfoRequest>("RepoA"));
  ASSERT_TRUE(info && info->Succeeded());
  // "hidden" was created between the other two and is simply absent from the list; nothing marks
  // the gap.
  EXPECT_EQ(info->BranchNames, (std::vector<std::string>{"main", "open"}));
  const std::pair<const char*, ResultCode> branches[] = {
      {"main", ResultCode::Ok}, {"open", ResultCode::Ok}, {"hidden", ResultCode::RequiresReadAccess}};
  // Leaving a branch out of the list is not enough: asking for "hidden" by its name must be
  // refused too. "open" was made the same way but has no rule, so it shows that the rule makes the
  // difference.
  for (const auto& [branch, code] : branches) {
    SCOPED_TRACE(branch);
    auto head = alice->Ask(std::make_shared<GetRepositoryBranchInfoRequest>("RepoA", branch));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Code, code);
  }
  // An administrator reads every branch.
  auto admin = LoggedIn(kAdmin, kAdminPassword);
  auto all = admin->Ask<GetRepositoryInfoResult>(std::make_shared<GetRepositoryInfoRequest>("RepoA"));
  ASSERT_TRUE(all && all->BranchNames);
  EXPECT_EQ(all->BranchNames->size(), 3u);
}

TEST_F(HostileRequestTest, PasswordsSetThroughRequestsMustBeLongEnough) {
  auto admin = LoggedIn(kAdmin, kAdminPassword);
  // The passwords below are counted against this number, so a changed limit stops the test here
  // instead of failing in the cases.
  ASSERT_EQ(ServerLimits().MinimumPasswordLength, 10);
  auto create = [](const std::string& name, const std::string& password) {
    return std::make_shared<CreateUserRequest>(name, name, "Password", password, false, std::nullopt, "Devs",
                                               NullableStringList{std::string("Devs")});
  };
  struct Case {
    std::shared_ptr<TavrinRequest> Request;
    ResultCode Code;
  };
  // The order matters for kUser: a nine-character change is refused, a ten-character one is
  // accepted, then an edit with seven characters is refused. Logging in afterwards with the
  // accepted password shows that the later refusal left it in place.
  const Case cases[] = {
      {create("short1", "Pass.wor9"), ResultCode::InvalidParameters},  // 9 characters
      {create("long10", "Pass.word1"), ResultCode::Ok},                // 10
      {std::make_shared<ChangeUserPasswordRequest>(kUser, "alice-pw2"), ResultCode::InvalidParameters},
      {std::make_shared<ChangeUserPasswordRequest>(kUser, "alice-pw-2"), ResultCode::Ok},
      {std::make_shared<EditUserRequest>(kUser, false, std::nullopt, false, std::nullopt, true, "x-short", false, false,
                                         false, std::nullopt),
       ResultCode::InvalidParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RequestTypeName(c.Request->GetRequestType()));
    auto reply = admin->Ask(c.Request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, c.Code);
    // A refusal must also name the limit in its message, so that these cases can't pass on an
    // InvalidParameters given for some other reason.
    if (c.Code != ResultCode::Ok) {
      EXPECT_NE(reply->Msg.value_or("").find("at least 10 characters"), std::string::npos) << reply->ToString();
    }
  }
  // The password that was refused was not set: the one that was accepted logs in.
  LoggedIn(kUser, "alice-pw-2");
  // The server's host sets what it generated or was typed at its console.
  EXPECT_TRUE(server_.ExecuteHostRequest(create("hosted", "short-pw"))->Succeeded());
}

}  // namespace
}  // namespace tavrin::testing
