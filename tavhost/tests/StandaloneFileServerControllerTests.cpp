// The standalone file-server tab without its window, connected to a server hosted by the hosted-
// server tab in this process: pinned to the hosted server's certificate for a local endpoint, trust
// on first use otherwise, the fields saved only once connected, failures that remove the file
// server, and the endpoint bindings applied and read back.
#include <atomic>

#include "tavhost/EndpointBindings.h"
#include "tavhost/HostedServerController.h"
#include "tavhost/StandaloneFileServerController.h"
#include "tavhost/tests/HostTestSupport.h"

namespace tavrin::testing {
namespace {

using Controller = StandaloneFileServerController;
using Text = Controller::StatusText;

constexpr const char* kFileServer = "FS-STANDALONE";
constexpr const char* kFileServerPassword = "fs-password1";

std::string English(Text text) {
  switch (text) {
    case Text::Disconnected:
      return "Disconnected";
    case Text::ConnectingToServer:
      return "Connecting to server";
    case Text::Connected:
      return "Connected";
    case Text::FailedToInitialize:
      return "Failed to initialize";
    case Text::FailedToConnectToServer:
      return "Failed to connect to server";
  }
  return {};
}

class StandaloneFileServerTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    settingsHolder_ = std::make_unique<HostSettings>(appData_);
    settings_ = settingsHolder_.get();
    ASSERT_TRUE(settings_->Load());
    server_ = std::make_unique<HostedServerController>(ui_, *settings_, appData_, nullptr);
    serverPort_ = FreePort();
    ASSERT_EQ(server_->Toggle({"Studio", std::to_string(serverPort_), appData_ + "Servers", std::to_string(FreePort()),
                               appData_ + "FileServers", std::nullopt}),
              std::nullopt);
    // Running, and its fields saved.
    ASSERT_TRUE(ui_.PumpUntil([&] { return settings_->Record().PreviousConfig->ServerPort == serverPort_; }));
    auto engine = server_->Engines().Current();
    thumbprint_ = engine->ServerCertificate().Sha256Thumbprint();
    ASSERT_NO_FATAL_FAILURE(CreateFileServerAccount(*engine, serverPort_, kFileServer, kFileServerPassword));
    settingsBefore_ = SettingsText();
  }
  void TearDown() override {
    controller_.reset();
    server_.reset();
    HostFixture::TearDown();
  }
  // The tab; hostedFacts false: as if no server were hosted here (every endpoint is a remote one).
  void MakeController(bool hostedFacts = true) {
    Controller::HostedServerFacts facts;
    if (hostedFacts) facts = [this] { return server_->RunningServer(); };
    controller_ = std::make_unique<Controller>(
        ui_, *settings_,
        Controller::Texts{English, [this] { return "up-to-date #" + std::to_string(++upToDateLookups_); }},
        [this](const Controller::View& view) { views_.push_back(view); },
        [this](std::shared_ptr<TrustQuestion> question) {
          asked_.push_back(question->Thumbprint());
          if (answer_)
            question->Answer(*answer_);
          else
            open_ = question;
        },
        facts);
  }
  std::string Endpoint(const std::string& host) const { return host + ":" + std::to_string(serverPort_); }
  Controller::Fields Fields(const std::string& host, const std::string& password = kFileServerPassword) {
    return {Endpoint(host),           kFileServer, password,    std::to_string(FreePort()),
            appData_ + "FileServers", false,       std::nullopt};
  }
  bool Shows(const std::string& status) {
    return ui_.PumpUntil([&] { return !views_.empty() && views_.back().StatusText == status; });
  }

  std::unique_ptr<HostSettings> settingsHolder_;
  HostSettings* settings_ = nullptr;
  std::unique_ptr<HostedServerController> server_;
  int serverPort_ = 0;
  std::string thumbprint_;
  std::string settingsBefore_;
  std::unique_ptr<Controller> controller_;
  std::vector<Controller::View> views_;
  std::vector<std::string> asked_;
  std::optional<bool> answer_;
  std::shared_ptr<TrustQuestion> open_;
  std::atomic<int> upToDateLookups_{0};  // the sync text in the language of the moment, numbered
};

