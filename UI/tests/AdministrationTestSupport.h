#pragma once
// Support for the tests of the user and group administration views: a hosted server with its
// administrator, a controller logged in to it with the Qt views, a plain window that hosts the view
// under test and plays the administration window's part (it rebuilds the view on every user
// database update), a recorder of the requests whose progress dialogs opened, and the clicks the
// tests make on menus, confirmations and error windows.
#include <QAction>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {

using workspacetest::kLiveAdmin;
using workspacetest::kLivePassword;

// Whether the list shows every text whole: each cell and header of a column but the last fits its
// column, and the last column runs to the list's right edge. The failures, one a line.
inline std::string TextsCutIn(QTreeView* list) {
  std::string cut;
  QAbstractItemModel* model = list->model();
  QHeaderView* header = list->header();
  const int last = model->columnCount() - 1;
  const QFontMetrics cells(list->font()), heads(header->font());
  for (int column = 0; column < last; ++column) {
    const int width = header->sectionSize(column);
    const QString head = model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    if (heads.horizontalAdvance(head) > width) cut += "header " + head.toStdString() + "\n";
    for (int row = 0; row < model->rowCount(); ++row) {
      const QString text = model->index(row, column).data(Qt::DisplayRole).toString();
      if (cells.horizontalAdvance(text) > width) cut += "cell " + text.toStdString() + "\n";
    }
  }
  if (header->sectionPosition(last) + header->sectionSize(last) < list->viewport()->width())
    cut += "the header stops before the list's edge\n";
  return cut;
}

// The requests whose progress dialog opened, in that order.
class RequestRecorder : public QObject {
 public:
  RequestRecorder() { QApplication::instance()->installEventFilter(this); }
  ~RequestRecorder() override { QApplication::instance()->removeEventFilter(this); }
  const std::vector<std::shared_ptr<Request>>& Requests() const { return requests_; }
  template <class R>
  std::shared_ptr<R> At(std::size_t i) const {
    return i < requests_.size() ? std::dynamic_pointer_cast<R>(requests_[i]) : nullptr;
  }
  // Whether every request recorded before the i-th had completed when its dialog opened.
  bool EarlierCompletedWhenShown(std::size_t i) const { return i < earlierCompleted_.size() && earlierCompleted_[i]; }
  void Clear() {
    requests_.clear();
    earlierCompleted_.clear();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* dialog = qobject_cast<ProcessingRequest*>(watched))
        if (std::find(requests_.begin(), requests_.end(), dialog->BoundRequest()) == requests_.end()) {
          earlierCompleted_.push_back(
              std::all_of(requests_.begin(), requests_.end(), [](const auto& r) { return r->Completed(); }));
          requests_.push_back(dialog->BoundRequest());
        }
    return false;
  }

 private:
  std::vector<std::shared_ptr<Request>> requests_;
  std::vector<bool> earlierCompleted_;
};

class AdministrationTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return server_.FileServer() != nullptr; }, 30000));
    admin_ = server_.Admin();
    ASSERT_TRUE(admin_->IsLoggedIn());
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    Connect();
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle("Administration");
    window_->resize(1400, 600);
    new QVBoxLayout(window_.get());
  }
  void TearDown() override {
    if (updates_) controller_->OnUserDatabaseUpdated.Remove(updates_);
    window_.reset();
    controller_->Shutdown();
    controller_.reset();
    admin_.reset();
    UITest::TearDown();
  }

  void Connect() {
    controller_->Connect(server_.Endpoint(), kLiveAdmin, kLivePassword, false, std::nullopt, server_.Thumbprint(),
                         std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected() && controller_->GetUserDatabase(); }, 30000));
  }
  void Disconnect() {
    controller_->AddRequest(std::make_shared<TavrinDC::RequestDisconnect>());
    ASSERT_TRUE(WaitFor([&] { return !controller_->IsConnected(); }, 30000));
  }

  // Puts the view into the window, shows it and rebuilds it on every user-database update, as
  // the administration window does.
  template <class View>
  View* Host(View* view) {
    window_->layout()->addWidget(view);
    window_->show();
    EXPECT_TRUE(WaitFor([&] { return view->isVisible(); }));
    updates_ = controller_->OnUserDatabaseUpdated.Add([view = QPointer<View>(view)] {
      QtDispatcher::Instance().Post([view] {
        if (view) view->UpdateUI();
      });
    });
    return view;
  }

  // Fetches the user database and rules through the controller and lets the views follow.
  void Refresh() {
    auto fetch = std::make_shared<TavrinDC::RequestGetUserDatabase>();
    controller_->AddRequest(fetch);
    ASSERT_TRUE(WaitFor([&] { return fetch->Completed(); }, 30000));
    ASSERT_TRUE(RunPostedCalls());  // the rebuilds the update posted
  }
  // Waits until every request queued with the controller so far has run, and what they posted to
  // the user-interface thread.
  void Drain() {
    auto barrier = std::make_shared<TavrinDC::RequestGetUserDatabase>();
    controller_->AddRequest(barrier);
    ASSERT_TRUE(WaitFor([&] { return barrier->Completed(); }, 30000));
    ASSERT_TRUE(RunPostedCalls());
  }
  // Waits until no progress dialog is open any more.
  static void WaitForProgressToClose() {
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 30000));
  }

  // A user of the server (password "User.Pass-1") in the groups named, which must exist.
  void MakeUser(const std::string& name, const std::vector<std::string>& groups, const std::string& login = {}) {
    NullableStringList list(groups.begin(), groups.end());
    const TavrinResult made = admin_->CreateUser(name, login.empty() ? name : login, "Password", "User.Pass-1", false,
                                                 std::nullopt, "Admin", list);
    ASSERT_EQ(made.Code, ResultCode::Ok) << made.ToString();
  }
  void MakeGroup(const std::string& name) {
    const TavrinResult made = admin_->CreateUserGroup(name);
    ASSERT_EQ(made.Code, ResultCode::Ok) << made.ToString();
  }
  std::shared_ptr<const UserDatabase> Users() const { return controller_->GetUserDatabase(); }

  // Right press at a point of a list's viewport.
  static void RightPress(QAbstractItemView* list, const QPoint& at) {
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, at);
  }
  static void RightPressRow(QAbstractItemView* list, const QModelIndex& row) {
    RightPress(list, list->visualRect(row).center());
  }
  // A point of the list below its last row.
  static QPoint EmptySpace(QAbstractItemView* list) { return {20, list->viewport()->height() - 5}; }
  // The object names of a menu's items, in order.
  static QStringList Items(const QMenu* menu) {
    QStringList names;
    if (menu)
      for (const QAction* action : menu->actions()) names << action->objectName();
    return names;
  }
  // Chooses the item of a menu, as a click on it does.
  static void Choose(QMenu* menu, const char* item) {
    ASSERT_TRUE(menu);
    QAction* action = menu->findChild<QAction*>(item);
    ASSERT_TRUE(action) << item;
    menu->hide();
    action->trigger();
  }

  // The confirmation that is open, after waiting for it.
  static ConfirmAction* Confirmation() {
    ConfirmAction* dialog = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<ConfirmAction>()) != nullptr; }));
    return dialog;
  }
  static QString MessageOf(QDialog* dialog) { return dialog ? dialog->findChild<QLabel*>("tbMessage")->text() : ""; }
  static void Answer(ConfirmAction* dialog, bool confirm) {
    ASSERT_TRUE(dialog);
    dialog->findChild<QPushButton*>(confirm ? "btnConfirm" : "btnCancel")->click();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ConfirmAction>() == nullptr; }));
  }
  // The text of the error window that opens, which is then closed; "" when none opened.
  static QString TakeError() {
    ErrorMessage* error = nullptr;
    if (!WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; })) return {};
    const QString text = MessageOf(error);
    error->findChild<QPushButton*>("btnOk")->click();
    EXPECT_TRUE(WaitFor([] { return FindTopLevel<ErrorMessage>() == nullptr; }));
    return text;
  }

  workspacetest::LiveServer server_;
  std::unique_ptr<TavrinClient> admin_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<QWidget> window_;
  RequestRecorder recorder_;
  int updates_ = 0;
};

}  // namespace tavrin::uitest
