#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "Common/Json/Json.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

// The members of a challenge that the store uses.
struct Challenge {
  std::optional<std::string> Authority = "https://idp.example/";
  std::optional<std::string> ClientId = "tavrin";
  std::optional<std::string> Audience;
  std::optional<std::string> TokenEndpoint;
};

constexpr std::int64_t kSecond = DateTime::TicksPerSecond;

std::shared_ptr<OIDCTokenResult> Token(std::int64_t expiresInSeconds, const char* id = "id.token.x") {
  auto t = std::make_shared<OIDCTokenResult>();
  t->Success = true;
  t->IdToken = id;
  t->AccessToken = "access";
  t->RefreshToken = "refresh";
  t->Error = "old error";
  t->ErrorCode = "code";
  if (expiresInSeconds != 0) t->ExpiresAt = DateTimeOffset{DateTime::UtcNow().Ticks + expiresInSeconds * kSecond, 0};
  return t;
}

TEST(OIDCSessionStoreTest, KeysAndLookups) {
  EXPECT_EQ(OIDCSessionStore::BuildKey("Alice", std::string(" https://idp/ "), std::string(" c "), std::nullopt),
            "https://idp/|c||Alice");
  EXPECT_FALSE(OIDCSessionStore::BuildKey("Alice", std::string("https://idp/"), std::string("  "), std::nullopt));
  EXPECT_FALSE(OIDCSessionStore::BuildKey("Alice", std::nullopt, std::string("c"), std::string("aud")));
  // A token endpoint named by the challenge is part of the key; none keeps the four parts.
  EXPECT_EQ(OIDCSessionStore::BuildKey("Alice", std::string("https://idp/"), std::string("c"), std::string("aud"),
                                       std::string(" https://idp/token ")),
            "https://idp/|c|aud|Alice|https://idp/token");
  EXPECT_EQ(OIDCSessionStore::BuildKey("Alice", std::string("https://idp/"), std::string("c"), std::nullopt,
                                       std::string("  ")),
            "https://idp/|c||Alice");

  OIDCSessionStore store;
  Challenge c;
  store.StoreToken("Alice", &c, Token(3600));
  std::shared_ptr<OIDCTokenResult> found;
  EXPECT_TRUE(store.TryGetToken("alice", &c, found));
  ASSERT_TRUE(found);
  Challenge slashless = c;
  slashless.Authority = "https://idp.example";
  EXPECT_FALSE(store.TryGetToken("Alice", &slashless, found));
  EXPECT_FALSE(found);
  Challenge ownEndpoint = c;
  ownEndpoint.TokenEndpoint = "https://elsewhere.example/token";
  EXPECT_FALSE(store.TryGetToken("Alice", &ownEndpoint, found));
  EXPECT_FALSE(store.TryGetToken("  ", &c, found));
  EXPECT_FALSE(store.TryGetToken("Alice", static_cast<const Challenge*>(nullptr), found));

  Challenge noClient = c;
  noClient.ClientId.reset();
  store.StoreToken("Alice", &noClient, Token(3600));
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_FALSE(store.TryGetToken("Alice", &noClient, found));

  EXPECT_FALSE(store.RemoveToken("Alice", &slashless));
  EXPECT_TRUE(store.RemoveToken("ALICE", &c));
  EXPECT_FALSE(store.RemoveToken("Alice", &c));
}

TEST(OIDCSessionStoreTest, ExpiryCapAndSkew) {
  OIDCSessionStore store;
  Challenge c;
  const std::int64_t now = DateTime::UtcNow().Ticks;
  auto day = Token(24 * 3600);
  store.StoreToken("u", &c, day);
  EXPECT_NEAR(static_cast<double>(UtcTicks(day->ExpiresAt) - now), 12.0 * 3600 * kSecond, 5.0 * kSecond);
  auto soon = Token(300);
  const auto soonExpiry = soon->ExpiresAt;
  store.StoreToken("v", &c, soon);
  EXPECT_EQ(soon->ExpiresAt, soonExpiry);
  auto unknown = Token(0);
  store.StoreToken("w", &c, unknown);
  EXPECT_TRUE(unknown->HasExpiry());

  EXPECT_TRUE(store.IsTokenValid(soon.get()));
  EXPECT_FALSE(store.IsTokenValid(Token(90).get()));  // inside the 120-second skew
  EXPECT_TRUE(store.IsTokenValid(Token(180).get()));
  EXPECT_FALSE(store.IsTokenValid(Token(0).get()));  // no expiry
  auto failed = Token(3600);
  failed->Success = false;
  EXPECT_FALSE(store.IsTokenValid(failed.get()));
  auto blankId = Token(3600, "  ");
  EXPECT_FALSE(store.IsTokenValid(blankId.get()));
  EXPECT_FALSE(store.IsTokenValid(nullptr));
  // An expiry given with a zone offset counts by its UTC instant.
  auto offset = Token(0);
  offset->ExpiresAt = DateTimeOffset{DateTime::UtcNow().Ticks + 2 * 3600 * kSecond + 100 * kSecond, 120};
  EXPECT_FALSE(store.IsTokenValid(offset.get()));  // 100 s from now in UTC
}

