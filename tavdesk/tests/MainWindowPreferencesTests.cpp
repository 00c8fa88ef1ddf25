// The main window's Preferences items: each opens a new preferences window over the main window at
// its page, whose pages show the main window's controller's settings.
#include <QAction>
#include <QCheckBox>
#include <QTabWidget>

#include "UI/Controller/TavrinDC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/Preferences/Preferences.h"
#include "UI/tests/UITestSupport.h"
#include "tavdesk/MainWindow.h"

namespace tavrin::uitest {
namespace {

// Triggers five menu actions by object name in one main window, and checks the parent, modality,
// tab index and one checkbox of the window that appears. Each pass closes its window before the
// next starts.
TEST_F(UITest, ThePreferencesItemsOpenTheWindowAtTheirPage) {
  // Declared before the controller, which keeps a pointer to it, so it is destroyed after it.
  QtControllerViews views;
  TavrinDC controller(&QtDispatcher::Instance(), &views);
  views.SetController(&controller);
  controller.Initialize(true);
  // Set before any window opens, so the unchecked chkAutoConnect below reflects this controller's
  // value.
  controller.Settings().SetAutoConnect(false);
  {
    // The inner scope destroys the window, which was given the controller's address, before
    // Shutdown runs.
    MainWindow window(&controller);
    window.show();
    // Theme and font size share page 2, so five items cover four pages.
    const std::pair<const char*, int> items[] = {{"miConnectionPreferences", 0},
                                                 {"miDiffPreferences", 1},
                                                 {"miThemePreferences", 2},
                                                 {"miFontSizePreferences", 2},
                                                 {"miLocalizationPreferences", 3}};
    for (const auto& [item, page] : items) {
      SCOPED_TRACE(item);
      window.findChild<QAction*>(item)->trigger();
      Preferences* preferences = nullptr;
      ASSERT_TRUE(WaitFor([&] { return (preferences = FindTopLevel<Preferences>()) != nullptr; }));
      EXPECT_EQ(preferences->parentWidget(), &window);
      EXPECT_NE(preferences->windowModality(), Qt::NonModal);
      EXPECT_EQ(preferences->findChild<QTabWidget*>("tabControl")->currentIndex(), page);
      EXPECT_FALSE(preferences->findChild<QCheckBox*>("chkAutoConnect")->isChecked());
      preferences->close();
      // Without this wait the next pass could find the old window; after miThemePreferences, a
      // leftover page 2 would even satisfy miFontSizePreferences.
      ASSERT_TRUE(WaitFor([&] { return FindTopLevel<Preferences>() == nullptr; }));
    }
  }
  controller.Shutdown();
}

}  // namespace
}  // namespace tavrin::uitest
