#pragma once
// ChangeListInfoUC: one submitted change list as the workspace knows it, in three tabs: its file
// operations; its description (with the tags it carries) and details (repository, branch, date,
// number, user, workspace) with the details of one chosen operation; and its attachments. The view
// changes nothing: from an operation's context menu it compares that revision of the file with the
// previous revision, with the revision the workspace holds, or with the file on disk, and the
// attachments tab queues that panel's own requests.
//
// With CollapseLargeChangeLists on (the history tab), a change list of more than 1000 operations
// first shows one row "Show all N changes" that lists them all when pressed. The file details
// always describe the operation given to Initialize; selecting another row only changes the menu.
// Showing a change list of a repository that no link of the workspace serves leaves the list, the
// file details and the attachments empty.
//
// Thread contract: user-interface thread. The workspace is read through its locking getters.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"
#include "UI/Controls/MainWindowTabs/ChangeListOperationsModel.h"

class QMenu;
class QPushButton;

namespace Ui {
class ChangeListInfoUC;
}

namespace tavrin {

class ChangeListAttachmentsPanel;
class ChangeListDescription;
class LocalizationSubscription;
class RepositoryLink;
class WorkspaceReader;
struct CompareSource;

class ChangeListInfoUC : public QWidget {
  Q_OBJECT

 public:
  using FileOpEntry = ChangeListOperationsModel::FileOpEntry;

  // Change lists with more operations than this start collapsed when collapsing is on.
  static constexpr std::size_t kCollapseThreshold = 1000;

  explicit ChangeListInfoUC(QWidget* parent = nullptr);
  ~ChangeListInfoUC() override;

  bool CollapseLargeChangeLists() const { return collapseLargeChangeLists_; }
  void SetCollapseLargeChangeLists(bool collapse) { collapseLargeChangeLists_ = collapse; }

  // Shows the change list of the workspace; the operation (none: no file details) is detailed.
  void Initialize(std::shared_ptr<const ChangeList> changeList, std::shared_ptr<WorkspaceReader> workspace,
                  std::shared_ptr<const ChangeList::Operation> operation = nullptr);
  // Empties the view and lets go of the workspace and the change list.
  void Clean();

  const std::shared_ptr<const ChangeList>& ShownChangeList() const { return changeList_; }
  const ChangeListOperationsModel& Operations() const { return *model_; }
  ChangeListAttachmentsPanel* Attachments() const;
  ChangeListDescription* Description() const;
  // The context menu the list opens on its selected row now; none when it offers nothing.
  QMenu* ContextMenu() const { return contextMenu_; }
  // The button of the expand row while the list is collapsed.
  QPushButton* ExpandButton() const { return expandButton_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::vector<FileOpEntry> BuildItemsForCurrentMode() const;
  std::vector<FileOpEntry> BuildCollapsedItems() const;
  std::vector<FileOpEntry> BuildExpandedItems() const;
  static FileOpEntry CreateExpandRow(std::size_t count);
  FileOpEntry CreateOperationRow(const std::shared_ptr<const ChangeList::Operation>& operation) const;
  void SetItems(std::vector<FileOpEntry> items);
  void OnExpandAllChangesClicked();
  void UpdateContextMenu();
  void RemoveContextMenu();
  void RefreshFileDetails();
  void ClearFileDetailsUI();
  static QString FormatMoveInformation(const ChangeList::MoveInformation& move);
  const FileOpEntry* SelectedEntry() const;

  bool CanCompareEntry(const FileOpEntry& row) const;
  static bool CanCompareAgainstPreviousRevision(const FileOpEntry& row);
  bool CanCompareAgainstCurrentWorkspaceRevision(const FileOpEntry& row, std::int32_t& current) const;
  bool CanCompareAgainstWorkspaceFile(const FileOpEntry& row, std::string& localPath) const;
  // Picks the compare tool for the left side's file, queues the comparison and follows it with a
  // progress dialog; says so when no tool is set up for that kind of file.
  void RunCompareAgainst(const CompareSource& left, const CompareSource& right);
  QWidget* OwnerWindow() const;

  std::unique_ptr<Ui::ChangeListInfoUC> ui_;
  ChangeListOperationsModel* model_ = nullptr;
  QPointer<QMenu> contextMenu_;
  QPointer<QPushButton> expandButton_;
  std::unique_ptr<LocalizationSubscription> subscription_;
  int cultureShown_ = 0;

  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<const ChangeList> changeList_;
  std::shared_ptr<RepositoryLink> link_;
  std::shared_ptr<const ChangeList::Operation> detailed_;
  bool collapseLargeChangeLists_ = false;
  bool expanded_ = false;
};

}  // namespace tavrin