class OIDCSessionFileTest : public ::testing::Test {
 protected:
  std::string P(const char* name) { return (dir_.path() / name).string(); }
  testing::TempDir dir_;
};

TEST_F(OIDCSessionFileTest, SaveKeepsOnlyValidSanitisedTokens) {
  OIDCSessionStore store;
  Challenge c;
  store.StoreToken("Alice", &c, Token(3600, "alice.id"));
  store.StoreToken("Bob", &c, Token(60, "bob.id"));  // inside the skew: not saved
  ASSERT_TRUE(store.SaveToFile(P("sessions/oidc.session")));
  struct stat st {};
  ASSERT_EQ(::stat(P("sessions/oidc.session").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(P("sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No token in the clear.
  EXPECT_EQ(testing::ReadFile(P("sessions/oidc.session")).find("alice.id"), std::string::npos);

  OIDCSessionStore loaded;
  ASSERT_TRUE(loaded.LoadFromFile(P("sessions/oidc.session")));
  EXPECT_EQ(loaded.Count(), 1u);
  std::shared_ptr<OIDCTokenResult> t;
  ASSERT_TRUE(loaded.TryGetToken("ALICE", &c, t));
  EXPECT_TRUE(t->Success);
  EXPECT_EQ(t->IdToken, "alice.id");
  EXPECT_EQ(t->RefreshToken, "refresh");
  EXPECT_FALSE(t->Error);
  EXPECT_FALSE(t->ErrorCode);
  EXPECT_FALSE(loaded.TryGetToken("Bob", &c, t));

  EXPECT_FALSE(store.SaveToFile(" "));
  EXPECT_FALSE(loaded.LoadFromFile(""));
}

// A store saved again with what the file already holds leaves the file alone; any change, a token
// that expired since included, is written.
TEST_F(OIDCSessionFileTest, SavingWhenChangedWritesOnlyADifferentStore) {
  const std::string path = P("oidc.session");
  OIDCSessionStore store;
  Challenge c;
  EXPECT_TRUE(store.SaveToFileWhenChanged(path));  // no file yet: written
  const std::string empty = testing::ReadFile(path);
  ASSERT_FALSE(empty.empty());
  EXPECT_TRUE(store.SaveToFileWhenChanged(path));
  EXPECT_EQ(testing::ReadFile(path), empty);

  store.StoreToken("Alice", &c, Token(3600, "alice.id"));
  EXPECT_TRUE(store.SaveToFileWhenChanged(path));
  const std::string withAlice = testing::ReadFile(path);
  EXPECT_NE(withAlice, empty);
  OIDCSessionStore loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path));
  EXPECT_TRUE(loaded.SaveToFileWhenChanged(path));
  EXPECT_EQ(testing::ReadFile(path), withAlice);

  // Alice's token now lies inside the expiry skew: it is no longer kept.
  store.StoreToken("Alice", &c, Token(60, "alice.id"));
  EXPECT_TRUE(store.SaveToFileWhenChanged(path));
  OIDCSessionStore reread;
  ASSERT_TRUE(reread.LoadFromFile(path));
  EXPECT_EQ(reread.Count(), 0u);
  EXPECT_FALSE(store.SaveToFileWhenChanged(" "));
}

// Programs share the file, each saving the store it loaded at its start: a save changes only what
// its own store stored or removed since then, so neither program's log-in is lost and a session
// one of them ended is not brought back by the other.
TEST_F(OIDCSessionFileTest, StoresSharingAFileKeepEachOthersChanges) {
  const std::string path = P("oidc.session");
  Challenge c;
  {
    OIDCSessionStore first;
    first.StoreToken("Carol", &c, Token(3600, "carol.id"));
    ASSERT_TRUE(first.SaveToFile(path));
  }
  OIDCSessionStore a, b;
  ASSERT_TRUE(a.LoadFromFile(path));
  ASSERT_TRUE(b.LoadFromFile(path));
  a.StoreToken("Alice", &c, Token(3600, "alice.id"));
  b.StoreToken("Bob", &c, Token(3600, "bob.id"));
  EXPECT_TRUE(b.RemoveToken("carol", &c));
  ASSERT_TRUE(a.SaveToFileWhenChanged(path));
  ASSERT_TRUE(b.SaveToFile(path));

  const auto ids = [&] {
    OIDCSessionStore reread;
    EXPECT_TRUE(reread.LoadFromFile(path));
    std::string found;
    for (const char* user : {"Alice", "Bob", "Carol"}) {
      std::shared_ptr<OIDCTokenResult> t;
      if (reread.TryGetToken(user, &c, t)) found += *t->IdToken + " ";
    }
    return found;
  };
  EXPECT_EQ(ids(), "alice.id bob.id ");
  // A store saved again with nothing new leaves the file as the other left it.
  const std::string both = testing::ReadFile(path);
  ASSERT_TRUE(a.SaveToFileWhenChanged(path));
  EXPECT_EQ(testing::ReadFile(path), both);
  // Its own entries it still replaces: a renewed token, and one that expired.
  a.StoreToken("ALICE", &c, Token(3600, "alice.renewed"));
  b.StoreToken("Bob", &c, Token(60, "bob.id"));
  ASSERT_TRUE(b.SaveToFileWhenChanged(path));
  ASSERT_TRUE(a.SaveToFileWhenChanged(path));
  EXPECT_EQ(ids(), "alice.renewed ");
  // Its later load starts afresh: what it changed before is the file's now.
  ASSERT_TRUE(b.LoadFromFile(path));
  ASSERT_TRUE(a.RemoveToken("Alice", &c));
  ASSERT_TRUE(a.SaveToFileWhenChanged(path));
  ASSERT_TRUE(b.SaveToFileWhenChanged(path));
  EXPECT_EQ(ids(), "");
}

// Saves of separate stores at the same moment take turns on the file's folder: each reads the file
// the previous one wrote, and every store's session is kept.
TEST_F(OIDCSessionFileTest, SimultaneousSavesOfSeparateStoresLoseNoSession) {
  const std::string path = P("oidc.session");
  constexpr int kStores = 8;
  Challenge c;
  std::vector<OIDCSessionStore> stores(kStores);
  for (int i = 0; i < kStores; ++i) stores[i].StoreToken("user" + std::to_string(i), &c, Token(3600));
  std::latch start(kStores);
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (stores[i].SaveToFileWhenChanged(path)) ++saved;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), kStores);
  OIDCSessionStore reread;
  ASSERT_TRUE(reread.LoadFromFile(path));
  EXPECT_EQ(reread.Count(), static_cast<std::size_t>(kStores));
}

