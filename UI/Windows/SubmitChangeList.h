#pragma once
// SubmitChangeList: submits a workspace change list to the server, or only some of its files, or
// stores the change list as a new local revision. The window shows the description (editable; for
// one file of the default change list it starts as "Editing file ...", "Delete file ..." or
// "Adding file ..." after the file's own operation), the change list's attachments, and the
// user's own file operations of the files it covers: one row per operation, or a single
// placeholder row when there are more than 5000 files (the submit still covers them all). A
// right press on an operation offers to compare the local file with its latest revision.
//
// The window never talks to the server: Submit checks that the description is not empty, queues
// one workspace request (submit, or save a local revision: for the default change list after the
// user agreed that its operations move to a new change list first), closes, and leaves the outcome
// to a progress dialog over its former owner. Cancel and Escape queue nothing.
//
// What it reads of the workspace are copies: the change list (and its files, taken whole), the
// user's operations of each file and the file records.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/PropertyBinding.h"

class QMenu;
class QPlainTextEdit;

namespace Ui {
class SubmitChangeList;
}

namespace tavrin {

class Request;
class WorkspaceReader;
class WorkspaceFile;

class SubmitChangeList : public QDialog {
  Q_OBJECT

 public:
  // One row of the operations list.
  struct FileOpEntry {
    QString Op;    // the operation's name ("add", "edit", ...), "-" on the placeholder row
    QString File;  // its repository path, or the too-many text on the placeholder row
    std::shared_ptr<tavrin::WorkspaceFile> WorkspaceFile;  // none on the placeholder row
    std::uint64_t WUID = 0;
  };
  // More files than this list the placeholder row only.
  static constexpr std::size_t kMaxListedFiles = 5000;

  explicit SubmitChangeList(QWidget* parent = nullptr);
  ~SubmitChangeList() override;

  // The workspace, the change list (the window keeps a copy), the files to submit (none: every file
  // of the change list as it is now) and whether to store a local revision instead.
  void Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList,
            std::optional<std::vector<std::uint64_t>> fileWUIDs, bool storeLocalRevision);

  const std::vector<FileOpEntry>& Operations() const { return ops_->Items(); }
  const std::vector<std::uint64_t>& FileWUIDs() const { return wuids_; }
  bool StoresLocalRevision() const { return storeLocalRevision_; }
  QPlainTextEdit* Description() const;
  // The request Submit queued (null before).
  const std::shared_ptr<Request>& QueuedRequest() const { return queued_; }

  // The operations list's menu for the selected row (a new one each time; it may be empty).
  void UpdateOperationsContextMenu();
  QMenu* OperationsMenu() const { return menu_; }
  // The selected row, when it names a local file that is on the depot and is not being deleted.
  const FileOpEntry* TryGetSelectedComparisonFile() const;
  // Compares the selected row's local file with its latest revision, when it still can.
  void OnOperationsCompareAgainstLatestRevision();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnClickSubmit();
  // Queues the request, closes and follows it with a progress dialog over the owner.
  void QueueAndClose(const std::shared_ptr<Request>& request, QWidget* owner);
  void RefreshTexts();
  // The latest revision of the selected row's file when it is worth comparing against (0: none).
  std::int32_t ComparableLatestRevision() const;
  void RunSelectedOperationComparison(std::int32_t revision);

  std::unique_ptr<Ui::SubmitChangeList> ui_;
  std::unique_ptr<BoundItemModel<FileOpEntry>> ops_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::optional<WorkspaceCL> changeList_;
  std::vector<std::uint64_t> wuids_;
  bool storeLocalRevision_ = false;
  std::shared_ptr<Request> queued_;
  QMenu* menu_ = nullptr;
  bool firstShow_ = true;
};

}  // namespace tavrin
