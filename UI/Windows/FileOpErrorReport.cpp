/*
 * Keeps the errors of failed file operations in a process-wide queue and shows them one report to
 * a window. Each call to Queue adds one batch under the queue's lock. TryShowPendingAsync takes
 * the oldest batch out under the same lock, then builds and shows its window with the lock
 * released. A batch leaves the queue before its window exists, so it is shown at most once.
 */
#include "UI/Windows/FileOpErrorReport.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include <deque>
#include <mutex>

#include "Common/net/UtilsEndpoints.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_FileOpErrorReport.h"

namespace tavrin {

namespace {

struct PendingReports {
  std::mutex lock;
  std::deque<std::vector<FileOperationError>> reports;
};

// A function-local static is made on first use, and C++ makes that safe when several threads
// arrive together, so Queue needs no set-up call.
PendingReports& Pending() {
  static PendingReports pending;
  return pending;
}

}  // namespace

void FileOpErrorReport::Queue(const std::vector<FileOperationError>& errors) {
  if (errors.empty()) return;
  PendingReports& pending = Pending();
  std::lock_guard guard(pending.lock);
  pending.reports.push_back(errors);
}

std::size_t FileOpErrorReport::PendingCount() {
  PendingReports& pending = Pending();
  std::lock_guard guard(pending.lock);
  return pending.reports.size();
}

bool FileOpErrorReport::TryShowPendingAsync(QWidget* owner, std::function<void()> closed) {
  std::vector<FileOperationError> report;
  {
    PendingReports& pending = Pending();
    std::lock_guard guard(pending.lock);
    if (!pending.reports.empty()) {
      report = std::move(pending.reports.front());
      pending.reports.pop_front();
    }
  }
  // An empty report can only mean that nothing was waiting, because Queue drops empty lists.
  if (report.empty()) return false;
  auto* window = new FileOpErrorReport();
  window->Initialize(report);
  // Connected before the window is shown. With an owner `closed` runs from here, without one after
  // the show below, so it runs by one path only.
  if (owner && closed) connect(window, &QDialog::finished, window, [closed] { closed(); });
  ShowOverOwner(window, owner);
  if (!owner && closed) closed();
  return true;
}

FileOpErrorReport::FileOpErrorReport(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::FileOpErrorReport>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnContinue, &QPushButton::clicked, this, &QDialog::accept);
}

FileOpErrorReport::~FileOpErrorReport() = default;

void FileOpErrorReport::Initialize(const std::vector<FileOperationError>& errors) {
  delete tree_;
  tree_ = new QTreeWidget(ui_->TheGrid);
  tree_->setObjectName(QStringLiteral("tvErrors"));
  tree_->setHeaderHidden(true);
  tree_->setFrameShape(QFrame::NoFrame);
  QFont font = tree_->font();
  font.setPixelSize(11);
  tree_->setFont(font);
  ui_->TheGridLayout->addWidget(tree_);
  // One node per result code, in the order the codes first occur.
  std::vector<std::pair<ResultCode, QTreeWidgetItem*>> groups;
  for (const FileOperationError& error : errors) {
    QTreeWidgetItem* group = nullptr;
    for (const auto& [code, node] : groups)
      if (code == error.ErrorCode) group = node;
    // Errors with codes A, B, A make two nodes: A with the first and third file, B with the
    // second.
    if (!group) {
      group = new QTreeWidgetItem(tree_, {QString::fromStdString(Utils::GetErrorCodeDescription(error.ErrorCode))});
      groups.emplace_back(error.ErrorCode, group);
    }
    new QTreeWidgetItem(group, {QString::fromStdString(error.File.value_or(""))});
  }
  // Comes last because it expands only the nodes that exist by now.
  tree_->expandAll();
}

}  // namespace tavrin
