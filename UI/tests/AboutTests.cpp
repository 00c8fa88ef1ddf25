// The About window and the legal documents: texts and version line in the language in force, the
// web links (left button only), each legal button opening its document through the desktop's
// opener, and "Legal documents unavailable" when nothing is installed.
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "Common/base/Version.h"
#include "UI/LegalDocuments.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/About.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

class AboutTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    program_ = MakeTempDir("ui-program");
    LegalDocuments::SetProgramFolderOverride(program_.string());
    owner_ = std::make_unique<QWidget>();
    owner_->show();
  }
  void TearDown() override {
    owner_.reset();
    LegalDocuments::SetProgramFolderOverride({});
    std::error_code ec;
    fs::remove_all(program_, ec);
    UITest::TearDown();
  }
  static void Press(QWidget* label, Qt::MouseButton button) { QTest::mouseClick(label, button); }
  fs::path program_;
  std::unique_ptr<QWidget> owner_;
  StandInOpener opener_;
};

TEST_F(AboutTest, TextsAndVersionFollowTheLanguage) {
  QPointer<About> about(About::Open(owner_.get()));
  ASSERT_TRUE(WaitFor([&] { return about->isVisible(); }));
  auto* version = about->findChild<QLabel*>("tbVersion");
  EXPECT_EQ(about->windowTitle(), "About");
  EXPECT_EQ(version->text().toStdString(), "Version: " + Version::Current().ToString());
  EXPECT_EQ(about->size(), QSize(460, 410));
  ApplyCulture("es-ES");
  EXPECT_EQ(version->text().toStdString(),
            UIText::GetByKey("About_Text_Version_Format", Version::Current().ToString()));
  EXPECT_EQ(version->text().left(8), QString::fromUtf8("Versión:"));
  EXPECT_EQ(about->findChild<QPushButton*>("btnClose")->text().toStdString(), UIText::GetByKey("About_Content_Close"));
  // Closed, the window is gone and a later change touches nothing.
  about->findChild<QPushButton*>("btnClose")->click();
  ASSERT_TRUE(WaitFor([&] { return about.isNull(); }));
  ApplyCulture("en-US");
}

// What the opener records of one address.
std::string OpenedLine(std::string_view address) {
  std::string line(address);
  line.push_back('\n');
  return line;
}

TEST_F(AboutTest, WebLinksOpenOnlyWithTheLeftButton) {
  QPointer<About> about(About::Open(owner_.get()));
  ASSERT_TRUE(WaitFor([&] { return about->isVisible(); }));
  Press(about->findChild<QLabel*>("lblWebsite"), Qt::RightButton);
  Press(about->findChild<QLabel*>("lblDocumentation"), Qt::MiddleButton);
  EXPECT_FALSE(opener_.Any());
  // The left click's opening is the only one: the other buttons started nothing before it.
  Press(about->findChild<QLabel*>("lblWebsite"), Qt::LeftButton);
  EXPECT_EQ(opener_.Opened(), OpenedLine(About::kWebsiteAddress));
  opener_.Clear();
  Press(about->findChild<QLabel*>("lblDocumentation"), Qt::LeftButton);
  EXPECT_EQ(opener_.Opened(), OpenedLine(About::kDocumentationAddress));
}

TEST_F(AboutTest, LegalButtonsOpenTheirDocumentOrSayItIsUnavailable) {
  const struct {
    const char* button;
    const char* file;  // nullptr: the folder
  } cases[] = {{"btnEula", "EULA.txt"},
               {"btnPrivacy", "PRIVACY.txt"},
               {"btnThirdPartyNotices", "THIRD_PARTY_NOTICES.txt"},
               {"btnOpenLegalFolder", nullptr}};
  QPointer<About> about(About::Open(owner_.get()));
  ASSERT_TRUE(WaitFor([&] { return about->isVisible(); }));
  const bool systemInstalled = [] {
    std::error_code ec;
    for (const std::string& folder : LegalDocuments::GetLegalDirectories())
      if (fs::exists(folder, ec)) return true;
    return false;
  }();
  if (!systemInstalled) {
    // Nothing installed: each button says so and the About window stays.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.button);
      about->findChild<QPushButton*>(c.button)->click();
      ErrorMessage* error = nullptr;
      ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
      EXPECT_EQ(error->windowTitle(), "Legal documents unavailable");
      EXPECT_EQ(error->findChild<QLabel*>("tbMessage")->text(),
                "The legal documents could not be found in the application installation.");
      error->close();
      ASSERT_TRUE(WaitFor([&] { return !FindTopLevel<ErrorMessage>(); }));
      EXPECT_TRUE(about->isVisible());
    }
    EXPECT_FALSE(opener_.Any());
  }
  // In the "Legal" folder beside the program; a document directly beside the program comes first.
  const fs::path legal = program_ / "Legal";
  fs::create_directories(legal);
  for (const auto& c : cases)
    if (c.file) std::ofstream(legal / c.file) << c.file;
  std::ofstream(program_ / "EULA.txt") << "beside";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    opener_.Clear();
    about->findChild<QPushButton*>(c.button)->click();
    const fs::path expected = !c.file ? legal : std::string(c.file) == "EULA.txt" ? program_ / c.file : legal / c.file;
    EXPECT_EQ(opener_.Opened(), expected.string() + "\n");
  }
  EXPECT_FALSE(FindTopLevel<ErrorMessage>());
  const auto candidates = LegalDocuments::GetFilePaths("EULA.txt");
  ASSERT_GE(candidates.size(), 5u);
  EXPECT_EQ(candidates[0], (program_ / "EULA.txt").string());
  EXPECT_EQ(candidates[1], (legal / "EULA.txt").string());
  EXPECT_EQ(candidates.back(), "/usr/share/tavrinscm/Legal/EULA.txt");
}

}  // namespace
}  // namespace tavrin::uitest
