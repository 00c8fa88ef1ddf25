// The preferences window and its four pages against the controller's real settings: each page
// shows what is stored, applies and writes each change at once ("TavrinDC.json", "Theme.json"),
// and writes nothing when it only shows; the compare and merge tools page with its two dialogs and
// the detection of installed tools; the language page relabelling the program.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTabWidget>

#include <sys/stat.h>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Preferences/DiffTools.h"
#include "UI/Controls/Preferences/LocalizationPreferences.h"
#include "UI/Controls/Preferences/ThemeFontPreferences.h"
#include "UI/Localization/UIText.h"
#include "UI/SharedDataContext.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/Preferences/AddDiffMergeApp.h"
#include "UI/Windows/Preferences/DiffMergeHelp.h"
#include "UI/Windows/Preferences/Preferences.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

// A tool as the settings would hold it: the four commands of `name`, no extensions.
Tool MakeTool(const std::string& name) {
  Tool tool;
  tool.Name = name;
  tool.CompareExecutable = "/opt/" + name + "/compare";
  tool.CompareArguments = "%FILE1% %FILE2%";
  tool.MergeExecutable = "/opt/" + name + "/merge";
  tool.MergeArguments = "%WORKSPACE_FILE% %TARGET_FILE%";
  return tool;
}

class PreferencesTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    // A controller that keeps its settings in this test's folder; it writes them only when a
    // value changes.
    controller_ = std::make_unique<TavrinDC>(nullptr, nullptr);
    controller_->Initialize(true);
    controller_->Settings().SetFilePath(SettingsFile().string());
    TavrinDC::SetInstance(controller_.get());
    SharedDataContext::Instance().Initialize();
    Themes::SetTheme(std::string("Default"), false);
    owner_ = std::make_unique<QWidget>();
    owner_->resize(1000, 900);
    owner_->show();
  }
  void TearDown() override {
    owner_.reset();
    TavrinDC::SetInstance(nullptr);
    SharedDataContext::Instance().SetFontSize(12);
    Themes::SetTheme(std::string("Default"), false);
    controller_->Shutdown();
    controller_.reset();
    UITest::TearDown();
  }

  fs::path SettingsFile() const { return appData_ / "TavrinDC.json"; }
  // The settings as the file holds them now (null when there is no file).
  std::unique_ptr<Configuration> Saved() const { return Configuration::Load(SettingsFile().string(), nullptr); }
  void ForgetSettingsFile() const {
    std::error_code ec;
    fs::remove(SettingsFile(), ec);
  }

  Preferences* Open(const char* page) {
    Preferences* window = Preferences::Open(owner_.get(), QString::fromLatin1(page));
    EXPECT_TRUE(WaitFor([&] { return window->isVisible(); }));
    return window;
  }
  void SetTools(const std::vector<Tool>& tools) {
    DiffMergeTools list;
    for (const Tool& tool : tools) list.DiffTools->push_back(tool);
    controller_->Settings().SetDiffTools(list);
    ForgetSettingsFile();
  }
  // The tool list the file holds (empty without a file).
  DiffMergeTools SavedTools() const {
    auto saved = Saved();
    return saved ? saved->DiffTools() : DiffMergeTools();
  }
  // The entry of that name the file holds.
  std::optional<Tool> SavedTool(const std::string& name) const {
    const DiffMergeTools tools = SavedTools();
    const Tool* tool = tools.GetDiffToolByAppName(name);
    return tool ? std::optional<Tool>(*tool) : std::nullopt;
  }
  std::vector<std::string> SavedToolNames() const {
    std::vector<std::string> names;
    const DiffMergeTools tools = SavedTools();
    for (const auto& tool : *tools.DiffTools) names.push_back(tool->Name.value_or(""));
    return names;
  }

  template <class W = QWidget>
  static W* Child(QWidget* window, const char* name) {
    W* child = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(child) << name;
    return child;
  }
  static QStringList Items(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
  }

  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<QWidget> owner_;
};

