// The hosted-server tab without its window, against a real engine in this process: a start that
// runs saves the fields, a late progress report does not take the tab back, a port in use ends in
// the error state with the file unchanged, and ports outside 1 to 65535 are refused.
#include "tavhost/HostedServerController.h"
#include "tavhost/tests/HostTestSupport.h"

namespace tavrin::testing {
namespace {

using Status = TavrinServer::Status;
using View = HostedServerController::View;

class HostedServerControllerTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    settingsHolder_ = std::make_unique<HostSettings>(appData_);
    settings_ = settingsHolder_.get();
    ASSERT_TRUE(settings_->Load());
    controller_ = std::make_unique<HostedServerController>(ui_, *settings_, appData_,
                                                           [this](const View& view) { views_.push_back(view); });
  }
  void TearDown() override {
    controller_.reset();
    HostFixture::TearDown();
  }
  HostedServerController::Fields Fields(int port) {
    return {
        "Studio",    std::to_string(port), appData_ + "Servers", std::to_string(FreePort()), appData_ + "FileServers",
        std::nullopt};
  }
  bool Reached(Status status) {
    return ui_.PumpUntil([&] { return !views_.empty() && views_.back().State == status; });
  }

  std::unique_ptr<HostSettings> settingsHolder_;
  HostSettings* settings_ = nullptr;
  std::vector<View> views_;
  std::unique_ptr<HostedServerController> controller_;
};

TEST_F(HostedServerControllerTest, AStartThatRunsSavesTheFieldsAndALateProgressReportIsIgnored) {
  const std::string before = SettingsText();
  const int port = FreePort();
  ASSERT_EQ(controller_->Toggle(Fields(port)), std::nullopt);
  ASSERT_FALSE(views_.empty());
  EXPECT_EQ(views_.back().State, Status::Initializing);
  EXPECT_FALSE(views_.back().ToggleEnabled);
  EXPECT_FALSE(views_.back().FieldsEnabled);
  EXPECT_EQ(SettingsText(), before);

  ASSERT_TRUE(Reached(Status::Running));
  const View running = views_.back();
  EXPECT_EQ(running.ToggleText, View::Toggle::Stop);
  EXPECT_TRUE(running.ToggleEnabled && running.BindingsEnabled && running.AdministrationAndLogsEnabled);
  EXPECT_FALSE(running.FieldsEnabled);
  EXPECT_FALSE(running.ShowMessage);  // "Requires admin" is not shown
  EXPECT_TRUE(controller_->RequiresAdmin());
  // The engine's progress texts were shown with Initializing.
  EXPECT_TRUE(std::any_of(views_.begin(), views_.end(),
                          [](const View& v) { return v.State == Status::Initializing && v.ShowMessage; }));
  const std::string saved = SettingsText();
  EXPECT_NE(saved.find("\"ServerName\": \"Studio\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ServerPort\": " + std::to_string(port)), std::string::npos) << saved;
  ASSERT_TRUE(controller_->RunningServer());
  EXPECT_EQ(controller_->RunningServer()->second, port);

  // A progress report that arrives after Running changes nothing.
  const std::size_t shown = views_.size();
  controller_->OnStatusChanged(Status::Initializing, std::string("Loading repositories"));
  ui_.Pump();
  EXPECT_EQ(views_.size(), shown);
  EXPECT_EQ(controller_->State(), Status::Running);

  // Stop: ShuttingDown at once, then Offline from the engine; the file keeps the fields.
  controller_->Toggle(Fields(port));
  EXPECT_EQ(views_.back().State, Status::ShuttingDown);
  EXPECT_FALSE(views_.back().ToggleEnabled);
  ASSERT_TRUE(Reached(Status::Offline));
  EXPECT_EQ(views_.back().ToggleText, View::Toggle::Start);
  EXPECT_TRUE(views_.back().FieldsEnabled);
  EXPECT_EQ(SettingsText(), saved);
}

TEST_F(HostedServerControllerTest, APortInUseEndsInTheErrorStateWithTheFileUnchanged) {
  const std::string before = SettingsText();
  const int port = FreePort();
  PortHolder holder(port);
  ASSERT_TRUE(holder.Bound());
  ASSERT_EQ(controller_->Toggle(Fields(port)), std::nullopt);
  ASSERT_TRUE(Reached(Status::ErrorInitializing));
  const View failed = views_.back();
  EXPECT_TRUE(failed.ShowMessage);
  EXPECT_FALSE(failed.Message.empty());
  EXPECT_EQ(failed.ToggleText, View::Toggle::Start);
  EXPECT_TRUE(failed.ToggleEnabled && failed.FieldsEnabled);
  EXPECT_FALSE(failed.BindingsEnabled || failed.AdministrationAndLogsEnabled);
  EXPECT_EQ(SettingsText(), before);

  // The failed engine's own shutdown is not shown; a start on a free port runs.
  const std::size_t failedAt = views_.size();
  ASSERT_EQ(controller_->Toggle(Fields(FreePort())), std::nullopt);
  ASSERT_TRUE(Reached(Status::Running));
  for (std::size_t i = failedAt; i < views_.size(); ++i)
    EXPECT_TRUE(views_[i].State == Status::Initializing || views_[i].State == Status::Running);
  EXPECT_NE(SettingsText(), before);
}

TEST_F(HostedServerControllerTest, PortsOutsideOneTo65535AreRefusedBeforeAnythingChanges) {
  const std::string before = SettingsText();
  for (const char* port : {"", "0", "abc", "65536", "-1"}) {
    SCOPED_TRACE(port);
    auto fields = Fields(FreePort());
    fields.Port = port;
    EXPECT_EQ(controller_->Toggle(fields), HostedServerController::FieldError::InvalidPort);
    fields = Fields(FreePort());
    fields.DefaultFileServerPort = port;
    EXPECT_EQ(controller_->Toggle(fields), HostedServerController::FieldError::InvalidDefaultFileServerPort);
  }
  EXPECT_TRUE(views_.empty());
  EXPECT_EQ(controller_->State(), Status::Offline);
  EXPECT_EQ(SettingsText(), before);
}

}  // namespace
}  // namespace tavrin::testing
