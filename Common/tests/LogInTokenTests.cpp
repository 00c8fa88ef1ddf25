#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/LogInToken.h"
#include "Common/crypto/NameKeyCache.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class LogInTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride((dir_.path() / "appdata").string(), error)) << error;
  }
  void TearDown() override { Utils::ResetApplicationDataPathCache(); }
  TempDir dir_;
};

TEST_F(LogInTokenTest, RoundTripsEveryField) {
  const TavrinKey key = Crypto::GenerateTavrinKey("the user's password");
  CertificateReference cert;
  cert.CertificateSource = CertificateReference::Source::File;
  cert.CertificateFileLocation = "/home/u/client.p12";
  cert.CertificateFilePassword = "p12 password";
  const std::int64_t before = DateTime::UtcNow().Ticks;
  ASSERT_TRUE(Utils::SaveLogInToken("scm.example:8666", "alice", key, true, &cert, std::string("TAVRIN"),
                                    std::string("0f8fad5b-d9cb-469f-a165-70867728950e"), std::string("AB:CD")));
  const std::string path = Utils::GetApplicationDataPath() + "token";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither the password of the key nor the certificate password is in the clear anywhere.
  const std::string file = ReadFile(path);
  EXPECT_EQ(file.find("alice"), std::string::npos);
  const std::string plain = *Crypto::DecryptString(file, Crypto::GenerateTavrinKey("Brevort.shielded"));
  EXPECT_EQ(plain.find("p12 password"), std::string::npos);
  EXPECT_EQ(plain.find("client.p12"), std::string::npos);

  std::string endpoint, login;
  std::optional<TavrinKey> loadedKey;
  bool mustTrust = false;
  std::optional<CertificateReference> loadedCert;
  std::optional<std::string> thumbprint;
  const auto token = Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, loadedCert, thumbprint);
  ASSERT_TRUE(token);
  EXPECT_EQ(endpoint, "scm.example:8666");
  EXPECT_EQ(login, "alice");
  ASSERT_TRUE(loadedKey);
  EXPECT_EQ(*loadedKey, key);
  EXPECT_TRUE(mustTrust);
  ASSERT_TRUE(loadedCert);
  EXPECT_EQ(*loadedCert, cert);
  EXPECT_EQ(thumbprint, "AB:CD");
  EXPECT_EQ(token->ServerName, "TAVRIN");
  EXPECT_EQ(token->ServerGUID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Valid for 12 hours from the save.
  EXPECT_GE(token->TimeStamp, before + LogInToken::kValidityTicks);
  EXPECT_LE(token->TimeStamp, DateTime::UtcNow().Ticks + LogInToken::kValidityTicks);
  EXPECT_TRUE(token->IsValidNow());

  // The exact JSON form and member order.
  const std::string json = json::Write(*token);
  std::vector<std::size_t> positions;
  for (const char* m :
       {"\"Endpoint\"", "\"ServerName\"", "\"ServerGUID\"", "\"User\"", "\"k\"", "\"TimeStamp\"",
        "\"ServerMustProvideTrustedCertificate\"", "\"ServerCertificateSha256Thumbprint\"", "\"ClientCertificate\""}) {
    positions.push_back(json.find(m));
    ASSERT_NE(positions.back(), std::string::npos) << m;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << json;
  EXPECT_EQ(json.rfind("{\"Endpoint\":\"scm.example:8666\",\"ServerName\":\"TAVRIN\",\"ServerGUID\":", 0), 0u);
  EXPECT_NE(
      json.find("\"TimeStamp\":" + std::to_string(token->TimeStamp) + ",\"ServerMustProvideTrustedCertificate\":true,"),
      std::string::npos);
  EXPECT_EQ(plain, json::Write(*token, json::Format::Indented));
  // Secrets never reach a log line.
  const std::string forLog = json::WriteForLog(*token);
  EXPECT_NE(forLog.find("\"k\":\"***\""), std::string::npos);
  EXPECT_NE(forLog.find("\"ClientCertificate\":\"***\""), std::string::npos);
}

TEST_F(LogInTokenTest, MinimalTokenAndForeignParts) {
  const TavrinKey key = Crypto::GenerateTavrinKey("pw");
  LogInToken token =
      Utils::CreateLogInToken("h:1", "bob", key, false, nullptr, 0, std::string("S"), std::string("G"), std::nullopt);
  ASSERT_TRUE(Utils::SaveLogInToken(token));
  const std::string json = json::Write(token);
  EXPECT_EQ(json, "{\"Endpoint\":\"h:1\",\"ServerName\":\"S\",\"ServerGUID\":\"G\",\"User\":\"bob\",\"k\":\"" +
                      Base64Encode(*token.k) + "\",\"TimeStamp\":" + std::to_string(token.TimeStamp) + "}");
  // Read back with names in any letter case.
  auto read = json::Read<LogInToken>("{\"timestamp\":42,\"user\":\"x\"}");
  EXPECT_EQ(read.TimeStamp, 42);
  EXPECT_EQ(read.User, "x");

  // A certificate reference saved on another machine and a key under another name stay absent,
  // while the other fields still load.
  CertificateReference cert;
  cert.CertificateSource = CertificateReference::Source::Store;
  cert.CertificateStoreThumbprint = "00";
  token.ClientCertificate = Crypto::EncryptObject(cert, Crypto::GenerateTavrinKey("another-machine"), true);
  token.User = "mallory";
  ASSERT_TRUE(Utils::SaveLogInToken(token));
  std::string endpoint, login;
  std::optional<TavrinKey> loadedKey;
  bool mustTrust = true;
  std::optional<CertificateReference> loadedCert;
  std::optional<std::string> thumbprint = "stale";
  auto loaded = Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, loadedCert, thumbprint);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(endpoint, "h:1");
  EXPECT_EQ(login, "mallory");
  EXPECT_FALSE(loadedKey);
  EXPECT_FALSE(loadedCert);
  EXPECT_FALSE(mustTrust);
  EXPECT_FALSE(thumbprint);

  // A damaged token reads as nothing, with empty outputs.
  testing::WriteFile(Utils::GetLogInTokenPath(), "not a token");
  EXPECT_FALSE(Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, loadedCert, thumbprint));
  EXPECT_EQ(endpoint, "");
  EXPECT_EQ(login, "");

  LogInToken expired;
  expired.TimeStamp = DateTime::UtcNow().Ticks - 1;
  EXPECT_FALSE(expired.IsValidNow());
}

