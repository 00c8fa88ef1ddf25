// The OpenID Connect settings view against a hosted server: read each time it is shown (its tab
// selected again discards unsaved edits), stored trimmed, the clock skew checked before anything
// is sent, and the status line with its language.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "UI/Controls/Administration/OpenIdConnectConfiguration.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/Administration/Administration.h"
#include "UI/tests/AdministrationWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

class OpenIdConnectConfigurationTest : public AdministrationWindowTestBase {
 protected:
  // The administration window at its OpenID Connect tab, and the view in it.
  OpenIdConnectConfiguration* OpenView() {
    adminWindow_ = Administration::Open(Owner(), Administration::OpenIdConnect, false);
    EXPECT_TRUE(WaitFor([&] { return adminWindow_->isVisible(); }));
    return adminWindow_->findChild<OpenIdConnectConfiguration*>("oidcConfiguration");
  }
  static QLineEdit* Box(QWidget* view, const char* name) { return view->findChild<QLineEdit*>(name); }
  std::optional<OIDCConfiguration> ServerConfiguration() {
    return server_.Admin()->GetOpenIdConnectConfiguration().Configuration;
  }
  QPointer<Administration> adminWindow_;
};

TEST_F(OpenIdConnectConfigurationTest, TheFormIsReadWhenShownAndStoredTrimmed) {
  OIDCConfiguration stored;
  stored.Authority = "https://id.example";
  stored.ClientId = "desk";
  stored.Scopes = "openid profile";
  stored.RequirePkce = false;
  stored.ClockSkewSeconds = 30;
  ASSERT_EQ(server_.Admin()->UpdateOpenIdConnectConfiguration(stored).Code, ResultCode::Ok);

  OpenIdConnectConfiguration* view = OpenView();
  ASSERT_TRUE(view);
  ASSERT_TRUE(WaitFor([&] { return Box(view, "tbAuthority")->text() == "https://id.example"; }, 30000));
  EXPECT_EQ(Box(view, "tbClientId")->text(), "desk");
  EXPECT_EQ(view->findChild<QPlainTextEdit*>("tbScopes")->toPlainText(), "openid profile");
  EXPECT_FALSE(view->findChild<QCheckBox*>("chkRequirePkce")->isChecked());
  EXPECT_EQ(Box(view, "tbUserNameClaim")->text(), "preferred_username");
  EXPECT_EQ(Box(view, "tbClockSkewSeconds")->text(), "30");
  EXPECT_EQ(view->StatusText(), "");

  // Blanks around the texts are not stored; the unchanged check box stays off.
  Box(view, "tbAuthority")->setText("  https://other.example \t");
  Box(view, "tbClientId")->setText(" desk2 ");
  Box(view, "tbClockSkewSeconds")->setText(" +45 ");
  view->findChild<QPushButton*>("btnUpdateConfiguration")->click();
  ASSERT_TRUE(WaitFor([&] { return view->StatusText() == "Configuration saved."; }, 30000));
  auto saved = ServerConfiguration();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Authority, "https://other.example");
  EXPECT_EQ(saved->ClientId, "desk2");
  EXPECT_EQ(saved->Scopes, "openid profile");
  EXPECT_FALSE(saved->RequirePkce);
  EXPECT_EQ(saved->ClockSkewSeconds, 45);
  EXPECT_EQ(Box(view, "tbAuthority")->text(), "  https://other.example \t");  // the form is not read again

  // The status follows the language.
  ApplyCulture("ja-JP");
  EXPECT_EQ(view->StatusText().toStdString(), UIText::GetByKey("OpenIdConnectConfiguration_Status_ConfigurationSaved"));
  ApplyCulture("en-US");
  EXPECT_EQ(view->StatusText(), "Configuration saved.");

  // Leaving the tab and coming back reads the server again: the unsaved edit is gone.
  Box(view, "tbClientId")->setText("unsaved");
  adminWindow_->Tabs()->setCurrentIndex(Administration::Repositories);
  adminWindow_->Tabs()->setCurrentIndex(Administration::OpenIdConnect);
  ASSERT_TRUE(WaitFor([&] { return Box(view, "tbClientId")->text() == "desk2"; }, 30000));
  EXPECT_EQ(Box(view, "tbAuthority")->text(), "https://other.example");
  EXPECT_EQ(view->StatusText(), "");
}

TEST_F(OpenIdConnectConfigurationTest, TheClockSkewIsAWholeNumberOfSecondsNotBelowZero) {
  const QString notWhole = "Clock skew must be an integer number of seconds.";
  const QString negative = "Clock skew must be greater than or equal to zero.";
  struct Case {
    const char* typed;
    int value;
    QString error;
  };
  const Case cases[] = {
      {" 30 ", 30, ""},
      {"+30", 30, ""},
      {"-0", 0, ""},
      {"0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-5", -5, negative},
      {"", 0, notWhole},
      {"   ", 0, notWhole},
      {"1.5", 0, notWhole},
      {"abc", 0, notWhole},
      {"1 000", 0, notWhole},
      {"99999999999", 0, notWhole},
  };
  OpenIdConnectConfiguration view;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Box(&view, "tbClockSkewSeconds")->setText(c.typed);
    const auto [configuration, error] = view.GetConfigurationFromUI();
    EXPECT_EQ(configuration.ClockSkewSeconds, c.value);
    EXPECT_EQ(error, c.error);
  }

  // A problem goes to the status line and nothing is stored; it stays in the language it was made in.
  OpenIdConnectConfiguration* shown = OpenView();
  ASSERT_TRUE(WaitFor([&] { return Box(shown, "tbClockSkewSeconds")->text() == "120"; }, 30000));
  Box(shown, "tbClientId")->setText("not-sent");
  Box(shown, "tbClockSkewSeconds")->setText("-5");
  shown->findChild<QPushButton*>("btnUpdateConfiguration")->click();
  EXPECT_EQ(shown->StatusText(), negative);
  Drain();
  const auto stored = ServerConfiguration();
  EXPECT_TRUE(!stored || stored->ClientId != "not-sent");
  ApplyCulture("fr-FR");
  EXPECT_EQ(shown->StatusText(), negative);
  ApplyCulture("en-US");
}

TEST_F(OpenIdConnectConfigurationTest, WithoutAConnectionTheFormShowsTheDefaultsAndEachFailure) {
  Disconnect();
  OpenIdConnectConfiguration* view = OpenView();
  ASSERT_TRUE(WaitFor([&] { return view->StatusText() == "Failed to load configuration."; }, 30000));
  EXPECT_EQ(Box(view, "tbAuthority")->text(), "");
  EXPECT_EQ(Box(view, "tbUserNameClaim")->text(), "preferred_username");
  EXPECT_EQ(Box(view, "tbClockSkewSeconds")->text(), "120");
  EXPECT_TRUE(view->findChild<QCheckBox*>("chkRequirePkce")->isChecked());
  view->findChild<QPushButton*>("btnUpdateConfiguration")->click();
  ASSERT_TRUE(WaitFor([&] { return view->StatusText() == "Failed to save configuration: UserNotLoggedIn"; }, 30000));
}

}  // namespace
}  // namespace tavrin::uitest
