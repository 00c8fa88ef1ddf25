/*
 * Turns a change list and a set of file ids into one queued workspace request once the user has
 * settled the description. Init stores its inputs in members that the other methods work from, so
 * it has to run before a submit can queue anything. OnClickSubmit picks the request type and
 * passes it to QueueAndClose, which queues it, closes the dialog and opens a progress dialog. The
 * right-click menu takes a separate path: the selected row is checked when the menu is built and
 * again when its action fires, because the file can change in between.
 */
#include "UI/Windows/SubmitChangeList.h"

#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include <filesystem>

#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/ChangeListDescription.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/transfer/TransferRequests.h"
#include "ui_SubmitChangeList.h"

namespace tavrin {

namespace {

using SubmitFileOpEntry = SubmitChangeList::FileOpEntry;

// A function-local static, because the model's columns hold the descriptor's address and it has to
// outlive them.
const PropertyDescriptor<SubmitFileOpEntry>& SubmitOpProperty() {
  static const auto descriptor = binding::Member("Op", BoundValueType::Text, &SubmitFileOpEntry::Op, false);
  return descriptor;
}
const PropertyDescriptor<SubmitFileOpEntry>& SubmitFileProperty() {
  static const auto descriptor = binding::Member("File", BoundValueType::Text, &SubmitFileOpEntry::File, false);
  return descriptor;
}

}  // namespace

SubmitChangeList::SubmitChangeList(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::SubmitChangeList>()) {
  ui_->setupUi(this);
  // The column order fixes the section numbers used below: section 0 is the operation (60 pixels),
  // section 1 the file (650). Moving a column here means moving its width too.
  ops_ = std::make_unique<BoundItemModel<SubmitFileOpEntry>>(std::vector<BoundItemModel<SubmitFileOpEntry>::Column>{
      {&SubmitOpProperty(), nullptr, "SubmitChangeList_Header_Op"},
      {&SubmitFileProperty(), &SubmitFileProperty(), "SubmitChangeList_Header_File"},
  });
  ui_->lvOps->setModel(ops_.get());
  ui_->lvOps->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ui_->lvOps->horizontalHeader()->resizeSection(0, 60);
  ui_->lvOps->horizontalHeader()->resizeSection(1, 650);
  ui_->lvOps->verticalHeader()->setDefaultSectionSize(24);
  // A right press selects the row under it and opens the operations' menu.
  ui_->lvOps->viewport()->installEventFilter(this);
  // Extra space goes to the first pane; the second, with factor 0, keeps its size while the window
  // grows.
  ui_->descriptionSplitter->setStretchFactor(0, 1);
  ui_->descriptionSplitter->setStretchFactor(1, 0);
  connect(ui_->btnSubmit, &QPushButton::clicked, this, &SubmitChangeList::OnClickSubmit);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  UITextBinder::Bind(this, [this] { RefreshTexts(); });
}

// Defaulted here because the unique_ptr needs the complete Ui::SubmitChangeList to delete it, and
// the header only forward-declares that type.
SubmitChangeList::~SubmitChangeList() = default;

QPlainTextEdit* SubmitChangeList::Description() const { return ui_->ucChangeListDescription->DescriptionBox(); }

// Changes the title in store mode only; otherwise the form's own title stays. The flag is still
// false during construction, so Init calls this again after setting it.
void SubmitChangeList::RefreshTexts() {
  if (storeLocalRevision_) setWindowTitle(WindowText(UITextId::SubmitChangeList_Title_StoreLocalRevision));
}

void SubmitChangeList::Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList,
                            std::optional<std::vector<std::uint64_t>> fileWUIDs, bool storeLocalRevision) {
  workspace_ = std::move(workspace);
  changeList_ = changeList.CloneMe();
  storeLocalRevision_ = storeLocalRevision;
  RefreshTexts();
  ui_->ucChangeListDescription->SetText(QString::fromStdString(changeList.Description.value_or(std::string())));
  // The panel gets its own shared copy, so it does not depend on the caller's change list
  // outliving Init.
  ui_->ucChangeListAttachments->Initialize(std::make_shared<const WorkspaceCL>(changeList.CloneMe()), workspace_, true);
  // No value means all files of the change list; a value holding an empty vector is taken
  // literally and covers no file.
  wuids_ = fileWUIDs ? std::move(*fileWUIDs) : changeList.GetCopyOfAllFileWUIDs();

  std::vector<SubmitFileOpEntry> rows;
  // Only the rows are limited, wuids_ stays complete. The limit counts files, not rows: 5000 files
  // are listed, 5001 give the placeholder, and a listed file with two operations takes two rows.
  // The placeholder's null file keeps it out of comparisons.
  if (wuids_.size() > kMaxListedFiles) {
    rows.push_back({QStringLiteral("-"), WindowText(UITextId::SubmitChangeList_Text_TooManyOperations), nullptr, 0});
  } else if (workspace_) {
    for (const std::uint64_t wuid : wuids_) {
      const auto file = workspace_->GetWorkspaceFileByWUID(wuid);
      for (const auto& operation : workspace_->GetAllLocalFileOpsForWUID(wuid))
        if (operation)
          rows.push_back({QString::fromStdString(operation->Op.value_or(std::string())),
                          QString::fromStdString(operation->F.value_or(std::string())), file, wuid});
    }
  }

  // One file of the default change list: the description says what is done to it.
  if (workspace_ && wuids_.size() == 1 && changeList.Id == 0) {
    // Each recognised operation overwrites the text, so the last one wins: "add" followed by
    // "edit" leaves the editing text. An operation with another name leaves the description as it
    // was.
    for (const auto& operation : workspace_->GetAllLocalFileOpsForWUID(wuids_.front())) {
      if (!operation) continue;
      const std::string file = operation->F.value_or(std::string());
      const std::string op = operation->Op.value_or(std::string());
      std::optional<UITextId> format;
      if (op == "edit")
        format = UITextId::SubmitChangeList_AutoDescription_EditingFile_Format;
      else if (op == "delete")
        format = UITextId::SubmitChangeList_AutoDescription_DeleteFile_Format;
      else if (op == "add")
        format = UITextId::SubmitChangeList_AutoDescription_AddingFile_Format;
      if (format) ui_->ucChangeListDescription->SetText(QString::fromStdString(UIText::Get(*format, file)));
    }
  }
  ops_->SetItems(std::move(rows));
}

