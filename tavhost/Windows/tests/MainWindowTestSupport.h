#pragma once
// The server host's window on the offscreen platform for the window tests: made and initialized
// from a fresh application-data folder, shown, its controls found by name and clicked, and its
// hosted server started on free ports.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <string>

#include "UI/Themes.h"
#include "UI/tests/UITestSupport.h"
#include "tavhost/Windows/MainWindow.h"
#include "tavhost/tests/HostTestSupport.h"

namespace tavrin::uitest {

class MainWindowTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    ASSERT_TRUE(transporttest::TestLog::Instance().Available());
    appDataText_ = Utils::GetApplicationDataPath();
    window_ = std::make_unique<DeskServer::MainWindow>();
    window_->Initialize();
    window_->show();
  }
  void TearDown() override {
    if (window_) window_->close();
    window_.reset();
    Themes::SetTheme("Default", false);
    UITest::TearDown();
  }

  template <class W = QWidget>
  W* Find(const char* name) {
    auto* widget = window_->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }
  QString TextOf(const char* name) {
    if (auto* label = window_->findChild<QLabel*>(QString::fromLatin1(name))) return label->text();
    if (auto* edit = window_->findChild<QLineEdit*>(QString::fromLatin1(name))) return edit->text();
    if (auto* button = window_->findChild<QPushButton*>(QString::fromLatin1(name))) return button->text();
    ADD_FAILURE() << name;
    return {};
  }
  void Type(const char* name, const std::string& text) { Find<QLineEdit>(name)->setText(QString::fromStdString(text)); }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
  bool ServerStatusIs(const QString& text) {
    return WaitFor([&] { return TextOf("lblServerStatus") == text; }, 60000);
  }
  std::string SettingsText() const { return testing::ReadFile(appDataText_ + "DeskServer.json"); }

  // Starts the hosted server on free ports and waits for Running.
  void StartHostedServer() {
    serverPort_ = testing::FreePort();
    Type("tbServerPort", std::to_string(serverPort_));
    Type("tbDefaultFileServerPort", std::to_string(testing::FreePort()));
    Click("btnToggleServer");
    ASSERT_TRUE(ServerStatusIs("Status: Running")) << TextOf("lblServerStatus").toStdString();
  }

  std::string appDataText_;
  std::unique_ptr<DeskServer::MainWindow> window_;
  int serverPort_ = 0;
};

}  // namespace tavrin::uitest