TEST_F(PreferencesTest, OpensAtTheNamedPageAndTheConnectionBoxSavesAtOnce) {
  const std::pair<const char*, int> pages[] = {{"connection", 0}, {"diff", 1}, {"appearance", 2}, {"localization", 3},
                                               {"Diff", 0},       {"", 0},     {"theme", 0}};
  for (const auto& [page, index] : pages) {
    SCOPED_TRACE(page);
    Preferences* window = Open(page);
    EXPECT_EQ(window->parentWidget(), owner_.get());
    EXPECT_NE(window->windowModality(), Qt::NonModal);
    EXPECT_EQ(window->windowTitle(), "Preferences");
    EXPECT_GE(window->minimumWidth(), 900);
    EXPECT_GE(window->minimumHeight(), 800);
    auto* tabs = Child<QTabWidget>(window, "tabControl");
    EXPECT_EQ(tabs->currentIndex(), index);
    // The "&" of "Themes & Font Size" is shown as itself, not as a shortcut mark.
    EXPECT_EQ(tabs->tabText(2), "Themes && Font Size");
    window->close();
  }
  // Opening shows the stored value and writes nothing.
  Preferences* window = Open("connection");
  auto* box = Child<QCheckBox>(window, "chkAutoConnect");
  EXPECT_EQ(box->text(), "Auto-connect when application starts");
  EXPECT_TRUE(box->isChecked());
  EXPECT_FALSE(fs::exists(SettingsFile()));
  box->click();
  ASSERT_TRUE(Saved());
  EXPECT_FALSE(Saved()->AutoConnect());
  box->click();
  EXPECT_TRUE(Saved()->AutoConnect());
  window->close();

  // A new window reads the value again.
  controller_->Settings().SetAutoConnect(false);
  ForgetSettingsFile();
  window = Open("connection");
  EXPECT_FALSE(Child<QCheckBox>(window, "chkAutoConnect")->isChecked());
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(PreferencesTest, TheThemeAndFontPageAppliesEachChoiceAtOnceAndWritesIt) {
  Themes::SetTheme(std::string("Dark"), false);
  SharedDataContext::Instance().SetFontSize(14);
  ForgetSettingsFile();
  Preferences* window = Open("appearance");
  auto* theme = Child<QComboBox>(window, "cbTheme");
  auto* size = Child<QComboBox>(window, "cbFontSize");
  EXPECT_EQ(Items(theme), (QStringList{"Default", "Dark", "Light"}));
  EXPECT_EQ(Items(size), (QStringList{"Very small", "Small", "Medium", "Large", "Very large", "Maximum"}));
  // What is in force is selected; nothing is applied or written.
  EXPECT_EQ(theme->currentText(), "Dark");
  EXPECT_EQ(size->currentText(), "Large");
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_FALSE(fs::exists(appData_ / "Theme.json"));

  theme->setCurrentIndex(2);
  QCoreApplication::processEvents();
  EXPECT_EQ(Themes::CurrentTheme(), "Light");
  EXPECT_EQ(window->palette().color(QPalette::Window), Themes::PaletteOf("Light").color(QPalette::Window));
  auto written = Utils::LoadAndDeserializeFromFile<Themes>((appData_ / "Theme.json").string(), std::nullopt, false);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->ThemeName, "Light");
  theme->setCurrentIndex(0);
  EXPECT_EQ(Themes::CurrentTheme(), "Default");

  // The largest size reaches the open window at once and the settings file.
  size->setCurrentIndex(5);
  QCoreApplication::processEvents();
  EXPECT_EQ(SharedDataContext::Instance().FontSize(), 16);
  EXPECT_EQ(window->font().pixelSize(), 16);
  ASSERT_TRUE(Saved());
  EXPECT_EQ(Saved()->FontSize(), 16);

  // Another language: both lists in it, the same entries selected, nothing written.
  ForgetSettingsFile();
  std::error_code ec;
  fs::remove(appData_ / "Theme.json", ec);
  ApplyCulture("es-ES");
  EXPECT_EQ(theme->itemText(1).toStdString(), UIText::GetByKey("DeskServer_MainWindow_Button_Dark"));
  EXPECT_EQ(size->currentText().toStdString(), UIText::GetByKey("MainWindow_Menu_Preferences_FontSize_Maximum"));
  EXPECT_EQ(theme->currentIndex(), 0);
  EXPECT_NE(size->currentText(), "Maximum");
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_FALSE(fs::exists(appData_ / "Theme.json"));
  window->close();

  // A size that is none of the list's (one written by hand): nothing selected until one is chosen.
  ApplyCulture("en-US");
  SharedDataContext::Instance().SetFontSize(13);
  window = Open("appearance");
  size = Child<QComboBox>(window, "cbFontSize");
  EXPECT_EQ(size->currentIndex(), -1);
  size->setCurrentIndex(1);
  EXPECT_EQ(SharedDataContext::Instance().FontSize(), 11);
  EXPECT_EQ(Saved()->FontSize(), 11);
}