// A local endpoint at the hosted server's port: pinned to its certificate, nothing is asked.
TEST_F(StandaloneFileServerTest, ALocalEndpointConnectsPinnedToTheHostedServerAndSavesOnlyThen) {
  MakeController();
  EXPECT_EQ(controller_->CurrentView().StatusText, "Disconnected");
  EXPECT_EQ(controller_->CurrentView().SyncText, "up-to-date #1");
  auto fields = Fields("localhost");
  ASSERT_EQ(controller_->Toggle(fields), std::nullopt);
  EXPECT_TRUE(views_.back().Running);
  EXPECT_FALSE(views_.back().BindingsEnabled);
  EXPECT_EQ(views_.back().StatusText, "Connecting to server");
  EXPECT_EQ(SettingsText(), settingsBefore_);

  ASSERT_TRUE(Shows("Connected"));
  ASSERT_TRUE(ui_.PumpUntil([&] { return SettingsText() != settingsBefore_; }));
  EXPECT_TRUE(controller_->CurrentView().BindingsEnabled);
  EXPECT_TRUE(asked_.empty());
  // The first pass ends "Up-to-date": the tab shows its own text for it, looked up anew.
  ASSERT_TRUE(ui_.PumpUntil([&] { return views_.back().SyncText == "up-to-date #2"; }));
  for (const auto& view : views_) EXPECT_NE(view.SyncText, TavrinFileServer::kSyncUpToDate);
  const std::string saved = SettingsText();
  EXPECT_NE(saved.find("\"FileServerPort\": " + fields.Port), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ServerCertificateSha256Thumbprint\": \"" + thumbprint_ + "\""), std::string::npos);

  // Stop: "Disconnected", the fields usable again; the file keeps the connection's values.
  const std::string sync = controller_->CurrentView().SyncText;
  controller_->Toggle(fields);
  EXPECT_FALSE(views_.back().Running);
  EXPECT_EQ(views_.back().StatusText, "Disconnected");
  EXPECT_EQ(views_.back().SyncText, sync);
  EXPECT_EQ(SettingsText(), saved);
}

// No hosted server to pin to and no thumbprint saved: the user is asked once; an approved thumbprint
// is saved with the fields, and the next start is pinned to it without asking.
TEST_F(StandaloneFileServerTest, TrustOnFirstUseAsksOnceAndPinsTheApprovedThumbprint) {
  MakeController(false);
  answer_ = false;
  ASSERT_EQ(controller_->Toggle(Fields("127.0.0.1")), std::nullopt);
  ASSERT_TRUE(Shows("Failed to connect to server"));
  EXPECT_FALSE(views_.back().Running);
  EXPECT_EQ(asked_, std::vector<std::string>{thumbprint_});
  EXPECT_EQ(SettingsText(), settingsBefore_);

  answer_ = true;
  ASSERT_EQ(controller_->Toggle(Fields("127.0.0.1")), std::nullopt);
  ASSERT_TRUE(Shows("Connected"));
  ASSERT_TRUE(ui_.PumpUntil(
      [&] { return settings_->Record().PreviousFSConfig->ServerCertificateSha256Thumbprint.has_value(); }));
  EXPECT_EQ(settings_->Record().PreviousFSConfig->ServerCertificateSha256Thumbprint, thumbprint_);
  controller_->Toggle({});

  asked_.clear();
  ASSERT_EQ(controller_->Toggle(Fields("127.0.0.1")), std::nullopt);
  ASSERT_TRUE(Shows("Connected"));
  EXPECT_TRUE(asked_.empty());
}

// Closing the window while the user has not answered yet: the question is withdrawn and the file
// server's worker, which waits for it, ends.
TEST_F(StandaloneFileServerTest, ClosingWithdrawsAnOpenTrustQuestion) {
  MakeController(false);
  ASSERT_EQ(controller_->Toggle(Fields("127.0.0.1")), std::nullopt);
  ASSERT_TRUE(ui_.PumpUntil([&] { return open_ != nullptr; }));
  controller_->Close();
  EXPECT_TRUE(open_->IsWithdrawn());
  EXPECT_EQ(controller_->FileServer(), nullptr);
  EXPECT_EQ(SettingsText(), settingsBefore_);
}

TEST_F(StandaloneFileServerTest, AWrongPasswordOrAPortOutOfRangeLeavesTheFileAsItWas) {
  MakeController();
  ASSERT_EQ(controller_->Toggle(Fields("localhost", "not-the-password")), std::nullopt);
  ASSERT_TRUE(Shows("Failed to connect to server"));
  EXPECT_FALSE(views_.back().Running);
  EXPECT_EQ(controller_->FileServer(), nullptr);

  const std::size_t shown = views_.size();
  for (const char* port : {"", "0", "86a9", "65536"}) {
    auto fields = Fields("localhost");
    fields.Port = port;
    EXPECT_EQ(controller_->Toggle(fields), Controller::FieldError::InvalidPort) << port;
  }
  EXPECT_EQ(views_.size(), shown);
  EXPECT_EQ(SettingsText(), settingsBefore_);
}

