/*
 * Builds the client's long-lived objects in dependency order and takes them down in reverse. The
 * controller receives the views, the views get the controller back, and the window comes last
 * because its constructor subscribes to the controller's events.
 */
#include "tavdesk/App.h"

#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/SharedDataContext.h"
#include "UI/Themes.h"
#include "tavdesk/MainWindow.h"

namespace tavrin {

App::App() = default;

App::~App() {
  // The window's destructor removes its handlers from the controller's events, so the controller
  // must still exist here.
  window_.reset();
  if (controller_) controller_->Shutdown();
  if (TavrinDC::Instance() == controller_.get()) TavrinDC::SetInstance(nullptr);
  controller_.reset();
}

void App::OnFrameworkInitializationCompleted() {
  LocalizationSubscription::SetDispatcher(&QtDispatcher::Instance());
  views_ = std::make_unique<QtControllerViews>();
  controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), views_.get());
  views_->SetController(controller_.get());
  TavrinDC::SetInstance(controller_.get());
  controller_->Initialize(false);
  LocalizationRuntime::ApplyFromConfiguration(&controller_->Settings());
  Themes::LoadAndApply();
  SharedDataContext::Instance().Initialize();
  window_ = std::make_unique<MainWindow>(controller_.get());
  TavrinDC* controller = controller_.get();
  MainWindow* window = window_.get();
  // Connected before show(), because the first show event emits Opened.
  QObject::connect(window, &MainWindow::Opened, window,
                   [controller, window] { controller->AutoConnectIfPossible(static_cast<OwnerWindow>(window)); });
  window_->show();
}

}  // namespace tavrin
