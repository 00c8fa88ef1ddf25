// tavdesk: the desktop client of Tavrin SCM. SIGTERM and SIGINT close the main window as the user
// would (the controller shuts down, then the program ends with 0).
#include <QApplication>
#include <QIcon>

#include "UI/TerminationSignals.h"
#include "tavdesk/App.h"
#include "tavdesk/MainWindow.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(tavrin::App::kApplicationName));
  QApplication::setDesktopFileName(QStringLiteral("tavdesk"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tavrin.svg")));
  tavrin::App app;
  app.OnFrameworkInitializationCompleted();
  tavrin::CloseOnTerminationSignals(&application, [&app] {
    if (app.Window()) app.Window()->close();
    QApplication::quit();
  });
  return QApplication::exec();
}