// A client certificate chosen for the file server that no longer loads fails the start, as the
// tab shows other start failures: nothing runs on a self-signed certificate instead, the log says
// which file and why, and never the password.
TEST_F(StandaloneFileServerTest, ACertificateBundleThatDoesNotLoadFailsTheStart) {
  ASSERT_TRUE(transporttest::TestLog::Instance().Available());
  transporttest::CertOptions options;
  options.commonName = "Standalone Client";
  options.extendedUsages = {"clientAuth"};
  const auto pkcs12 = transporttest::MakeCertificate(options).ExportPkcs12("Bundle.Pass-1");
  const std::string whole(reinterpret_cast<const char*>(pkcs12.data()), pkcs12.size());
  const std::string damaged = appData_ + "damaged.p12", bundle = appData_ + "client.p12";
  ASSERT_TRUE(Utils::SaveOwnerOnlyFile(whole.substr(0, whole.size() / 2), damaged, false));
  ASSERT_TRUE(Utils::SaveOwnerOnlyFile(whole, bundle, false));
  const std::string wrongPassword = "Not-The-Bundle-Pass-7";
  struct Case {
    std::string path, password;
    const char* reason;
  };
  const Case cases[] = {{damaged, "Bundle.Pass-1", X509Certificate::kNotAPkcs12Bundle},
                        {bundle, wrongPassword, X509Certificate::kWrongPkcs12Password}};
  MakeController();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fields = Fields("localhost");
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::File;
    reference.CertificateFileLocation = c.path;
    reference.CertificateFilePassword = c.password;
    fields.Certificate = reference;
    ASSERT_EQ(controller_->Toggle(fields), std::nullopt);
    EXPECT_EQ(views_.back().StatusText, "Failed to initialize");
    EXPECT_FALSE(views_.back().Running);
    EXPECT_EQ(controller_->FileServer(), nullptr);
    EXPECT_TRUE(transporttest::TestLog::Instance().Has(
        std::string("[FS][") + kFileServer + "]",
        "ERROR|Failed to load certificate from file '" + c.path + "'. " + c.reason))
        << transporttest::TestLog::Instance().Content();
  }
  const std::string log = transporttest::TestLog::Instance().Content();
  EXPECT_EQ(log.find(wrongPassword), std::string::npos);
  EXPECT_EQ(log.find("Bundle.Pass-1"), std::string::npos);
  EXPECT_EQ(SettingsText(), settingsBefore_);

  // The bundle with its own password starts the file server on it.
  auto fields = Fields("localhost");
  CertificateReference reference;
  reference.CertificateSource = CertificateReference::Source::File;
  reference.CertificateFileLocation = bundle;
  reference.CertificateFilePassword = "Bundle.Pass-1";
  fields.Certificate = reference;
  ASSERT_EQ(controller_->Toggle(fields), std::nullopt);
  ASSERT_TRUE(Shows("Connected"));
  controller_->Toggle(fields);
}

// The bindings of the connected file server: one row per other file server of the database; Apply
// stores the rows' texts except blank ones and the placeholder, and the next opening shows them.
TEST_F(StandaloneFileServerTest, EndpointBindingsAreAppliedAndReadBack) {
  MakeController();
  ASSERT_EQ(controller_->Toggle(Fields("localhost")), std::nullopt);
  ASSERT_TRUE(Shows("Connected"));
  auto fileServer = controller_->FileServer();
  ASSERT_TRUE(WaitUntil([&] { return fileServer->ReceivedFileServerDatabase().has_value(); }, 30s));

  auto rows = EndpointBindings::Rows(*fileServer, "none");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "FS-DEFAULT");
  ASSERT_FALSE(rows[0].Endpoints.empty());
  EXPECT_EQ(rows[0].Endpoint, rows[0].Endpoints.front());

  fileServer->UpdateFSBindings(EndpointBindings::Table({{"FS-DEFAULT", "none"}}, "none"));
  EXPECT_TRUE(fileServer->GetCurrentFSBindings().empty());
  fileServer->UpdateFSBindings(EndpointBindings::Table({{"FS-DEFAULT", " 10.0.0.5:8667 "}}, "none"));
  rows = EndpointBindings::Rows(*fileServer, "none");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Endpoint, "10.0.0.5:8667");
}

TEST(EndpointBindingsTable, BlankAndPlaceholderRowsAreNoBindings) {
  const auto table = EndpointBindings::Table({{"FS-A", "a.example:8667"},
                                              {"FS-B", ""},
                                              {"FS-C", "  "},
                                              {"FS-D", "aucun"},
                                              {"FS-A", "later:1"},
                                              {"FS-E", " e.example:9000 "}},
                                             "aucun");
  OrderedMap<std::string, std::string> expected;
  expected.InsertOrAssign("FS-A", "a.example:8667");
  expected.InsertOrAssign("FS-E", "e.example:9000");
  EXPECT_EQ(table, expected);
}

}  // namespace
}  // namespace tavrin::testing
