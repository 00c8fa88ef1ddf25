/*
 * Sets up the application around one main window and, where the desktop has a tray, an icon that
 * brings the window back. The constructor registers the resources, applies the saved language,
 * builds the window, then the tray, and last subscribes to language changes. ApplyTexts runs once
 * at the end and again through the subscription. The destructor takes these apart with the
 * subscription first.
 */
#include "tavhost/Windows/HostApplication.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Common/files/UtilsFiles.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "tavhost/HostLanguage.h"
#include "tavhost/Windows/MainWindow.h"

// The icon is compiled into this static library, whose resources no linker keeps by itself: they
// are registered by hand before the first look-up.
static void RegisterHostResources() { Q_INIT_RESOURCE(tavhost); }

namespace tavrin::DeskServer {

HostApplication::HostApplication() {
  RegisterHostResources();
  QApplication::setApplicationName(QStringLiteral("Tavrin Desk Server"));
  const QIcon icon(QStringLiteral(":/tavhost/TavrinIcon.svg"));
  QApplication::setWindowIcon(icon);

  // The language first, from the settings alone (the window reads its own copy).
  std::unique_ptr<Configuration> settings = HostSettings::Read(Utils::GetApplicationDataPath());
  HostLanguage::ApplyFromConfiguration(settings.get());

  window_ = std::make_unique<MainWindow>();
  window_->Initialize();

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(icon, this);
    // A QMenu takes a widget as parent and this object is none, so the destructor deletes the
    // menu.
    trayMenu_ = new QMenu();
    showAction_ = trayMenu_->addAction(QString());
    connect(showAction_, &QAction::triggered, this, &HostApplication::OnTrayShow);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) OnTrayShow();
    });
    // Set just when there is a tray icon, since a hidden window could not be brought back without
    // it.
    window_->SetHideWhenMinimized(true);
    tray_->show();
  }
  texts_ = std::make_unique<LocalizationSubscription>([this] { ApplyTexts(); });
  texts_->Subscribe();
  ApplyTexts();
}

HostApplication::~HostApplication() {
  // Ended first, so that no language change calls ApplyTexts while the rest is being destroyed.
  texts_.reset();
  window_.reset();
  delete trayMenu_;
}

void HostApplication::OnTrayShow() {
  if (window_) window_->RestoreFromTray();
}

void HostApplication::ApplyTexts() {
  if (tray_) tray_->setToolTip(QString::fromStdString(UIText::GetByKey("DeskServer_MainWindow_Title")));
  if (showAction_) showAction_->setText(QString::fromStdString(UIText::GetByKey("DeskServer_MainWindow_Tray_Show")));
}

}  // namespace tavrin::DeskServer
