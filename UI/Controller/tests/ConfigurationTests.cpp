// The client settings file "TavrinDC.json": its exact form, the operations that change it, the
// safe owner-only save, and an unreadable file kept aside instead of replaced.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "Common/crypto/LogInToken.h"
#include "UI/Controller/tests/ControllerTestSupport.h"

namespace tavrin::controllertest {
namespace {

class ConfigurationTest : public ControllerTest {
 protected:
  std::unique_ptr<Configuration> Fresh() {
    auto settings = std::make_unique<Configuration>();
    settings->SetFilePath((appData_ / "TavrinDC.json").string());
    return settings;
  }
  int SaveCount() const {
    struct stat info {};
    if (::stat((appData_ / "TavrinDC.json").c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_ino);  // a safe save replaces the file: a new inode each time
  }
};

TEST_F(ConfigurationTest, ANewConfigurationIsWrittenInItsExactForm) {
  auto settings = Fresh();
  ASSERT_TRUE(settings->Save());
  const std::string text = SettingsText();
  const std::string expectedStart =
      "{\n  \"AutoConnect\": true,\n  \"FontSize\": 12,\n  \"PreviousConnections\": [],\n  \"Workspaces\": [],\n"
      "  \"DiffTools\": {\n    \"DiffTools\": []\n  },\n  \"Id\": \"" +
      settings->Id() + "\",\n  \"NextVersionCheck\": \"";
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart) << text;
  EXPECT_EQ(text.find("LocalizationCultureOverride"), std::string::npos);
  EXPECT_EQ(text.find("LatestVersionAvailable"), std::string::npos);
  // The identifier: 32 lower-case hex digits in groups 8-4-4-4-12.
  EXPECT_TRUE(
      std::regex_match(settings->Id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // Local time with its offset (the writer escapes "+" as .NET's does).
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"("NextVersionCheck": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,7})?(\\u002B|-)\d\d:\d\d")")))
      << text;

  // Owner-only file in an owner-only folder, replaced safely (no temporary or backup left).
  struct stat info {};
  ASSERT_EQ(::stat((appData_ / "TavrinDC.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(appData_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_FALSE(fs::exists(appData_ / "TavrinDC.json.tmp"));
  EXPECT_FALSE(fs::exists(appData_ / "TavrinDC.json.backup"));
}

TEST_F(ConfigurationTest, OperationsSaveOnlyWhatChanged) {
  auto settings = Fresh();
  settings->SetAutoConnect(true);  // unchanged: nothing written
  EXPECT_FALSE(fs::exists(appData_ / "TavrinDC.json"));
  settings->SetAutoConnect(false);
  EXPECT_NE(SettingsText().find("\"AutoConnect\": false"), std::string::npos);
  auto loaded = Configuration::Load((appData_ / "TavrinDC.json").string(), nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->AutoConnect());
  EXPECT_EQ(loaded->Id(), settings->Id());

  // The culture override: trimmed, compared ignoring case, blank clears it.
  settings->SetLocalizationCultureOverride(std::string("fr-FR"));
  int before = SaveCount();
  settings->SetLocalizationCultureOverride(std::string("  fr-fr "));
  EXPECT_EQ(SaveCount(), before);
  EXPECT_EQ(settings->LocalizationCultureOverride(), "fr-FR");
  settings->SetLocalizationCultureOverride(std::string(" ja-JP "));
  EXPECT_EQ(settings->LocalizationCultureOverride(), "ja-JP");
  EXPECT_NE(SettingsText().find("\"LocalizationCultureOverride\": \"ja-JP\""), std::string::npos);
  settings->SetLocalizationCultureOverride(std::string(""));
  EXPECT_EQ(settings->LocalizationCultureOverride(), std::nullopt);
  EXPECT_EQ(SettingsText().find("LocalizationCultureOverride"), std::string::npos);

  // Workspaces: the same four values once; another server GUID is another entry.
  settings->AddWorkspace("alice", "TEST", "guid-1", "first");
  before = SaveCount();
  settings->AddWorkspace("alice", "TEST", "guid-1", "first");
  EXPECT_EQ(SaveCount(), before);
  settings->AddWorkspace("alice", "TEST", "guid-2", "first");
  EXPECT_EQ(settings->Workspaces().size(), 2u);
  EXPECT_TRUE(settings->DoesWorkspaceExist(std::string("alice"), std::string("TEST"), std::string("guid-2"),
                                           std::string("first")));
  EXPECT_FALSE(settings->DoesWorkspaceExist(std::string("Alice"), std::string("TEST"), std::string("guid-2"),
                                            std::string("first")));
  EXPECT_TRUE(settings->RemoveWorkspace(std::string("alice"), std::string("TEST"), std::string("guid-1"),
                                        std::string("first")));
  EXPECT_EQ(settings->Workspaces().size(), 1u);

  // A font size of 0 is not written, so it reads back as 12.
  settings->SetFontSize(0);
  EXPECT_EQ(SettingsText().find("FontSize"), std::string::npos);
  loaded = Configuration::Load((appData_ / "TavrinDC.json").string(), nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->FontSize(), 12.0);
}

TEST_F(ConfigurationTest, ConnectionsAreRememberedMostRecentFirstWithTheirCertificate) {
  auto settings = Fresh();
  EXPECT_EQ(settings->GetLastConnectionParams(), std::nullopt);
  CertificateReference reference;
  reference.CertificateSource = CertificateReference::Source::File;
  reference.CertificateFileLocation = "/home/alice/alice.pfx";
  reference.CertificateFilePassword = "pfx-secret";
  settings->SaveSuccessfulConnection("a:8666", "alice", false, nullptr, std::string("AA"));
  settings->SaveSuccessfulConnection("b:8666", "alice", false, nullptr, std::nullopt);
  EXPECT_EQ(settings->GetLastConnectionParams()->Server, "b:8666");
  settings->SaveSuccessfulConnection("a:8666", "alice", true, &reference, std::nullopt);
  settings->SaveSuccessfulConnection("A:8666", "alice", false, nullptr, std::nullopt);  // other case: another entry

  const auto list = settings->PreviousConnections();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Server, "A:8666");
  EXPECT_EQ(list[1]->Server, "a:8666");
  EXPECT_TRUE(list[1]->ServerMustProvideTrustedCertificate);
  EXPECT_EQ(list[1]->ServerCertificateSha256Thumbprint, std::nullopt);  // replaced by the newer none
  EXPECT_EQ(list[2]->Server, "b:8666");
  // The certificate reference (and its password) is stored encrypted for this machine only.
  EXPECT_EQ(Utils::DecryptForThisMachine(list[1]->ClientCertificate), reference);
  EXPECT_EQ(SettingsText().find("pfx-secret"), std::string::npos);
  EXPECT_EQ(SettingsText().find("alice.pfx"), std::string::npos);
}

TEST_F(ConfigurationTest, ReadingFollowsTheRecordTables) {
  const std::string path = (appData_ / "TavrinDC.json").string();
  // Unknown members and known ones in another letter case are skipped; Version writes its numbers
  // even at 0; a tool without capabilities leaves the flags out.
  workspacetest::WriteFile(path, R"({"autoconnect": false, "Unknown": 1, "FontSize": 14.5,
      "LatestVersionAvailable": {"ReleaseName": null, "Major": 0, "Minor": 0, "Patch": 0},
      "DiffTools": {"DiffTools": [{"Name": "Mine", "SupportsAutoMerge": false}, null]}})");
  auto loaded = Configuration::Load(path, nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->AutoConnect());
  EXPECT_EQ(loaded->FontSize(), 14.5);
  ASSERT_TRUE(loaded->LatestVersionAvailable());
  EXPECT_EQ(loaded->LatestVersionAvailable()->Major, 0);
  ASSERT_TRUE(loaded->Save());
  const std::string text = SettingsText();
  EXPECT_EQ(text.find("autoconnect"), std::string::npos);
  EXPECT_EQ(text.find("Unknown"), std::string::npos);
  EXPECT_NE(text.find("\"LatestVersionAvailable\": {\n    \"Major\": 0,\n    \"Minor\": 0,\n    \"Patch\": 0\n  }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"DiffTools\": [\n      {\n        \"Name\": \"Mine\",\n        \"Extensions\": []\n      },\n"
                      "      null\n    ]"),
            std::string::npos)
      << text;
}

TEST_F(ConfigurationTest, AnUnreadableFileIsKeptAsideAndANewOneCreated) {
  const std::string path = (appData_ / "TavrinDC.json").string();
  struct Case {
    const char* text;
  } cases[] = {{"{not json"}, {R"({"AutoConnect": null})"}, {R"({"FontSize": "12"})"}, {"{\"Id\": \"x\",}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(appData_);
    fs::create_directories(appData_);
    workspacetest::WriteFile(path, c.text);
    LogMark mark;
    TavrinDC& controller = StartController();
    EXPECT_TRUE(mark.Has("INFO|Created configuration file"));
    // The damaged text is still there, under a new name, and the new file is a fresh one.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(appData_))
      if (entry.path().filename().string().rfind("TavrinDC.json.unreadable-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(transporttest::ReadFile(aside[0]), c.text);
    EXPECT_NE(SettingsText().find(controller.Settings().Id()), std::string::npos);
    controller_->Shutdown();
    controller_.reset();
  }
  // The next start reads what the last one wrote.
  LogMark mark;
  StartController();
  EXPECT_TRUE(mark.Has("INFO|Loaded configuration file"));
}

TEST_F(ConfigurationTest, SavesFromTwoThreadsNeverLeaveATornFile) {
  auto settings = Fresh();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop; ++i)
      settings->SaveSuccessfulConnection("host:" + std::to_string(i % 7), "u", false, nullptr, std::nullopt);
  });
  // A reader finds the old text or the new one, never a part of either.
  for (int i = 0; i < 20; ++i) {
    settings->SetAutoConnect(i % 2 == 0);
    if (auto text = Utils::LoadSafelySavedText((appData_ / "TavrinDC.json").string())) {
      EXPECT_TRUE(Utils::DeserializeFromJsonString<Configuration>(*text)) << *text;
    }
  }
  stop = true;
  other.join();
  for (const auto& entry : fs::directory_iterator(appData_))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos);
}

TEST_F(ConfigurationTest, ATemporaryControllerWritesNoSettings) {
  LogMark mark;
  StartController(true);
  EXPECT_TRUE(mark.Has("INFO|Created configuration file"));
  EXPECT_FALSE(fs::exists(appData_ / "TavrinDC.json"));
}

}  // namespace
}  // namespace tavrin::controllertest
