#pragma once
// Support for the tests of the administration window, its repository and OpenID Connect views and
// its dialogs: the administration tests' server and controller, with the controller made the
// process-wide one (the window and its views read that) and its file-server database read, the
// plain window shown as the owner of the windows under test, and helpers that run controller
// requests, read what the server holds and answer the confirmations and failures.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UI/tests/AdministrationTestSupport.h"

namespace tavrin::uitest {

class AdministrationWindowTestBase : public AdministrationTest {
 protected:
  void SetUp() override {
    AdministrationTest::SetUp();
    if (HasFatalFailure()) return;
    TavrinDC::SetInstance(controller_.get());
    ASSERT_TRUE(WaitFor([&] { return controller_->GetFSDatabase() != nullptr; }, 30000));
    window_->show();
  }
  void TearDown() override {
    // The windows go before the controller they read.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible() && widget != window_.get()) widget->close();
    EXPECT_TRUE(RunPostedCalls());  // the closed windows' posted work and deletions
    AdministrationTest::TearDown();
  }
  QWidget* Owner() const { return window_.get(); }

  // Queues the request on the controller and waits until it has run.
  template <class R>
  std::shared_ptr<R> Run(std::shared_ptr<R> request) {
    controller_->AddRequest(request);
    EXPECT_TRUE(WaitFor([&] { return request->Completed(); }, 30000));
    return request;
  }
  void CreateRepository(const std::string& name) {
    auto request = std::make_shared<TavrinDC::RequestCreateRepository>();
    request->RepositoryName = name;
    ASSERT_FALSE(Run(request)->Result()) << name;
  }
  void CreateBranch(const std::string& repository, const std::string& branch) {
    auto request = std::make_shared<TavrinDC::RequestCreateRepositoryBranch>();
    request->Repository = repository;
    request->ParentBranch = "main";
    request->NewBranch = branch;
    request->ChangeListId = 1;
    ASSERT_FALSE(Run(request)->Result()) << branch;
  }
  // The file-server database and the repositories as the server holds them now.
  std::shared_ptr<FileServerDatabase> ServerFSDatabase() {
    GetFSDatabaseResult reply = admin_->GetFSDatabase();
    return Utils::DeserializeFromJsonString<FileServerDatabase>(reply.jsonFSDatabase.value_or(""));
  }
  std::vector<std::string> ServerRepositories() {
    return admin_->GetServerInfo().RepositoryNames.value_or(std::vector<std::string>());
  }
  bool ServerHasRepository(const std::string& name) {
    const auto names = ServerRepositories();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The confirmation that opened (330 wide, as every administration confirmation), answered; its
  // message.
  static QString AnswerConfirmation(bool confirm) {
    ConfirmAction* question = Confirmation();
    if (!question) return {};
    EXPECT_EQ(question->minimumWidth(), 330);
    const QString message = MessageOf(question);
    Answer(question, confirm);
    return message;
  }
  // The error window that opened (waited for), its title and message; closed with its button.
  static std::pair<QString, QString> TakeTitledError() {
    ErrorMessage* error = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 30000));
    if (!error) return {};
    const QString title = error->windowTitle();
    return {title, TakeError()};
  }
};

}  // namespace tavrin::uitest
