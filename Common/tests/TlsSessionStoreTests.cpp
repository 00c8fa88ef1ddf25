// The kept TLS sessions: a session is handed out only for its endpoint, user and pinned
// thumbprint (its thumbprint only for its endpoint and user), not once stale or kept "in the
// future", and a corrupt or foreign file has none; the file is owner-only and holds no session in
// the clear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/files/UtilsFiles.h"
#include "Common/net/TlsSessionStore.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

class TlsSessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride((dir_.path() / "appdata").string(), error)) << error;
    path_ = (dir_.path() / "appdata" / "tls-sessions").string();
  }
  void TearDown() override { Utils::ResetApplicationDataPathCache(); }

  // Rewrites the kept time of every session to now + offset seconds.
  void Age(std::int64_t offsetSeconds) {
    auto text = Utils::LoadProtectedText(path_);
    ASSERT_TRUE(text.has_value());
    const std::int64_t ticks = DateTime::UtcNow().Ticks + offsetSeconds * 10'000'000;
    const std::string aged =
        std::regex_replace(*text, std::regex("\"TimeStamp\": *[0-9]+"), "\"TimeStamp\": " + std::to_string(ticks));
    ASSERT_NE(aged, *text);
    ASSERT_TRUE(Utils::SaveProtectedText(aged, path_));
  }

  testing::TempDir dir_;
  std::string path_;
  const std::string thumbprint_ = std::string(64, 'A');
  const std::vector<std::uint8_t> session_{0x30, 0x82, 0x01, 0x02, 0x17, 0x2a};
};

TEST_F(TlsSessionStoreTest, ASessionIsHandedOutOnlyForItsServerUserAndThumbprint) {
  ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "alice", thumbprint_, session_));
  struct Case {
    const char* Label;
    std::string Endpoint, User, Thumbprint;
    bool Found;
  };
  const Case cases[] = {
      {"its own", "scm.example:8666", "alice", thumbprint_, true},
      {"thumbprint in lower case", "scm.example:8666", "alice", std::string(64, 'a'), true},
      {"another user", "scm.example:8666", "bob", thumbprint_, false},
      {"the user in another case", "scm.example:8666", "Alice", thumbprint_, false},
      {"another server", "scm.example:8667", "alice", thumbprint_, false},
      {"another certificate", "scm.example:8666", "alice", std::string(64, 'B'), false},
      {"no thumbprint", "scm.example:8666", "alice", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const auto found = TlsSessionStore::Find(path_, c.Endpoint, c.User, c.Thumbprint);
    EXPECT_EQ(found, c.Found ? session_ : std::vector<std::uint8_t>{});
  }
  // The certificate a link opened before its own is named may be pinned to: the one of the
  // session kept for the server and user, as it was kept.
  struct Pin {
    std::string Endpoint, User, Thumbprint;
  };
  for (const Pin& pin : {Pin{"scm.example:8666", "alice", thumbprint_}, Pin{"scm.example:8666", "bob", ""},
                         Pin{"scm.example:8667", "alice", ""}, Pin{"scm.example:8666", "Alice", ""}}) {
    SCOPED_TRACE(pin.Endpoint + " " + pin.User);
    EXPECT_EQ(TlsSessionStore::KeptThumbprint(path_, pin.Endpoint, pin.User), pin.Thumbprint);
  }

  // Owner-only, and the session's bytes are not in the file as they are.
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(path_).find(std::string(session_.begin(), session_.end())), std::string::npos);

  // Another user's session sits beside it; keeping one again replaces only its own; forgetting
  // drops only its own.
  const std::vector<std::uint8_t> bobs{0x30, 0x01, 0x05};
  ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "bob", thumbprint_, bobs));
  const std::vector<std::uint8_t> newer{0x30, 0x01, 0x07};
  ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "alice", thumbprint_, newer));
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_), newer);
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "bob", thumbprint_), bobs);
  TlsSessionStore::Forget(path_, "scm.example:8666", "alice");
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_).empty());
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "bob", thumbprint_), bobs);
}

TEST_F(TlsSessionStoreTest, StaleFutureCorruptOrMissingSessionsAreNotHandedOut) {
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_).empty());  // no file

  ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "alice", thumbprint_, session_));
  Age(-(TlsSessionStore::kMaxAgeSeconds - 60));
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_), session_);  // nearly stale
  EXPECT_EQ(TlsSessionStore::KeptThumbprint(path_, "scm.example:8666", "alice"), thumbprint_);
  Age(-TlsSessionStore::kMaxAgeSeconds);
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_).empty());  // stale
  EXPECT_TRUE(TlsSessionStore::KeptThumbprint(path_, "scm.example:8666", "alice").empty());
  Age(3600);
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_).empty());  // kept "later"
  EXPECT_TRUE(TlsSessionStore::KeptThumbprint(path_, "scm.example:8666", "alice").empty());

  // A file that does not decrypt, or decrypts to something else, has no sessions, and a new
  // session can still be kept over it.
  for (const std::string& garbage : {std::string("not a protected file"), std::string()}) {
    testing::WriteFile(path_, garbage);
    EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_).empty());
    EXPECT_TRUE(TlsSessionStore::KeptThumbprint(path_, "scm.example:8666", "alice").empty());
  }
  ASSERT_TRUE(Utils::SaveProtectedText("{\"Sessions\": 12}", path_));
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_).empty());
  ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "alice", thumbprint_, session_));
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_), session_);
}

TEST_F(TlsSessionStoreTest, TheOldestSessionGoesWhenTheFileIsFull) {
  for (std::size_t i = 0; i <= TlsSessionStore::kMostSessions; ++i)
    ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "user" + std::to_string(i), thumbprint_, session_));
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "user0", thumbprint_).empty());
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "user1", thumbprint_), session_);
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "user" + std::to_string(TlsSessionStore::kMostSessions),
                                  thumbprint_),
            session_);
}

// A file another program or user may have grown is read only up to its limit; a session longer
// than any the store keeps is refused, so a full file of the longest ones still reads back.
TEST_F(TlsSessionStoreTest, TheFileAndItsSessionsAreBounded) {
  const std::vector<std::uint8_t> longest(TlsSessionStore::kMostSessionBytes, 0x5a);
  EXPECT_FALSE(TlsSessionStore::Keep(path_, "scm.example:8666", "alice", thumbprint_,
                                     std::vector<std::uint8_t>(longest.size() + 1, 0x5a)));
  for (std::size_t i = 0; i < TlsSessionStore::kMostSessions; ++i)
    ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "user" + std::to_string(i), thumbprint_, longest));
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "user0", thumbprint_), longest);

  testing::WriteFile(path_, std::string(TlsSessionStore::kMostFileBytes + 1, 'A'));
  EXPECT_TRUE(TlsSessionStore::Find(path_, "scm.example:8666", "user0", thumbprint_).empty());
  ASSERT_TRUE(TlsSessionStore::Keep(path_, "scm.example:8666", "alice", thumbprint_, session_));
  EXPECT_EQ(TlsSessionStore::Find(path_, "scm.example:8666", "alice", thumbprint_), session_);
}

}  // namespace
}  // namespace tavrin
