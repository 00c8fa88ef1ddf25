#pragma once
// Support for the workspace view tests: a workspace of a temporary folder started offline (its
// tree comes from the disk by reconcile; states the server would give are set on its worker), the
// rows of a view as text, the row of a node, and clicks on rows sent as the platform sends them.
#include <QMouseEvent>

#include <thread>

#include "TestSupport/Workspaces.h"
#include "UI/Controls/WorkspaceRowModel.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {

class OfflineWorkspaceTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    folder_ = MakeTempDir("ui-tree");
  }
  void TearDown() override {
    if (workspace_) workspace_->Shutdown();
    workspace_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    UITest::TearDown();
  }
  void Start() {
    workspace_ = std::make_shared<Workspace>();
    const TavrinResult started = workspace_->Initialize(
        workspacetest::MakeSettings(workspacetest::UniqueName("tree"), folder_), workspacetest::OfflineParams());
    ASSERT_TRUE(started.Succeeded()) << started.ToString();
    ASSERT_TRUE(WaitFor([&] { return workspace_->IsStartupDone(); }, 30000));
  }
  void Write(const std::string& path, const std::string& content = "text") {
    workspacetest::WriteFile(folder_ / path.substr(1), content);
  }
  void Reconcile() {
    auto request = std::make_shared<RequestReconcileDirectory>(workspace_->WorkspacePath(), true, false);
    workspace_->AddRequest(request);
    ASSERT_TRUE(WaitFor([&] { return request->Completed(); }, 30000));
  }
  // Sets or clears state bits of a file on the worker, as the workspace would.
  void SetFlags(const std::string& path, std::int32_t bits, bool value = true) {
    ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      auto file = w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
      ASSERT_TRUE(file) << path;
      for (std::int32_t bit = 1; bit; bit <<= 1)
        if (bits & bit) file->SetFlag(bit, value);
    }));
  }
  std::shared_ptr<WorkspaceFile> File(const std::string& path) const {
    return workspace_->Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
  }
  std::shared_ptr<WorkspaceDirectory> Directory(const std::string& path) const {
    return workspace_->Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID(path));
  }

  fs::path folder_;
  std::shared_ptr<Workspace> workspace_;
};

// The rows of the view as it reads them.
inline QStringList Rows(const WorkspaceView& view) {
  QStringList rows;
  const auto* model = view.RowModel();
  for (int i = 0; i < model->rowCount(); ++i) rows << model->data(model->index(i)).toString();
  return rows;
}

// The row of the node (by workspace-relative path; "" is the root), null when not shown.
inline WorkspaceView::WorkspaceListViewItem* RowOf(const WorkspaceView& view, const std::string& path) {
  for (auto* row : view.VisibleItems()) {
    if (auto* directory = row->AsDirectory(); directory && directory->Directory && directory->Directory->Name() == path)
      return row;
    if (auto* file = row->AsFile(); file && file->File && file->File->Name() == path) return row;
  }
  return nullptr;
}

inline QRect RectOf(const WorkspaceView& view, const WorkspaceView::WorkspaceListViewItem* row) {
  return view.visualRect(view.RowModel()->index(view.RowModel()->IndexOf(row)));
}

// A mouse event on the viewport at a point that may lie between pixels.
inline void SendMouse(WorkspaceView& view, QEvent::Type type, QPointF at, Qt::MouseButton button,
                      Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* viewport = view.viewport();
  QMouseEvent event(type, at, viewport->mapToGlobal(at), button, buttons, modifiers);
  QApplication::sendEvent(viewport, &event);
}

inline void Click(WorkspaceView& view, QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                  Qt::MouseButton button = Qt::LeftButton) {
  SendMouse(view, QEvent::MouseButtonPress, at, button, button, modifiers);
  SendMouse(view, QEvent::MouseButtonRelease, at, button, Qt::NoButton, modifiers);
}

// A double click as the platform delivers it: the second press comes as the double click.
inline void DoubleClick(WorkspaceView& view, QPointF at) {
  Click(view, at);
  SendMouse(view, QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
  SendMouse(view, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

// True when the key reached the view and the view took it.
inline bool SendKey(WorkspaceView& view, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(&view, &event);
  return event.isAccepted();
}

}  // namespace tavrin::uitest