void SubmitChangeList::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus moves to the description on the first show only, so showing the window again does not
  // take it from another control.
  if (!firstShow_) return;
  firstShow_ = false;
  Description()->setFocus();
}

void SubmitChangeList::OnClickSubmit() {
  const QString description = Description()->toPlainText();
  // Only the empty text is refused: blanks are a description.
  if (description.isEmpty()) {
    ErrorMessage::ShowAsync(this, WindowText(UITextId::SubmitChangeList_Error_InvalidDescription_Title),
                            WindowText(UITextId::SubmitChangeList_Error_InvalidDescription_Message));
    return;
  }
  if (!workspace_ || !changeList_) return;
  // Looked up before the dialog closes, since the progress dialog is placed over this window
  // rather than over the closing one.
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (!storeLocalRevision_) {
    auto request = std::make_shared<RequestSubmitWorkspaceCL>();
    request->ChangeList = changeList_->CloneMe();
    request->FileWUIDs = wuids_;
    request->Description = description.toStdString();
    QueueAndClose(request, owner);
    return;
  }
  auto store = std::make_shared<RequestSaveLocalChangeListRevision>();
  store->ChangeList = changeList_->CloneMe();
  store->Description = description.toStdString();
  // Id 0 is the default change list, which needs the user's consent first; a change list with
  // another id is stored straight away.
  if (changeList_->Id != 0) {
    QueueAndClose(store, owner);
    return;
  }
  // The answer arrives after this method has returned, when the dialog or its owner may be gone.
  // Guarded pointers turn null in that case, while the captured store keeps the request alive.
  QPointer<SubmitChangeList> self(this);
  QPointer<QWidget> ownerAlive(owner);
  ConfirmAction::ShowAsync(this, WindowText(UITextId::SubmitChangeList_Confirm_SaveChangeList_Title),
                           WindowText(UITextId::SubmitChangeList_Confirm_SaveChangeList_Message),
                           WindowText(UITextId::SubmitChangeList_Confirm_SaveChangeList_ProceedButton), QString(), true,
                           330, [self, ownerAlive, store](int answer) {
                             if (!self) return;
                             // Any answer but 1 closes the dialog with nothing queued.
                             if (answer != 1) {
                               self->close();
                               return;
                             }
                             self->QueueAndClose(store, ownerAlive.data());
                           });
}