TEST_F(LogInTokenTest, AKeyPartThatInflatesFarBeyondAKeyIsNotRead) {
  const TavrinKey key = Crypto::GenerateTavrinKey("the user's password");
  ASSERT_TRUE(Utils::SaveLogInToken("scm.example:8666", "alice", key, false, nullptr, std::nullopt, std::nullopt,
                                    std::nullopt));
  std::string endpoint, login;
  std::optional<TavrinKey> loadedKey;
  bool mustTrust = false;
  std::optional<CertificateReference> certificate;
  std::optional<std::string> thumbprint;
  auto token = Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, certificate, thumbprint);
  ASSERT_TRUE(token && loadedKey);

  // The key's envelope as a save writes it, followed by 200 KB of blanks: still valid JSON, but no
  // key's envelope inflates to that much. A reader bounded by what it reads refuses it.
  Crypto::RegisterEnvelopeTypes();
  EncryptionObject envelope;
  envelope.ObjectType = *json::TypeRegistry::EnvelopeName(typeid(TavrinKey));
  envelope.ObjectJson = Utils::SerializeJson(key, true);
  const std::string text = Utils::SerializeJson(envelope, true) + std::string(200000, ' ');
  token->k = Crypto::EncryptBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                  Crypto::GenerateTavrinKey("alice"), true);
  ASSERT_TRUE(token->k);
  ASSERT_TRUE(Utils::SaveLogInToken(*token));
  token = Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, certificate, thumbprint);
  ASSERT_TRUE(token);
  EXPECT_FALSE(loadedKey);
}

// A login's client certificate is the same as the saved one when both are none (no reference and
// a reference of source None alike) or both name the same certificate the same way.
TEST(LogInTokenReference, NoneAndAnEmptyReferenceAreTheSameAndCertificatesCompareWhole) {
  CertificateReference none;
  CertificateReference file;
  file.CertificateSource = CertificateReference::Source::File;
  file.CertificateFileLocation = "/home/u/client.p12";
  CertificateReference otherPassword = file;
  otherPassword.CertificateFilePassword = "pw";
  CertificateReference store;
  store.CertificateSource = CertificateReference::Source::Store;
  store.CertificateStoreThumbprint = "AB";
  // A reference of source None with leftover fields still names no certificate.
  CertificateReference noneWithLocation = none;
  noneWithLocation.CertificateFileLocation = file.CertificateFileLocation;
  const CertificateReference fileCopy = file;
  struct Case {
    const CertificateReference* a;
    const CertificateReference* b;
    bool same;
  };
  int row = 0;
  for (const Case& c : std::vector<Case>{{nullptr, nullptr, true},
                                         {nullptr, &none, true},
                                         {&none, nullptr, true},
                                         {&none, &noneWithLocation, true},
                                         {&file, &fileCopy, true},
                                         {&file, nullptr, false},
                                         {&none, &file, false},
                                         {&file, &otherPassword, false},
                                         {&file, &store, false}}) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(Utils::SameCertificateReference(c.a, c.b), c.same);
    EXPECT_EQ(Utils::SameCertificateReference(c.b, c.a), c.same);
  }
}

