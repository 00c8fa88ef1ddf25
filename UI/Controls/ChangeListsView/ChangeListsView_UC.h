#pragma once
// ChangeListsView_UC: the change lists of one workspace as the "Workspace changes" tab shows them:
// a header row of column titles (Id, Revisions, Merge session, Description) whose splitters resize
// the browser's row columns when released, the change-list browser (ChangeListsView) below it, and
// at the right end of the header an Attachments button with the attachment count that opens a
// pop-up with the attachments panel of the change list the selection belongs to.
//
// The host forwards the browser's three requests (a file selected, a file to show in the tree,
// the history tab) to the main window, keeps the browser's columns in step with the header, and
// keeps the attachments panel on the selected change list: a selection of one change list enables
// the button and points the panel at it (the listing is not made again while the selection stays
// in that change list); no selection, or rows of several change lists, disables the button, closes
// the pop-up and empties the panel.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace Ui {
class ChangeListsView_UC;
}

namespace tavrin {

class ChangeListAttachmentsPanel;
class ChangeListsView;
class LocalizationSubscription;
class WorkspaceReader;
class WorkspaceFile;

class ChangeListsView_UC : public QWidget {
  Q_OBJECT

 public:
  // Without a workspace: the header and an empty area, and no browser.
  explicit ChangeListsView_UC(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent = nullptr);
  ~ChangeListsView_UC() override;

  const std::shared_ptr<WorkspaceReader>& GetWorkspace() const { return workspace_; }
  // The browser (null without a workspace).
  ChangeListsView* View() const { return view_; }
  ChangeListAttachmentsPanel* AttachmentsPanel() const;
  // Redraws the browser.
  void UpdateUI();
  // Points the attachments panel at the change list of the selection, or empties it.
  void UpdateAttachmentsPanel();
  // Detaches everything before the main window drops the host.
  void Release();
  // The change list the attachments panel shows (none: no change list).
  std::optional<std::uint64_t> ShownChangeListId() const { return shownId_; }
  bool IsAttachmentsPopupOpen() const;
  // The header's column widths went to the browser (also the splitters' release does this).
  void OnChangeListColumnDefinitionPropertyChanged();

 Q_SIGNALS:
  void WorkspaceFileSelected(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                             const std::shared_ptr<tavrin::WorkspaceFile>& file);
  // The user asked to see the file in the workspace's tree.
  void WorkspaceFileNavigationRequested(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                                        const std::shared_ptr<tavrin::WorkspaceFile>& file);
  void ShowHistoryRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void OnAttachmentsButtonClick();
  void CloseAttachmentsPopup();
  void RefreshAttachmentCountLabel();
  void FitAttachmentsButton();
  void ClearPanel();

  std::unique_ptr<Ui::ChangeListsView_UC> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  ChangeListsView* view_ = nullptr;
  std::unique_ptr<LocalizationSubscription> subscription_;
  std::optional<std::uint64_t> shownId_;
};

}  // namespace tavrin