void SubmitChangeList::QueueAndClose(const std::shared_ptr<Request>& request, QWidget* owner) {
  queued_ = request;
  // A local reference keeps the reader usable for the progress dialog whatever close() does to
  // this window.
  std::shared_ptr<WorkspaceReader> workspace = workspace_;
  workspace->AddRequest(request);
  close();
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace, request);
  dialog->SetOwnerWindow(owner);
  dialog->ShowDialogAsync(nullptr);
}

// ---- Operations' menu ----

bool SubmitChangeList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->lvOps->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::RightButton) {
      // A press outside every row keeps the row selected before.
      const QModelIndex at = ui_->lvOps->indexAt(press->position().toPoint());
      if (at.isValid())
        ui_->lvOps->selectionModel()->setCurrentIndex(at,
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      UpdateOperationsContextMenu();
      menu_->popup(press->globalPosition().toPoint());
      // Consumes the press, so the table does not handle it a second time after the row was
      // selected here.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// The returned pointer refers into the model's items and is valid only until Init replaces them,
// so callers fetch it anew instead of storing it.
const SubmitChangeList::FileOpEntry* SubmitChangeList::TryGetSelectedComparisonFile() const {
  const QModelIndexList selected = ui_->lvOps->selectionModel()->selectedRows();
  if (selected.isEmpty()) return nullptr;
  const auto& rows = ops_->Items();
  const int row = selected.front().row();
  if (row < 0 || row >= static_cast<int>(rows.size())) return nullptr;
  const SubmitFileOpEntry& entry = rows[static_cast<std::size_t>(row)];
  if (!entry.WorkspaceFile || entry.Op == QLatin1String("delete")) return nullptr;
  if (!entry.WorkspaceFile->Has(kPresentOnWorkspace) || !entry.WorkspaceFile->Has(kPresentOnDepot)) return nullptr;
  std::error_code ec;
  const std::string path = DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), entry.WorkspaceFile.get());
  // The error_code overload reports a failed lookup as "does not exist" instead of throwing.
  if (path.empty() || !std::filesystem::exists(path, ec)) return nullptr;
  return &entry;
}

// The revision count doubles as the latest revision number. With 3 revisions, revision 3 is
// examined: an edit there returns 3, a deletion returns 0 because there is no content to compare
// with.
std::int32_t SubmitChangeList::ComparableLatestRevision() const {
  const SubmitFileOpEntry* entry = TryGetSelectedComparisonFile();
  if (!entry) return 0;
  // One consistent read of the revisions the worker may be adding to.
  const WorkspaceFile::RevisionSnapshot revisions = entry->WorkspaceFile->SnapshotRevisions();
  if (revisions.Count == 0) return 0;
  const ChangeList::Operation* latest = revisions.OperationAtRevision(revisions.Count);
  if (latest && latest->Op == std::string_view(FileOperationNames::Delete)) return 0;
  return revisions.Count;
}

void SubmitChangeList::UpdateOperationsContextMenu() {
  // Deleted later rather than at once, because the old menu may still be on the call stack when a
  // new one is built.
  if (menu_) menu_->deleteLater();
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("OperationsMenu"));
  if (ComparableLatestRevision() == 0) return;
  QAction* compare = DeskClientUtils::CreateCompareMenuItem(UITextId::DeskUtils_Menu_CompareAgainstLatestRevision,
                                                            std::nullopt, menu_);
  connect(compare, &QAction::triggered, this, &SubmitChangeList::OnOperationsCompareAgainstLatestRevision);
  menu_->addAction(compare);
}

void SubmitChangeList::OnOperationsCompareAgainstLatestRevision() {
  // Asks again instead of using the number from when the menu was built: a revision may have been
  // added, or the local file removed, while the menu was open.
  if (const std::int32_t latest = ComparableLatestRevision()) RunSelectedOperationComparison(latest);
}

void SubmitChangeList::RunSelectedOperationComparison(std::int32_t revision) {
  const SubmitFileOpEntry* entry = TryGetSelectedComparisonFile();
  if (!entry) return;
  CompareSource local;
  local.Kind = CompareSourceKind::LocalFile;
  local.Path = DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), entry->WorkspaceFile.get());
  local.Revision = 0;
  CompareSource depot;
  depot.Kind = CompareSourceKind::DepotRevision;
  depot.Path = entry->WorkspaceFile->LockedName();
  depot.Revision = revision;
  DeskClientUtils::RunCompareAgainst(workspace_, local, depot, window());
}

}  // namespace tavrin