TEST_F(OIDCSessionFileTest, LoadRulesAndStoredForm) {
  OIDCSessionStore store;
  Challenge c;
  store.StoreToken("Alice", &c, Token(3600));
  // A file of another installation (another protection text) or a missing file keeps the cache.
  Utils::SetProtectionText("someone else");
  OIDCSessionStore other;
  other.StoreToken("Eve", &c, Token(3600));
  ASSERT_TRUE(other.SaveToFile(P("foreign")));
  Utils::SetProtectionText("Brevort.shielded");
  EXPECT_FALSE(store.LoadFromFile(P("foreign")));
  EXPECT_FALSE(store.LoadFromFile(P("missing")));
  EXPECT_EQ(store.Count(), 1u);

  // Stored form: duplicate keys differing in case (the later wins), null entries skipped,
  // expired tokens loaded too.
  const std::string text =
      "{\"TokensByKey\":{\"a|b||U\":{\"Success\":true,\"IdToken\":\"first\",\"ExpiresAt\":\"2001-01-01T00:00:00+00:"
      "00\"},"
      "\"A|B||u\":{\"Success\":true,\"IdToken\":\"second\"},\"x|y||z\":null}}";
  ASSERT_TRUE(Utils::SaveProtectedText(text, P("hand-made")));
  ASSERT_TRUE(store.LoadFromFile(P("hand-made")));
  EXPECT_EQ(store.Count(), 1u);
  std::shared_ptr<OIDCTokenResult> t;
  ASSERT_TRUE(store.TryGetTokenByKey("u", std::string("a|b||u"), t));
  EXPECT_EQ(t->IdToken, "second");
  EXPECT_FALSE(t->HasExpiry());  // no ExpiresAt member: the default value, no expiry

  // A file whose TokensByKey is null is refused; an empty state reads as an empty cache.
  ASSERT_TRUE(Utils::SaveProtectedText("{\"TokensByKey\":null}", P("null-map")));
  EXPECT_FALSE(store.LoadFromFile(P("null-map")));
  EXPECT_EQ(store.Count(), 1u);
  ASSERT_TRUE(Utils::SaveProtectedText("{}", P("empty")));
  EXPECT_TRUE(store.LoadFromFile(P("empty")));
  EXPECT_EQ(store.Count(), 0u);

  // Contract forms.
  OIDCSessionStore::OIDCSessionStoreState state;
  EXPECT_EQ(json::Write(state), "{\"TokensByKey\":{}}");
  state.TokensByKey.reset();
  EXPECT_EQ(json::Write(state), "{}");
  OIDCTokenResult failure;
  failure.Error = "Login failed";
  EXPECT_EQ(json::Write(failure), "{\"Error\":\"Login failed\"}");
  OIDCTokenResult ok;
  ok.Success = true;
  ok.IdToken = "i";
  ok.ExpiresAt = DateTimeOffset{DateTime::FromParts(2030, 5, 6, 7, 8, 9, 0, DateTimeKind::Unspecified).Ticks, 60};
  EXPECT_EQ(json::Write(ok), "{\"Success\":true,\"IdToken\":\"i\",\"ExpiresAt\":\"2030-05-06T07:08:09+01:00\"}");
  EXPECT_EQ(json::WriteForLog(ok).find("\"i\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin
