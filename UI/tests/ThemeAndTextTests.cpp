// Themes and font size reaching open windows; texts bound to keys re-rendered on a language
// change; bound item properties and their model; every window renders without a raw key and
// shows its texts whole in every language.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>

#include <regex>

#include "TestSupport/Workspaces.h"
#include "UI/BoundProperties.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/SharedDataContext.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/EnterPassword.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/WindowGallery.h"
#include "UI/tests/UITestSupport.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin::uitest {
namespace {

// Reads the theme file as raw text, so the tests check what is on disk apart from the theme held
// in memory.
std::string ThemeFile(const fs::path& appData) { return transporttest::ReadFile(appData / "Theme.json"); }

TEST_F(UITest, ThemesLoadApplyAndReachOpenWindows) {
  int changes = 0;
  // The callback captures a local counter by reference, so the handle is kept to remove it before
  // the test returns.
  const int handle = Themes::ThemeChanged().Add([&] { ++changes; });
  EnterPassword open;
  open.show();

  // First start: "Default", written to the file.
  Themes::LoadAndApply();
  EXPECT_EQ(Themes::CurrentTheme(), "Default");
  EXPECT_EQ(changes, 1);
  EXPECT_NE(ThemeFile(appData_).find("\"ThemeName\": \"Default\""), std::string::npos);
  // The hint is the Unicode code point a password field draws in place of each typed character.
  EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter), 0x25CF);

  // Dark reaches the open window; persisted.
  Themes::SetTheme(std::string("Dark"), true);
  QCoreApplication::processEvents();
  EXPECT_EQ(open.palette().color(QPalette::Window), Themes::PaletteOf("Dark").color(QPalette::Window));
  EXPECT_EQ(Themes::Brush("ThemeForegroundBrush"), Themes::PaletteOf("Dark").color(QPalette::WindowText));
  EXPECT_NE(ThemeFile(appData_).find("\"Dark\""), std::string::npos);
  // Light without persist: applied, the file keeps "Dark".
  Themes::SetTheme(std::string("Light"), false);
  QCoreApplication::processEvents();
  EXPECT_EQ(open.palette().color(QPalette::Window), Themes::PaletteOf("Light").color(QPalette::Window));
  EXPECT_NE(ThemeFile(appData_).find("\"Dark\""), std::string::npos);
  // One change each for the load, Dark and Light: a theme applied without persisting is announced
  // too.
  EXPECT_EQ(changes, 3);
  // Unknown names change nothing.
  Themes::SetTheme(std::string("dark"), true);
  // No name at all counts as an unknown one: Light stays current although persisting is asked for.
  Themes::SetTheme(std::nullopt, true);
  EXPECT_EQ(Themes::CurrentTheme(), "Light");
  EXPECT_EQ(changes, 3);

  // A file holding an empty object: "Default", not rewritten; text that is not JSON: rewritten.
  workspacetest::WriteFile(appData_ / "Theme.json", "{}");
  Themes::LoadAndApply();
  // Light was current until here, so "Default" comes from the load and is not left over.
  EXPECT_EQ(Themes::CurrentTheme(), "Default");
  EXPECT_EQ(ThemeFile(appData_), "{}");
  workspacetest::WriteFile(appData_ / "Theme.json", "not json");
  Themes::LoadAndApply();
  EXPECT_NE(ThemeFile(appData_).find("\"Default\""), std::string::npos);
  // A name in other letter case is applied as nothing.
  workspacetest::WriteFile(appData_ / "Theme.json", R"({"ThemeName": "dark"})");
  Themes::LoadAndApply();
  EXPECT_EQ(Themes::CurrentTheme(), "Default");
  // The event is reached through a static accessor; without the removal it would go on holding a
  // callback to the dead counter.
  Themes::ThemeChanged().Remove(handle);
}

