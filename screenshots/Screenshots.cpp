// ui_screenshots: a PNG of every window of the desktop programs, offscreen, with a fixed font, in
// each theme, in English and in Japanese, so that a reviewer can look at them:
//   <folder>/<culture>/<theme>/<window>.png
// Run by "make screenshots" into the build folder.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QTest>

#include <cstdio>
#include <string>

#include "Common/files/UtilsFiles.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/SharedDataContext.h"
#include "UI/Themes.h"
#include "UI/Windows/WindowGallery.h"
#include "tavhost/Windows/HostWindowGallery.h"
#include "tavdesk/MainWindow.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_screenshots <folder>\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString root = QString::fromLocal8Bit(argv[1]);
  // Settings of the screenshots' own (themes, languages) stay out of the user's folder.
  const QString appData = QDir(root).absoluteFilePath(QStringLiteral(".appdata"));
  QDir().mkpath(appData);
  std::string error;
  if (!tavrin::Utils::SetApplicationDataPathPathOverride(appData.toStdString(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  tavrin::LocalizationSubscription::SetDispatcher(&tavrin::QtDispatcher::Instance());
  tavrin::SharedDataContext::Instance().Initialize();

  std::vector<tavrin::GalleryWindow> windows = tavrin::SharedDialogGallery();
  // The desktop client's main window, not connected and as it looks connected.
  windows.push_back({"MainWindow", [] { return new tavrin::MainWindow(); }});
  windows.push_back({"MainWindowConnected", [] {
                       auto* window = new tavrin::MainWindow();
                       window->UpdateTitleStatus(QString::fromStdString(tavrin::UIText::GetByKey(
                           "MainWindow_Status_Connected_Format", "alice", "tavrin.example:8666")));
                       window->UpdateConnectionMenuUI(true);
                       return window;
                     }});
  for (auto& window : tavrin::DeskServer::HostWindowGallery()) windows.push_back(std::move(window));
  int written = 0;
  for (const char* culture : {"en-US", "ja-JP"}) {
    std::optional<std::string> normalized;
    tavrin::LocalizationRuntime::TryApplyCultureOverride(std::string(culture), normalized, error);
    for (const auto& theme : tavrin::Themes::GetAvailableThemes()) {
      tavrin::Themes::SetTheme(theme, false);
      const QString folder = QDir(root).absoluteFilePath(QString("%1/%2").arg(culture, QString::fromStdString(theme)));
      QDir().mkpath(folder);
      for (const auto& entry : windows) {
        QWidget* window = entry.Make();
        window->show();
        QTest::qWait(150);  // layouts settle; progress dialogs refresh a few times
        const QString file = QDir(folder).absoluteFilePath(QString::fromStdString(entry.Name) + ".png");
        if (!window->grab().save(file)) {
          std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
          return 1;
        }
        ++written;
        delete window;
      }
    }
  }
  std::printf("%d screenshots in %s\n", written, root.toLocal8Bit().constData());
  return 0;
}
