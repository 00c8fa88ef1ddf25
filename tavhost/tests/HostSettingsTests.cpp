// "DeskServer.json": its exact form, its defaults, what reading keeps and drops, the file set aside
// when it does not read, and that a save is safe and owner-only.
#include <sys/stat.h>

#include <regex>

#include "Common/crypto/Crypto.h"
#include "Common/crypto/LogInToken.h"
#include "tavhost/HostSettings.h"
#include "tavhost/tests/HostTestSupport.h"

namespace tavrin::testing {
namespace {

using HostSettingsTest = HostFixture;

// Load reports success for a missing file because it creates one. The text is compared whole, so
// the member order, the indent of two spaces and the lack of a final line break are all part of
// the form. Certificates and the language are not set and therefore do not appear.
TEST_F(HostSettingsTest, AMissingFileIsWrittenWithTheDefaultsInItsExactForm) {
  HostSettings settings(appData_);
  EXPECT_TRUE(settings.Load());
  // The folder ends in a separator, which is why the names are appended to it directly.
  const std::string folder = appData_;
  EXPECT_EQ(SettingsText(),
            "{\n"
            "  \"PreviousConfig\": {\n"
            "    \"ServerName\": \"TAVRIN\",\n"
            "    \"ServerPort\": 8666,\n"
            "    \"ServerLocation\": \"" +
                folder +
                "Servers\",\n"
                "    \"DefaultFileServerPort\": 8667,\n"
                "    \"DefaultFileServerLocation\": \"" +
                folder +
                "FileServers\"\n"
                "  },\n"
                "  \"PreviousFSConfig\": {\n"
                "    \"FileServerPort\": 8669,\n"
                "    \"FileServerLocation\": \"" +
                folder +
                "FileServers\"\n"
                "  }\n"
                "}");
  struct stat info {};
  ASSERT_EQ(::stat(settings.Path().c_str(), &info), 0);
  // The mask drops the file type bits from the mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Read back, it is the same record.
  HostSettings again(appData_);
  // A second object has to take its values from the file the first one wrote.
  EXPECT_TRUE(again.Load());
  EXPECT_EQ(again.Record().PreviousConfig->ServerPort, 8666);
  EXPECT_EQ(again.Record().PreviousFSConfig->FileServerPort, 8669);
}

// Each case writes a file with one peculiarity and checks the port and the name that result. The
// two expected values together show that a peculiar member does not disturb its neighbour.
TEST_F(HostSettingsTest, ReadingKeepsTheDefaultsOfAbsentAndMisnamedMembers) {
  struct Case {
    const char* name;
    const char* text;
    std::int32_t port;
    // Empty stands for a name that was explicitly null, which differs from an absent one: absent
    // gives "TAVRIN", null gives no name.
    std::optional<std::string> serverName;
  };
  // Member names are matched by exact case: "serverPort": 9000 is ignored and the port stays 8666.
  // An unknown member is skipped without losing the ones after it, so 9002 is still read.
  const std::vector<Case> cases = {
      {"no port", R"({"PreviousConfig": {"ServerName": "Other"}})", 8666, "Other"},
      {"port in another letter case", R"({"PreviousConfig": {"serverPort": 9000}})", 8666, "TAVRIN"},
      {"null name", R"({"PreviousConfig": {"ServerName": null, "ServerPort": 9001}})", 9001, std::nullopt},
      {"unknown member", R"({"PreviousConfig": {"Colour": "red", "ServerPort": 9002}})", 9002, "TAVRIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Utils::SaveStringToFile(c.text, appData_ + "DeskServer.json", false));
    HostSettings settings(appData_);
    EXPECT_TRUE(settings.Load());
    // Stops the test here if the section is missing, since the next checks dereference it.
    ASSERT_TRUE(settings.Record().PreviousConfig);
    EXPECT_EQ(settings.Record().PreviousConfig->ServerPort, c.port);
    EXPECT_EQ(settings.Record().PreviousConfig->ServerName, c.serverName);
    // None of the texts has this section, so it must come from the defaults.
    EXPECT_TRUE(settings.Record().PreviousFSConfig);
  }
  // A port of 0 is not written, so it reads back as the default.
  HostSettings settings(appData_);
  settings.Load();
  settings.Record().PreviousConfig->ServerPort = 0;
  settings.Save();
  // The opening quote in the search text matters: without it "DefaultFileServerPort" and
  // "FileServerPort", which are still in the file, would match.
  EXPECT_EQ(SettingsText().find("\"ServerPort\""), std::string::npos);
  HostSettings reread(appData_);
  reread.Load();
  EXPECT_EQ(reread.Record().PreviousConfig->ServerPort, 8666);
}

// A file that does not read is kept under a new name; the defaults take its place. A save that
// stopped between its two moves leaves the previous file, which is read.
TEST_F(HostSettingsTest, AnUnreadableFileIsSetAsideAndAnInterruptedSaveKeepsThePreviousOne) {
  const std::string path = appData_ + "DeskServer.json";
  {
    HostSettings settings(appData_);
    settings.Load();
    // The language serves as a marker. The defaults hold none, so finding "ja-JP" later proves
    // that this file was read and not replaced by new defaults.
    ASSERT_TRUE(settings.SaveCultureOverride(std::string("ja-JP")));
  }
  // Rebuilds by hand the state of a save that stopped halfway: the old file moved to ".backup",
  // nothing under the real name, and a ".tmp" beside it. The ".tmp" is cut off in mid-word, so a
  // Load that took it could not get the language.
  fs::rename(path, path + ".backup");
  ASSERT_TRUE(Utils::SaveStringToFile("{\n  \"PreviousCon", path + ".tmp", false));
  {
    HostSettings settings(appData_);
    EXPECT_TRUE(settings.Load());
    EXPECT_EQ(settings.Record().LocalizationCultureOverride, "ja-JP");
    // The next save puts the file back in place.
    ASSERT_TRUE(settings.Save());
    EXPECT_NE(SettingsText().find("\"LocalizationCultureOverride\": \"ja-JP\""), std::string::npos);
    // A completed save leaves neither helper file behind, so a later Load cannot pick up old
    // contents from them.
    EXPECT_FALSE(fs::exists(path + ".backup") || fs::exists(path + ".tmp"));
  }

  ASSERT_TRUE(Utils::SaveStringToFile("{ not json", path, false));
  HostSettings settings(appData_);
  // Load succeeds here as well: the damaged file is moved away and the defaults are written in its
  // place.
  EXPECT_TRUE(settings.Load());
  EXPECT_NE(SettingsText().find("\"ServerName\": \"TAVRIN\""), std::string::npos);
  std::vector<std::string> aside;
  // The name is searched by its prefix because the part after it is not fixed. Comparing the whole
  // list checks two things at once: exactly one file was set aside, and its contents are
  // unchanged.
  for (const auto& entry : fs::directory_iterator(appData_))
    if (entry.path().filename().string().starts_with("DeskServer.json.unreadable-"))
      aside.push_back(ReadFile(entry.path()));
  EXPECT_EQ(aside, std::vector<std::string>{"{ not json"});
}

// Fills both sections with values that differ from the defaults, saves them through the two save
// methods, and reads them back with a new object. The ports 9100, 9101 and 9102 are distinct so
// that a mix-up between members would show.
TEST_F(HostSettingsTest, SavedFieldsAndCertificatesReadBackOnlyOnThisMachine) {
  HostSettings settings(appData_);
  settings.Load();
  TavrinServer::InitParams params;
  params.ServerName = "Studio";
  params.ServerPort = 9100;
  params.ServerLocation = "/srv/tavrin";
  params.DefaultFileServerPort = 9101;
  params.DefaultFileServerLocation = "/srv/fs";
  CertificateReference reference;
  reference.CertificateSource = CertificateReference::Source::File;
  reference.CertificateFileLocation = "/keys/server.pfx";
  reference.CertificateFilePassword = "pfx-secret";
  // The server's parameters carry the certificate already encrypted, while the file server's save
  // below takes the plain reference and encrypts it itself. Both must end up encrypted in the
  // file.
  params.Certificate = Utils::EncryptForThisMachine(reference);
  settings.SaveValidServerConfig(params);
  ASSERT_TRUE(settings.SaveValidFileServerConfig(9102, "/srv/standalone", reference, std::string(64, 'A')));
  const std::string text = SettingsText();
  // The password must not appear anywhere in the text, whichever section it came from.
  EXPECT_EQ(text.find("pfx-secret"), std::string::npos) << text;
  // Every member in its place; the pinned thumbprint is the one member the host adds.
  // Base64 of the encrypted reference ("+" written escaped, as every JSON text of the system).
  const std::regex encrypted(R"("(Server|FileServer)Certificate": "(?:[A-Za-z0-9/]|\\u002B){24,}={0,2}")");
  // Puts a fixed marker in place of the encrypted texts so that the rest can be compared exactly;
  // $1 keeps "Server" or "FileServer". A certificate written in another form would not match the
  // pattern, stay as it is and fail the comparison. The thumbprint member is untouched, as its
  // name goes on after "Certificate".
  EXPECT_EQ(std::regex_replace(text, encrypted, "\"$1Certificate\": \"<encrypted>\""),
            "{\n"
            "  \"PreviousConfig\": {\n"
            "    \"ServerName\": \"Studio\",\n"
            "    \"ServerPort\": 9100,\n"
            "    \"ServerLocation\": \"/srv/tavrin\",\n"
            "    \"ServerCertificate\": \"<encrypted>\",\n"
            "    \"DefaultFileServerPort\": 9101,\n"
            "    \"DefaultFileServerLocation\": \"/srv/fs\"\n"
            "  },\n"
            "  \"PreviousFSConfig\": {\n"
            "    \"FileServerPort\": 9102,\n"
            "    \"FileServerLocation\": \"/srv/standalone\",\n"
            "    \"FileServerCertificate\": \"<encrypted>\",\n"
            "    \"ServerCertificateSha256Thumbprint\": \"" +
                std::string(64, 'A') +
                "\"\n"
                "  }\n"
                "}");

  HostSettings reread(appData_);
  ASSERT_TRUE(reread.Load());
  // Refers into the record of reread, which has to outlive it.
  const auto& server = *reread.Record().PreviousConfig;
  EXPECT_EQ(server.ServerName, "Studio");
  EXPECT_EQ(server.ServerPort, 9100);
  EXPECT_EQ(server.DefaultFileServerLocation, "/srv/fs");
  // Decrypting gives back a reference equal to the one saved, for the certificate encrypted by the
  // caller and for the one encrypted during the save.
  EXPECT_EQ(Utils::DecryptForThisMachine(server.ServerCertificate), reference);
  EXPECT_EQ(Utils::DecryptForThisMachine(reread.Record().PreviousFSConfig->FileServerCertificate), reference);

  // Written on a machine of another name, the certificates read as not set.
  const auto foreign = Crypto::EncryptObject(reference, Crypto::GenerateTavrinKey("another-machine"), true);
  // A key made from another name gives an empty result and no exception, so a settings file copied
  // from elsewhere still loads without its certificates.
  EXPECT_FALSE(Utils::DecryptForThisMachine(foreign));
}

// Read returns nullptr when there is no file, where Load would create one.
TEST_F(HostSettingsTest, TheLanguageIsReadWithoutWritingAnything) {
  // Must come before the Load below, which writes the file and would hide a Read that did so
  // itself.
  EXPECT_EQ(HostSettings::Read(appData_), nullptr);
  EXPECT_FALSE(fs::exists(appData_ + "DeskServer.json"));
  HostSettings settings(appData_);
  settings.Load();
  ASSERT_TRUE(settings.SaveCultureOverride(std::string("fr-FR")));
  // Once the file exists, Read returns a record with the language saved in it, without a
  // HostSettings object being needed.
  auto read = HostSettings::Read(appData_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->LocalizationCultureOverride, "fr-FR");
}

}  // namespace
}  // namespace tavrin::testing
