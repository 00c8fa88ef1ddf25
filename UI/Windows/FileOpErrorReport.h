#pragma once
// FileOpErrorReport: the per-file errors of failed workspace file operations, shown one report
// at a time when a progress dialog finishes a failed request. The main window queues the errors
// each workspace raises (posted to the user-interface thread); a progress dialog whose request
// failed asks TryShowPendingAsync first and shows its own failure only when no report was shown.
// The window lists the errors grouped by result code (the codes in the order they first occur,
// each group expanded, its files in the order given) and closes with Continue.
//
// Thread contract: Queue from any thread (the queue has its own lock); the rest on the
// user-interface thread. The lock is never held while a window is made or shown.
#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

#include "Common/base/TavrinResult.h"

class QTreeWidget;

namespace Ui {
class FileOpErrorReport;
}

namespace tavrin {

class FileOpErrorReport : public QDialog {
  Q_OBJECT

 public:
  // Appends a copy of the errors to the process-wide queue; an empty list is ignored.
  static void Queue(const std::vector<FileOperationError>& errors);
  // Takes the oldest queued report and shows it: modal over the owner, `closed` running once it
  // has closed; without an owner modeless, `closed` at once. False, and `closed` never runs, when
  // no report was waiting.
  static bool TryShowPendingAsync(QWidget* owner, std::function<void()> closed = {});
  // The reports waiting to be shown.
  static std::size_t PendingCount();

  explicit FileOpErrorReport(QWidget* parent = nullptr);
  ~FileOpErrorReport() override;
  // Fills the window's tree from the errors (font size 11, one expanded node per result code).
  void Initialize(const std::vector<FileOperationError>& errors);
  // The tree Initialize made (null before).
  QTreeWidget* Tree() const { return tree_; }

 private:
  std::unique_ptr<Ui::FileOpErrorReport> ui_;
  QTreeWidget* tree_ = nullptr;
};

}  // namespace tavrin