TEST_F(PreferencesTest, TheLanguagePageAppliesTheLanguageToTheProgramAndStoresIt) {
  Preferences* window = Open("localization");
  auto* list = Child<QComboBox>(window, "cbSupportedLanguage");
  auto* label = Child<QLabel>(window, "lblLanguage");
  EXPECT_EQ(Items(list), (QStringList{"Use system default", "English", QString::fromUtf8("Français - French"),
                                      QString::fromUtf8("日本語 - Japanese"), QString::fromUtf8("Español - Spanish")}));
  EXPECT_EQ(label->text(), "Language:");
  // The override in force (en-US, applied by the fixture) is selected; nothing was written.
  EXPECT_EQ(list->currentIndex(), 1);
  EXPECT_FALSE(fs::exists(SettingsFile()));

  // French: the whole window relabels, this page's label and first entry too, and it is stored.
  list->setCurrentIndex(2);
  EXPECT_EQ(LocalizationRuntime::CurrentCultureOverride(), "fr-FR");
  ASSERT_TRUE(Saved());
  EXPECT_EQ(Saved()->LocalizationCultureOverride(), "fr-FR");
  EXPECT_EQ(window->windowTitle().toStdString(), UIText::GetByKey("Preferences_Title"));
  EXPECT_NE(window->windowTitle(), "Preferences");
  EXPECT_EQ(list->itemText(0).toStdString(), UIText::GetByKey("LocalizationPreferences_Button_UseSystemDefault"));
  EXPECT_EQ(list->currentIndex(), 2);
  EXPECT_EQ(Child<QComboBox>(window, "cbTheme")->itemText(0).toStdString(),
            UIText::GetByKey("MainWindow_Menu_Preferences_Theme_Default"));
  // Every language's label ends with exactly one ASCII colon, whatever its translation ends with.
  for (const char* culture : {"fr-FR", "ja-JP", "es-ES", "en-US"}) {
    SCOPED_TRACE(culture);
    ApplyCulture(std::string(culture));
    const QString text = label->text();
    EXPECT_TRUE(text.endsWith(':'));
    EXPECT_FALSE(text.endsWith(QStringLiteral("::")));
    EXPECT_FALSE(text.chopped(1).trimmed().endsWith(QChar(0xFF1A)));
    EXPECT_EQ(text.chopped(1), text.chopped(1).trimmed());  // no white space before the colon
  }

  // The system default applies the system's culture and removes the stored override.
  list->setCurrentIndex(0);
  EXPECT_FALSE(LocalizationRuntime::CurrentCultureOverride());
  EXPECT_EQ(LocalizationRuntime::CurrentCulture(), LocalizationRuntime::ResolveSystemCulture());
  EXPECT_FALSE(Saved()->LocalizationCultureOverride());
  EXPECT_EQ(list->currentIndex(), 0);

  // A name that names no culture: the error window, nothing applied or stored.
  ForgetSettingsFile();
  window->findChild<LocalizationPreferences*>()->ApplyAndPersistCultureOverride("not a culture!");
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(error->windowTitle(), "Invalid culture override");
  EXPECT_EQ(Child<QLabel>(error, "tbMessage")->text(),
            "'not a culture!' is not a valid culture code. Example values: en-US, fr-FR, ja-JP, es-ES.");
  EXPECT_EQ(error->parentWidget(), window);
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_FALSE(LocalizationRuntime::CurrentCultureOverride());
  error->close();
  window->close();

  // A stored override of a culture outside the four gets an entry of its own, selected.
  controller_->Settings().SetLocalizationCultureOverride(std::string("de-DE"));
  LocalizationRuntime::ApplyFromConfiguration(&controller_->Settings());
  ForgetSettingsFile();
  window = Open("localization");
  list = Child<QComboBox>(window, "cbSupportedLanguage");
  ASSERT_EQ(list->count(), 6);
  EXPECT_EQ(list->itemText(5), "Deutsch - German");
  EXPECT_EQ(list->currentIndex(), 5);
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

class DiffToolsPageTest : public PreferencesTest {
 protected:
  // Opens the tools page; its controls.
  void OpenPage() {
    window_ = Open("diff");
    page_ = window_->findChild<DiffTools*>(QStringLiteral("diffPreferences"));
    ASSERT_TRUE(page_);
    applications_ = Child<QComboBox>(window_, "cbApplications");
  }
  QLineEdit* Box(const char* name) const { return Child<QLineEdit>(window_, name); }
  void Click(const char* name) const { Child<QPushButton>(window_, name)->click(); }
  QStringList Extensions() const {
    QStringList shown;
    auto* list = Child<QListView>(window_, "lbExtensions");
    for (int row = 0; row < list->model()->rowCount(); ++row) shown << list->model()->index(row, 0).data().toString();
    return shown;
  }
  // Types a name into the add-application window and closes it the given way.
  void AddApplication(const QString& name, const std::function<void(AddDiffMergeApp&)>& close) {
    Click("btnAddNew");
    AddDiffMergeApp* dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<AddDiffMergeApp>()) != nullptr; }));
    EXPECT_EQ(dialog->parentWidget(), window_);
    EXPECT_EQ(dialog->windowTitle(), "Add new application");
    EXPECT_TRUE(WaitFor([&] { return QApplication::focusWidget() == Child<QLineEdit>(dialog, "tbAppName"); }));
    QTest::keyClicks(Child<QLineEdit>(dialog, "tbAppName"), name);
    close(*dialog);
    ASSERT_TRUE(WaitFor([&] { return FindTopLevel<AddDiffMergeApp>() == nullptr; }));
  }
  // The error window's message, closed; "" when none opened (it opens as the name window closes).
  std::string TakeError() {
    QCoreApplication::processEvents();
    ErrorMessage* error = FindTopLevel<ErrorMessage>();
    if (!error) return "";
    EXPECT_EQ(error->windowTitle(), "Failed to add application");
    const std::string message = Child<QLabel>(error, "tbMessage")->text().toStdString();
    error->close();
    WaitFor([&] { return FindTopLevel<ErrorMessage>() == nullptr; });
    return message;
  }

  Preferences* window_ = nullptr;
  DiffTools* page_ = nullptr;
  QComboBox* applications_ = nullptr;
};