TEST_F(UITest, TheFontSizeReachesOpenWindowsTheControllerAndTheSettings) {
  TavrinDC controller(nullptr, nullptr);
  controller.Initialize(true);
  // Points the settings at the test's own folder, where the stored font size is read back below.
  controller.Settings().SetFilePath((appData_ / "TavrinDC.json").string());
  // Has to precede the shared context's Initialize, which works with the settings of the current
  // controller instance.
  TavrinDC::SetInstance(&controller);
  EnterPassword open;
  open.show();
  auto& shared = SharedDataContext::Instance();
  shared.Initialize();
  QCoreApplication::processEvents();
  EXPECT_EQ(shared.FontSize(), 12);
  EXPECT_EQ(open.font().pixelSize(), 12);

  // The spy starts after Initialize, so it counts only the signals of the explicit size changes.
  QSignalSpy changed(&shared, &SharedDataContext::PropertyChanged);
  shared.SetFontSize(14);
  QCoreApplication::processEvents();
  // One signal for the step from 12 to 14; its first argument is the name of the changed property.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), "FontSize");
  EXPECT_EQ(open.font().pixelSize(), 14);
  EXPECT_EQ(controller.IconSize(), 14);
  EXPECT_NE(transporttest::ReadFile(appData_ / "TavrinDC.json").find("\"FontSize\": 14"), std::string::npos);
  shared.SetFontSize(14);  // the same size: nothing
  EXPECT_EQ(changed.count(), 1);

  // Stored sizes of 0 or below give 12; the settings keep theirs.
  controller.Settings().SetFontSize(-3);
  // Initializing again takes the size anew from the settings: it was 14 until here, so the 12
  // checked next replaces the -3.
  shared.Initialize();
  EXPECT_EQ(shared.FontSize(), 12);
  EXPECT_EQ(controller.Settings().FontSize(), 12);  // set through the shared size
  // The controller is a local object; the instance pointer is cleared first so that it does not
  // outlive it.
  TavrinDC::SetInstance(nullptr);
  controller.Shutdown();
}

TEST_F(UITest, BoundTextsFollowTheLanguage) {
  auto request = std::make_shared<Request>(25, UserTextId::Workspace_Title_SyncToRevision);
  ProcessingRequest dialog;
  dialog.Init(nullptr, request);
  auto* cancel = dialog.findChild<QPushButton*>("btnCancel");
  EXPECT_EQ(cancel->text(), "Cancel");
  ApplyCulture("ja-JP");
  // Takes the expected text from the same lookup the binding uses; the next check rules out that
  // this lookup merely gave back the English text.
  EXPECT_EQ(cancel->text(), QString::fromStdString(UIText::GetByKey("ProcessingRequest_Content_Cancel")));
  EXPECT_NE(cancel->text(), "Cancel");
  ApplyCulture("fr-FR");
  EXPECT_EQ(cancel->text(), "Annuler");
  // A change made away from the user-interface thread arrives through the dispatcher.
  std::thread([] { LocalizationBindingSource::NotifyCultureChanged(); }).join();
  // Puts the button into another language than English, so the "Cancel" awaited below can only
  // come from the override made on the second thread.
  ApplyCulture("es-ES");
  std::thread([] {
    std::optional<std::string> normalized;
    std::string error;
    LocalizationRuntime::TryApplyCultureOverride(std::string("en-US"), normalized, error);
  }).join();
  // The join ends the thread, not the update: the new text is handed to the user-interface thread,
  // so the check waits for it instead of reading at once.
  ASSERT_TRUE(WaitFor([&] { return cancel->text() == "Cancel"; }));
}

TEST_F(UITest, AnAmpersandOfABoundTextShowsAsItself) {
  // Where Qt takes "&" as a shortcut mark it is doubled; a label without a buddy shows it as it is.
  const QString key = QStringLiteral("ChangeListInfoUC_Tab_Description_And_Details");
  // The key itself is the starting text of each widget. Bind gets only the window and looks the
  // keys up in its children, so they must all exist before the call.
  QWidget window;
  auto* tabs = new QTabWidget(&window);
  tabs->addTab(new QWidget(), key);
  auto* button = new QPushButton(key, &window);
  auto* group = new QGroupBox(key, &window);
  auto* label = new QLabel(key, &window);
  UITextBinder::Bind(&window);
  EXPECT_EQ(tabs->tabText(0), "Description && Details");
  EXPECT_EQ(button->text(), "Description && Details");
  EXPECT_EQ(group->title(), "Description && Details");
  EXPECT_EQ(label->text(), "Description & Details");
}

