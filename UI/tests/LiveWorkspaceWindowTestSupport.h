#pragma once
// Support for the tests of the workspace windows against real parts: a hosted server with alice
// (a live workspace that puts changes on the server) and bobby (a workspace with edits of his own
// that conflict with hers), the desktop controller whose settings hold the compare and merge tools
// (connected to the server when a test needs its user database), an owner window, and stand-in
// compare and merge programs first on PATH.
#include <QListView>
#include <QPushButton>
#include <QWidget>

#include <memory>

#include "TestSupport/WorkspaceMerge.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {

// "stand-in-compare" and "stand-in-merge" first on PATH while this lives. The compare program
// records its arguments, one per line; the merge program records them too, writes a fixed text
// into its first argument (the merged output) and ends with $STAND_IN_MERGE_EXIT (0 when unset).
class StandInTools {
 public:
  static constexpr const char* kMergedText = "merged by the stand-in tool\n";

  StandInTools() : bin_(MakeTempDir("ui-tools")), compared_(bin_ / "compared.txt"), merged_(bin_ / "merged.txt") {
    Write("stand-in-compare", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + compared_.string() + "'; done\n");
    Write("stand-in-merge", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + merged_.string() + "'; done\nprintf '" +
                                std::string("merged by the stand-in tool\\n") +
                                "' > \"$1\"\nexit \"${STAND_IN_MERGE_EXIT:-0}\"\n");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~StandInTools() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(bin_, ec);
  }

  // A tool of both programs: compare "%FILE1%" "%FILE2%" (or the given template), merge with the
  // output first. No three-way or automatic merge.
  static Tool Both(const std::string& compareArguments = "\"%FILE1%\" \"%FILE2%\"") {
    Tool tool;
    tool.Name = "stand-in";
    tool.CompareExecutable = "stand-in-compare";
    tool.CompareArguments = compareArguments;
    tool.MergeExecutable = "stand-in-merge";
    tool.MergeArguments = "\"%MERGE_FILE%\" \"%WORKSPACE_FILE%\" \"%TARGET_FILE%\" \"%COMMON_FILE%\"";
    return tool;
  }

  // The arguments each program was given, one per line ("" while it has not run).
  std::string Compared() const { return Read(compared_); }
  std::string Merged() const { return Read(merged_); }
  bool CompareRan() const { return fs::exists(compared_); }

 private:
  void Write(const char* name, const std::string& body) {
    const fs::path program = bin_ / name;
    std::ofstream(program) << "#!/bin/sh\n" << body;
    ::chmod(program.c_str(), 0755);
  }
  static std::string Read(const fs::path& path) {
    return fs::exists(path) ? transporttest::ReadFile(path) : std::string();
  }
  fs::path bin_, compared_, merged_;
  std::string oldPath_;
};

class LiveWorkspaceWindowTest : public workspacetest::MergeSessionTest {
 protected:
  void SetUp() override {
    // The application-data folder and the language first: the workspaces keep their files there.
    appData_ = MakeTempDir("ui-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
    ApplyCulture("en-US");
    workspacetest::MergeSessionTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    TavrinDC::SetInstance(controller_.get());
    SetTools({StandInTools::Both()});
    owner_ = std::make_unique<QWidget>();
    owner_->resize(1300, 900);
    owner_->show();
    ASSERT_TRUE(WaitFor([&] { return owner_->isVisible(); }));
  }
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible() && widget != owner_.get()) widget->close();
    EXPECT_TRUE(RunPostedCalls());  // the closed windows' posted work and deletions
    owner_.reset();
    TavrinDC::SetInstance(nullptr);
    controller_->Shutdown();
    controller_.reset();
    // The controller's shutdown shows its own progress; it closes before the next test looks for one.
    EXPECT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }));
    workspacetest::MergeSessionTest::TearDown();
    ApplyCulture("en-US");
    std::error_code ec;
    fs::remove_all(appData_, ec);
  }

  // The user's compare and merge tools, as the preferences keep them.
  void SetTools(const std::vector<Tool>& tools) {
    DiffMergeTools list;
    for (const Tool& tool : tools) list.DiffTools->push_back(tool);
    controller_->Settings().SetDiffTools(list);
  }

  // Connects the controller as the administrator and waits for the server's user database.
  void ConnectController() {
    controller_->Connect(server_.Endpoint(), workspacetest::kLiveAdmin, workspacetest::kLivePassword, false,
                         std::nullopt, server_.Thumbprint(), std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected() && controller_->GetUserDatabase(); }, 60000));
  }

  // The workspaces as the views hold them (the test owns them; the windows only share them).
  static std::shared_ptr<WorkspaceReader> Shared(Workspace& workspace) {
    return std::shared_ptr<WorkspaceReader>(&workspace.Reader(), [](WorkspaceReader*) {});
  }

  // Answers the question with the title that is asked now: Yes or No.
  void Answer(const QString& title, bool yes) {
    ConfirmAction* question = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (question = FindTopLevel<ConfirmAction>()) != nullptr; }, 60000))
        << title.toStdString();
    EXPECT_EQ(question->windowTitle(), title);
    EXPECT_EQ(question->findChild<QPushButton*>("btnConfirm")->text(), "Yes");
    EXPECT_EQ(question->findChild<QPushButton*>("btnCancel")->text(), "No");
    EXPECT_TRUE(question->findChild<QPushButton*>("btnConfirm")->isDefault());
    QPointer<ConfirmAction> asked(question);
    question->findChild<QPushButton*>(yes ? "btnConfirm" : "btnCancel")->click();
    // The answer may open the next question at once: this one is waited for.
    ASSERT_TRUE(WaitFor([&] { return asked.isNull() || !asked->isVisible(); }));
  }

  // Moves names through the item picker of the button and presses Done.
  void Pick(QWidget* window, const char* button, const QStringList& add, const QStringList& remove = {}) {
    window->findChild<QPushButton*>(button)->click();
    MultiItemPicker* picker = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (picker = FindTopLevel<MultiItemPicker>()) != nullptr; }));
    auto move = [&](const char* list, const QStringList& names, const char* by) {
      auto* box = picker->findChild<QListView*>(list);
      box->clearSelection();
      for (int i = 0; i < box->model()->rowCount(); ++i)
        if (names.contains(box->model()->index(i, 0).data().toString()))
          box->selectionModel()->select(box->model()->index(i, 0), QItemSelectionModel::Select);
      picker->findChild<QPushButton*>(by)->click();
    };
    move("lbxAvailableChoices", add, "btnAdd");
    move("lbxSelection", remove, "btnRemove");
    picker->findChild<QPushButton*>("btnDone")->click();
    ASSERT_TRUE(WaitFor([&] { return FindTopLevel<MultiItemPicker>() == nullptr; }));
  }

  // The visible progress dialog shown over the window, when there is one.
  template <class Dialog>
  static Dialog* ProgressOver(QWidget* window) {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<Dialog*>(widget);
          dialog && dialog->isVisible() && dialog->parentWidget() == window)
        return dialog;
    return nullptr;
  }

  // True once no progress dialog is open.
  static bool NoProgress() {
    return FindTopLevel<ProcessingRequestSmall>() == nullptr && FindTopLevel<ProcessingRequest>() == nullptr;
  }

  StandInTools tools_;
  fs::path appData_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<QWidget> owner_;
};

}  // namespace tavrin::uitest