TEST_F(DiffToolsPageTest, EachEditIsStoredAndWrittenAtOnce) {
  SetTools({MakeTool("Alpha"), MakeTool("Beta"), MakeTool("Gamma")});
  OpenPage();
  // The favourite is shown; showing it wrote nothing.
  EXPECT_EQ(Items(applications_), (QStringList{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(applications_->currentText(), "Alpha");
  EXPECT_EQ(Box("tbCompareCmd")->text(), "/opt/Alpha/compare");
  EXPECT_EQ(Box("tbMergeArgs")->text(), "%WORKSPACE_FILE% %TARGET_FILE%");
  EXPECT_EQ(Box("tbThreeWayMergeCmd")->text(), "");
  EXPECT_FALSE(fs::exists(SettingsFile()));
  // The browse buttons are never usable.
  EXPECT_FALSE(Child<QPushButton>(window_, "btnBrowseCompare")->isEnabled());
  EXPECT_FALSE(Child<QPushButton>(window_, "btnBrowseMerge")->isEnabled());

  // Another entry; a keystroke that changes a field writes the file.
  applications_->setCurrentIndex(1);
  EXPECT_EQ(Box("tbCompareCmd")->text(), "/opt/Beta/compare");
  QTest::keyClicks(Box("tbCompareArgs"), " -x");
  ASSERT_TRUE(Saved());
  EXPECT_EQ(SavedTool("Beta")->CompareArguments, "%FILE1% %FILE2% -x");

  // The three-way and automatic capabilities follow their two fields, each edit written.
  struct Step {
    const char* box;
    const char* text;
    bool threeWay, autoMerge;
  };
  const Step steps[] = {
      {"tbThreeWayMergeCmd", "/opt/Beta/merge3", false, false},
      {"tbThreeWayMergeArgs", "%COMMON_FILE%", true, false},
      {"tbAutoMergeCmd", "/opt/Beta/auto", true, false},
      {"tbAutoMergeArgs", "--auto", true, true},
      {"tbThreeWayMergeArgs", "   ", false, true},
      {"tbAutoMergeCmd", "", false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.box) + "=" + step.text);
    Box(step.box)->setText(step.text);
    const std::optional<Tool> saved = SavedTool("Beta");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->SupportsThreeWayMerge, step.threeWay);
    EXPECT_EQ(saved->SupportsAutoMerge, step.autoMerge);
  }
  // A field that is emptied is stored empty, not as missing.
  EXPECT_EQ(SavedTool("Beta")->AutoMergeExecutable, "");

  // The third entry becomes the favourite: first in the list and in the file, and shown.
  applications_->setCurrentIndex(2);
  Click("btnSetFavorite");
  EXPECT_EQ(Items(applications_), (QStringList{"Gamma", "Alpha", "Beta"}));
  EXPECT_EQ(applications_->currentIndex(), 0);
  EXPECT_EQ(Box("tbCompareCmd")->text(), "/opt/Gamma/compare");
  EXPECT_EQ(SavedToolNames(), (std::vector<std::string>{"Gamma", "Alpha", "Beta"}));
  // Setting the favourite again still writes.
  ForgetSettingsFile();
  Click("btnSetFavorite");
  EXPECT_TRUE(fs::exists(SettingsFile()));

  // Remove asks nothing; the first remaining entry is shown.
  Click("btnRemove");
  EXPECT_EQ(Items(applications_), (QStringList{"Alpha", "Beta"}));
  EXPECT_EQ(Box("tbCompareCmd")->text(), "/opt/Alpha/compare");
  EXPECT_EQ(SavedToolNames(), (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(DiffToolsPageTest, ExtensionsAreNormalisedKeptOnceAndSorted) {
  SetTools({MakeTool("Alpha")});
  OpenPage();
  struct Case {
    const char* typed;
    QStringList shown;
  };
  const Case cases[] = {
      {"TXT", {".txt"}},                    // a leading dot, lower case
      {"archive.tar.GZ", {".gz", ".txt"}},  // only the last dot and what follows; sorted
      {".gz", {".gz", ".txt"}},             // once
      {"readme.", {".", ".gz", ".txt"}},    // a text ending in a dot gives the bare dot
      {".Cpp", {".", ".cpp", ".gz", ".txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Box("tbExtension")->setText(c.typed);
    Click("btnAddExtension");
    EXPECT_EQ(Extensions(), c.shown);
    EXPECT_EQ(Box("tbExtension")->text(), c.typed);  // the box keeps its text
    const auto saved = *SavedTool("Alpha")->Extensions;
    EXPECT_EQ(static_cast<int>(saved.size()), c.shown.size());
  }
  // Removing the selected one; without a selection nothing.
  auto* list = Child<QListView>(window_, "lbExtensions");
  ForgetSettingsFile();
  Click("btnRemoveExtension");
  EXPECT_FALSE(fs::exists(SettingsFile()));
  list->setCurrentIndex(list->model()->index(2, 0));
  Click("btnRemoveExtension");
  EXPECT_EQ(Extensions(), (QStringList{".", ".cpp", ".txt"}));
  EXPECT_EQ(*SavedTool("Alpha")->Extensions, (std::vector<std::string>{".", ".cpp", ".txt"}));
}

TEST_F(DiffToolsPageTest, AnAddedApplicationNeedsANewNameAndComesLastEmpty) {
  SetTools({MakeTool("Meld")});
  OpenPage();
  struct Case {
    const char* how;
    QString name;
    std::function<void(AddDiffMergeApp&)> close;
    std::string error;
  };
  auto cancel = [](AddDiffMergeApp& d) { Child<QPushButton>(&d, "btnCancel")->click(); };
  auto escape = [](AddDiffMergeApp& d) { QTest::keyClick(&d, Qt::Key_Escape); };
  auto frame = [](AddDiffMergeApp& d) { d.close(); };
  auto add = [](AddDiffMergeApp& d) { Child<QPushButton>(&d, "btnAdd")->click(); };
  auto enter = [](AddDiffMergeApp& d) { QTest::keyClick(&d, Qt::Key_Return); };
  const Case cases[] = {
      {"Cancel", "Araxis", cancel, ""},
      {"Escape", "Araxis", escape, ""},
      {"the window's close button", "Araxis", frame, ""},
      {"a name typed as the cancel answer", "cancel", add, ""},
      {"an empty name", "", add, "The name is invalid"},
      {"a name in the list in other letter case", "MELD", enter, "The application is already present in the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    AddApplication(c.name, c.close);
    EXPECT_EQ(TakeError(), c.error);
    EXPECT_EQ(Items(applications_), QStringList{"Meld"});
    EXPECT_FALSE(fs::exists(SettingsFile()));
  }
  // A new name, as typed (not trimmed): last, shown with empty fields, written.
  AddApplication(" My Tool", enter);
  EXPECT_EQ(TakeError(), "");
  EXPECT_EQ(Items(applications_), (QStringList{"Meld", " My Tool"}));
  EXPECT_EQ(applications_->currentIndex(), 1);
  for (const char* box : {"tbCompareCmd", "tbCompareArgs", "tbMergeCmd", "tbMergeArgs", "tbThreeWayMergeCmd",
                          "tbThreeWayMergeArgs", "tbAutoMergeCmd", "tbAutoMergeArgs"})
    EXPECT_EQ(Box(box)->text(), "") << box;
  EXPECT_TRUE(Extensions().isEmpty());
  const std::optional<Tool> added = SavedTool(" My Tool");
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->CompareExecutable);
  EXPECT_FALSE(added->SupportsThreeWayMerge);
  EXPECT_TRUE(added->Extensions && added->Extensions->empty());

  // Help explains the placeholders over the preferences window.
  Click("btnHelpMerge");
  DiffMergeHelp* help = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (help = FindTopLevel<DiffMergeHelp>()) != nullptr; }));
  EXPECT_EQ(help->parentWidget(), window_);
  EXPECT_TRUE(Child<QLabel>(help, "tbHelp")->text().contains("%WORKSPACE_FILE%"));
  Child<QPushButton>(help, "btnClose")->click();
  EXPECT_TRUE(WaitFor([&] { return FindTopLevel<DiffMergeHelp>() == nullptr; }));
}

TEST_F(DiffToolsPageTest, WithoutToolsNothingIsStored) {
  SetTools({});
  OpenPage();
  EXPECT_EQ(applications_->count(), 0);
  QTest::keyClicks(Box("tbCompareCmd"), "/usr/bin/diff");
  Box("tbExtension")->setText("txt");
  for (const char* button : {"btnAddExtension", "btnSetFavorite", "btnRemove", "btnRemoveExtension"}) Click(button);
  EXPECT_TRUE(Extensions().isEmpty());
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_TRUE(page_->Tools().DiffTools->empty());
}

TEST_F(DiffToolsPageTest, StaleCapabilitiesAreMendedInMemoryAndWrittenWithTheNextSave) {
  Tool stale = MakeTool("Beta");
  stale.SupportsThreeWayMerge = true;  // with blank three-way fields
  stale.ThreeWayMergeExecutable = " ";
  SetTools({MakeTool("Alpha"), stale});
  controller_->Settings().Save();
  OpenPage();
  applications_->setCurrentIndex(1);
  EXPECT_FALSE(page_->SelectedTool()->SupportsThreeWayMerge);
  EXPECT_TRUE(SavedTool("Beta")->SupportsThreeWayMerge);
  QTest::keyClicks(Box("tbCompareArgs"), " -q");
  EXPECT_FALSE(SavedTool("Beta")->SupportsThreeWayMerge);
}

// Stand-ins for installed programs, alone on PATH while they live.
class StandInPrograms {
 public:
  explicit StandInPrograms(const std::vector<std::string>& names) : bin_(MakeTempDir("ui-tools")) {
    for (const std::string& name : names) {
      const fs::path program = bin_ / name;
      std::ofstream(program) << "#!/bin/sh\nexit 0\n";
      ::chmod(program.c_str(), 0755);
    }
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~StandInPrograms() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(bin_, ec);
  }
  std::string Path(const std::string& name) const { return (bin_ / name).string(); }

 private:
  fs::path bin_;
  std::string oldPath_;
};

TEST_F(DiffToolsPageTest, FindingInstalledToolsAddsTheirPresetsAndWritesThem) {
  SetTools({MakeTool("Alpha"), MakeTool("meld")});
  OpenPage();
  {
    // Nothing installed: nothing changes, nothing is written.
    StandInPrograms none({});
    Click("btnFindTools");
    EXPECT_EQ(Items(applications_), (QStringList{"Alpha", "meld"}));
    EXPECT_FALSE(fs::exists(SettingsFile()));
  }
  StandInPrograms installed({"meld", "kdiff3"});
  Click("btnFindTools");
  // Each one found replaces an entry of its name and comes at the end; the favourite is shown.
  EXPECT_EQ(Items(applications_), (QStringList{"Alpha", "Meld", "KDiff3"}));
  EXPECT_EQ(applications_->currentText(), "Alpha");
  EXPECT_EQ(SavedToolNames(), (std::vector<std::string>{"Alpha", "Meld", "KDiff3"}));
  const std::optional<Tool> meld = SavedTool("Meld");
  ASSERT_TRUE(meld);
  EXPECT_EQ(meld->CompareExecutable, installed.Path("meld"));
  applications_->setCurrentIndex(1);
  EXPECT_EQ(Box("tbCompareCmd")->text().toStdString(), installed.Path("meld"));
  EXPECT_FALSE(Extensions().isEmpty());
}

}  // namespace
}  // namespace tavrin::uitest