// A save of what a login just saved leaves the file as it is; any other content, or a login saved
// longer ago than the refresh time, is written again (a new file: a save renames a new one in).
TEST_F(LogInTokenTest, ASaveOfAFreshSameLoginLeavesTheFile) {
  const TavrinKey key = Crypto::GenerateTavrinKey("pw");
  CertificateReference none;
  CertificateReference file;
  file.CertificateSource = CertificateReference::Source::File;
  file.CertificateFileLocation = "/home/u/client.p12";
  struct Save {
    std::string endpoint = "h:1", user = "bob";
    TavrinKey key;
    bool mustTrust = false;
    const CertificateReference* certificate = nullptr;
    std::optional<std::string> name = "S", guid = "G", thumbprint = "AB";
  };
  const auto inode = [] {
    struct stat st {};
    return ::stat(Utils::GetLogInTokenPath().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto save = [](const Save& s) {
    return Utils::SaveLogInTokenUnlessFresh(s.endpoint, s.user, s.key, s.mustTrust, s.certificate, s.name, s.guid,
                                            s.thumbprint);
  };
  const Save base{.key = key};
  struct Case {
    const char* what;
    Save save;
    bool rewritten;
    std::optional<Save> first = std::nullopt;  // what was saved before, when not the base
  };
  Save otherKey = base, otherUser = base, otherEndpoint = base, trust = base, withFile = base, withNone = base,
       otherName = base, noGuid = base, otherThumbprint = base;
  otherKey.key = Crypto::GenerateTavrinKey("pw2");
  otherUser.user = "Bob";
  otherEndpoint.endpoint = "h:2";
  trust.mustTrust = true;
  withFile.certificate = &file;
  withNone.certificate = &none;
  otherName.name = "T";
  noGuid.guid.reset();
  otherThumbprint.thumbprint = "ab";
  for (const Case& c : std::vector<Case>{{"the same", base, false},
                                         {"an empty certificate reference for none", withNone, false},
                                         {"none for a saved empty reference", base, false, withNone},
                                         {"a client certificate for a saved empty reference", withFile, true, withNone},
                                         {"another key", otherKey, true},
                                         {"another user", otherUser, true},
                                         {"another endpoint", otherEndpoint, true},
                                         {"a trusted chain", trust, true},
                                         {"a client certificate", withFile, true},
                                         {"another server name", otherName, true},
                                         {"no server GUID", noGuid, true},
                                         {"another thumbprint", otherThumbprint, true}}) {
    SCOPED_TRACE(c.what);
    if (c.first) {
      const Save& f = *c.first;  // written whatever is there, so that the file holds exactly it
      ASSERT_TRUE(
          Utils::SaveLogInToken(f.endpoint, f.user, f.key, f.mustTrust, f.certificate, f.name, f.guid, f.thumbprint));
    } else {
      ASSERT_TRUE(save(base));
    }
    const auto before = inode();
    ASSERT_NE(before, 0u);
    ASSERT_TRUE(save(c.save));
    EXPECT_EQ(inode() != before, c.rewritten);
    std::string endpoint, login;
    std::optional<TavrinKey> loadedKey;
    bool mustTrust = false;
    std::optional<CertificateReference> certificate;
    std::optional<std::string> thumbprint;
    const auto token = Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, certificate, thumbprint);
    ASSERT_TRUE(token && loadedKey);
    EXPECT_EQ(endpoint, c.save.endpoint);
    EXPECT_EQ(login, c.save.user);
    EXPECT_EQ(*loadedKey, c.save.key);
    EXPECT_EQ(token->ServerName, c.save.name);
    EXPECT_EQ(token->ServerGUID, c.save.guid);
    EXPECT_EQ(thumbprint, c.save.thumbprint);
  }

  // The same content saved longer ago than the refresh time, or with an expiry beyond a whole
  // validity (a clock set back), gets a new expiry.
  for (const std::int64_t age :
       std::initializer_list<std::int64_t>{Utils::kLogInTokenRefreshTicks + 10'000'000, -10'000'000}) {
    SCOPED_TRACE(age);
    LogInToken old = Utils::CreateLogInToken(base.endpoint, base.user, key, false, nullptr, 0, base.name, base.guid,
                                             base.thumbprint);
    old.TimeStamp = DateTime::UtcNow().Ticks + LogInToken::kValidityTicks - age;
    ASSERT_TRUE(Utils::SerializeToProtectedFile(old, Utils::GetLogInTokenPath()));
    const auto before = inode();
    ASSERT_TRUE(save(base));
    EXPECT_NE(inode(), before);
    std::string endpoint, login;
    std::optional<TavrinKey> loadedKey;
    bool mustTrust = false;
    std::optional<CertificateReference> certificate;
    std::optional<std::string> thumbprint;
    const auto token = Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, certificate, thumbprint);
    ASSERT_TRUE(token);
    const std::int64_t left = token->TimeStamp - DateTime::UtcNow().Ticks;
    EXPECT_GT(left, LogInToken::kValidityTicks - Utils::kLogInTokenRefreshTicks);
    EXPECT_LE(left, LogInToken::kValidityTicks);
  }
  // Nothing saved yet, or a damaged file: saved.
  std::filesystem::remove(Utils::GetLogInTokenPath());
  ASSERT_TRUE(save(base));
  EXPECT_NE(inode(), 0u);
  testing::WriteFile(Utils::GetLogInTokenPath(), "not a token");
  ASSERT_TRUE(save(base));
  std::string endpoint, login;
  std::optional<TavrinKey> loadedKey;
  bool mustTrust = false;
  std::optional<CertificateReference> certificate;
  std::optional<std::string> thumbprint;
  EXPECT_TRUE(Utils::LoadFromLogInToken(endpoint, login, loadedKey, mustTrust, certificate, thumbprint));
}