TEST_F(UITest, BoundPropertiesFeedTheirModel) {
  using Props = RepositoryMapEntryProperties;
  // Compares addresses, not contents: columns refer to their descriptors by pointer, so each call
  // must return the same object.
  EXPECT_EQ(&Props::Repository(), &Props::Repository());  // one descriptor per property
  EXPECT_NE(&Props::Repository(), &Props::Branch());
  EXPECT_EQ(Props::Repository().Name, "Repository");
  EXPECT_FALSE(Props::Repository().IsReadOnly());
  RepositoryMap::Entry entry{"/", "Game", "main"};
  EXPECT_EQ(Props::Branch().Get(entry).toString(), "main");
  Props::Branch().Set(entry, QString("dev"));
  EXPECT_EQ(entry.Branch, "dev");
  // An invalid QVariant clears the optional branch instead of storing an empty string.
  Props::Branch().Set(entry, QVariant());
  EXPECT_EQ(entry.Branch, std::nullopt);
  // A number is refused for a text property with an exception, not converted to "3.5".
  EXPECT_THROW(Props::Branch().Set(entry, QVariant(3.5)), std::invalid_argument);
  // A read-only property has no setter.
  const auto readOnly =
      binding::Member<RepositoryMap::Entry>("Path", BoundValueType::Text, &RepositoryMap::Entry::WorkspacePath, false);
  EXPECT_TRUE(readOnly.IsReadOnly());

  // Each column gives the property to display, the property for the tooltip or null for none, and
  // the key of its header text.
  BoundItemModel<RepositoryMap::Entry> model(
      {{&Props::Repository(), nullptr, "RepositoryLinksUC_Header_Repository"},
       {&Props::Branch(), nullptr, "RepositoryLinksUC_Header_Branch"},
       {&Props::WorkspacePath(), &Props::WorkspacePath(), "RepositoryLinksUC_Header_Path"}});
  model.SetItems({{"/", "Game", "main"}, {"/art", "Art", "main"}});
  QTableView view;
  view.setModel(&model);
  EXPECT_EQ(model.data(model.index(1, 0), Qt::DisplayRole).toString(), "Art");
  EXPECT_EQ(model.data(model.index(1, 2), Qt::ToolTipRole).toString(), "/art");
  // The first column has no tooltip property, so the model answers with an invalid QVariant.
  EXPECT_FALSE(model.data(model.index(1, 0), Qt::ToolTipRole).isValid());
  EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Repository");
  QSignalSpy headers(&model, &QAbstractItemModel::headerDataChanged);
  ApplyCulture("es-ES");
  // Only the arrival of the signal matters, not how often it is sent; a view repaints its header
  // on it.
  EXPECT_GE(headers.count(), 1);
  EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Repositorio");
  QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);
  // Changes the row inside the model and names the property, which the model maps to its column:
  // "Branch" of row 0 is signalled as cell (0, 1).
  model.Change(0, "Branch", [](RepositoryMap::Entry& e) { e.Branch = "dev"; });
  ASSERT_EQ(cells.count(), 1);
  EXPECT_EQ(cells.at(0).at(0).toModelIndex(), model.index(0, 1));
  EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(), "dev");
}

TEST_F(UITest, EveryWindowRendersWithoutARawTextKey) {
  // Matches a whole text shaped like a key, such as "ProcessingRequest_Content_Cancel". It also
  // catches a mistyped key that IsKey would not know.
  const std::regex keyLike(R"([A-Z][A-Za-z0-9]*_[A-Za-z0-9_]+)");
  for (const char* culture : {"en-US", "es-ES", "fr-FR", "ja-JP"}) {
    // The culture is set before the windows are made, so each one is built in that language.
    ApplyCulture(std::string(culture));
    for (const auto& entry : SharedDialogGallery()) {
      // Adds the culture and the window name to any failure inside the loop, which would otherwise
      // not tell which pass it came from.
      SCOPED_TRACE(std::string(culture) + " " + entry.Name);
      std::unique_ptr<QWidget> window(entry.Make());
      window->show();
      // A progress window writes its texts at its first refresh: its bar has then moved.
      if (auto* progress = qobject_cast<RequestProgressDialog*>(window.get())) {
        ASSERT_TRUE(WaitFor([&] { return progress->BarValue() > 0; }));
      }
      // Lets calls posted while the window was shown run first, as they may still change its
      // texts.
      ASSERT_TRUE(RunPostedCalls());
      for (const QString& text : VisibleTexts(window.get())) {
        const std::string shown = text.toStdString();
        EXPECT_FALSE(UIText::IsKey(shown)) << shown;
        EXPECT_FALSE(std::regex_match(shown, keyLike)) << shown;
      }
      EXPECT_FALSE(window->windowTitle().isEmpty());
      // Grabbing makes the window paint itself, so the drawing code runs in each language as well.
      const QImage image = window->grab().toImage();
      EXPECT_FALSE(image.isNull());
      window->close();
    }
  }
}

TEST_F(UITest, EveryWindowShowsItsTextsWhole) {
  for (const char* culture : {"en-US", "es-ES", "fr-FR", "ja-JP"}) {
    ApplyCulture(std::string(culture));
    for (const auto& entry : SharedDialogGallery()) {
      SCOPED_TRACE(std::string(culture) + " " + entry.Name);
      std::unique_ptr<QWidget> window(entry.Make());
      window->show();
      // Sizes are settled only once the window is really on screen; measuring earlier could report
      // texts as cut that fit after the layout.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      QApplication::processEvents();  // the posted layout requests and refreshes
      // Compared with an empty list rather than tested for emptiness, so that a failure prints the
      // texts that were cut.
      EXPECT_EQ(CutTexts(window.get()), std::vector<std::string>{});
      window->close();
    }
  }
}

}  // namespace
}  // namespace tavrin::uitest
