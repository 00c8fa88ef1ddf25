#pragma once
// StashChangeListWnd: stashes a workspace change list, in a local stash on this machine or in a
// stash on the server, or edits the description, owners and viewers of an existing stash.
//
// Create mode (Init): the change list's own file operations, the tags of the description, where
// to stash (local or server), the target (a new revision of a stash bound to the change list,
// replacing it, or a new stash), the owners (the signed-in user always among them) and viewers.
// Edit mode (InitForEdit): the stash's operations and its description, owners and viewers; the
// location and the target are fixed.
//
// The window only prepares one workspace request (stash, or edit a stash), queues it and waits
// behind the progress dialog, which reports a failure; the window then closes whatever the
// outcome. Users and groups are named "[user] <name>" and "[group] <name>" and sent as the ids of
// their names, so an id list may mix both.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/PropertyBinding.h"

namespace Ui {
class StashChangeListWnd;
}

namespace tavrin {

class Request;
class WorkspaceReader;

class StashChangeListWnd : public QDialog {
  Q_OBJECT

 public:
  // One file operation of the change list or stash.
  struct FileOpEntry {
    QString Op;
    QString File;  // repository path
  };
  // One tag of the description.
  struct TagEntry {
    QString Name;
    QString Value;
  };

  explicit StashChangeListWnd(QWidget* parent = nullptr);
  ~StashChangeListWnd() override;

  // Create mode for the workspace change list (the window keeps a copy of it).
  void Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList);
  // Edit mode for the stash.
  void InitForEdit(std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<const StashChangeList> stash);

  bool IsEditMode() const { return stash_ != nullptr; }
  const QStringList& Owners() const { return owners_; }
  const QStringList& Viewers() const { return viewers_; }
  const std::vector<FileOpEntry>& Operations() const { return ops_->Items(); }
  const std::vector<TagEntry>& Tags() const { return tags_->Items(); }
  // The target kind ("add", "replace", "create", "edit") and the stash GUID of each entry of the
  // target box (none for "create").
  const std::vector<std::string>& TargetKinds() const { return targetKinds_; }
  const std::vector<std::optional<std::string>>& TargetGuids() const { return targetGuids_; }

  // The ids of the "[user] " and "[group] " entries (the hash of the name after the prefix);
  // other entries are left out.
  static std::vector<std::int32_t> ConvertUsersAndGroupsIntoIds(const QStringList& entries);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void OnClickSubmit();
  void OnClickSelect(bool owners);
  void UpdateTargetComboBox();
  void UpdateOwnersAndViewersTextboxes();
  void UpdateTagsListView();
  void SubmitStashEdits();
  // Queues the request and closes once its progress dialog (over this window's owner) has closed.
  void QueueAndClose(const std::shared_ptr<Request>& request);
  // The name the workspace is signed in as ("" without a workspace).
  std::string SignedInUserName() const;
  QWidget* OwnerWindow() const;

  std::unique_ptr<Ui::StashChangeListWnd> ui_;
  std::unique_ptr<BoundItemModel<FileOpEntry>> ops_;
  std::unique_ptr<BoundItemModel<TagEntry>> tags_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::optional<WorkspaceCL> changeList_;
  std::shared_ptr<const StashChangeList> stash_;
  QStringList owners_;
  QStringList viewers_;
  std::vector<std::string> targetKinds_;
  std::vector<std::optional<std::string>> targetGuids_;
};

}  // namespace tavrin