// The keys derived from names are kept in an owner-only file of the account, and a later process
// believes an entry there only when it is the account's own, closed to others and bound to its
// text; anything else is derived again.
TEST_F(LogInTokenTest, NameKeysAreKeptForLaterProcessesAndBelievedOnlyWhenBoundToTheirText) {
  const std::string path = NameKeyCache::FilePath();
  NameKeyCache::ForgetKeysOfThisProcess();
  const TavrinKey derived = Crypto::GenerateTavrinKey("alice");
  EXPECT_EQ(NameKeyCache::KeyOf("alice"), derived);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  // Nothing of the text itself is kept.
  EXPECT_EQ(ReadFile(path).find("alice"), std::string::npos);

  // An entry of the form a process writes: HMAC-SHA256 of the text under the key, then the key.
  auto entry = [](const std::string& text, const Bytes& key) {
    const auto check = Crypto::HmacSha256(key, text);
    return std::string(check.begin(), check.end()) + std::string(key.begin(), key.end());
  };
  const Bytes planted(32, 0x5a);
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    bool believed;
  };
  const std::vector<Case> cases = {
      {"an entry bound to its text", entry("bob", *derived.DerivedBytes) + entry("alice", planted), 0600, true},
      {"a file others may read", entry("alice", planted), 0640, false},
      {"a file others may write", entry("alice", planted), 0602, false},
      {"an entry bound to another text", entry("bob", planted), 0600, false},
      {"a key changed after its check", entry("alice", planted).substr(0, 63) + "x", 0600, false},
      {"a cut entry", entry("alice", planted).substr(0, 63), 0600, false},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.bytes);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    NameKeyCache::ForgetKeysOfThisProcess();
    const TavrinKey got = NameKeyCache::KeyOf("alice");
    if (c.believed) {
      EXPECT_EQ(*got.DerivedBytes, planted) << c.what;
    } else {
      EXPECT_EQ(got, derived) << c.what;
      // The derived key replaces what was not believed, owner-only.
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
      NameKeyCache::ForgetKeysOfThisProcess();
      EXPECT_EQ(NameKeyCache::KeyOf("alice"), derived) << c.what;
    }
  }
  // A link in the file's place is not followed.
  const std::string elsewhere = (dir_.path() / "planted").string();
  WriteFile(elsewhere, entry("alice", planted));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(elsewhere, path);
  NameKeyCache::ForgetKeysOfThisProcess();
  EXPECT_EQ(NameKeyCache::KeyOf("alice"), derived);
  NameKeyCache::ForgetKeysOfThisProcess();
}

}  // namespace
}  // namespace tavrin
