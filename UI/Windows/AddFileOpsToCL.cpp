/*
 * Completes a prepared request with a target change list and a description, then queues it. Init
 * checks that the request fits the mode and builds positions_, whose indexes match the combo box
 * entries one to one; both the description box and Ok look up the selection there. Refilling the
 * combo box, at setup or after a language change, is shielded by refilling_ so that the
 * description is updated once at the end. Ok completes and queues the request, closes the dialog
 * and, depending on the mode, opens a progress dialog.
 */
#include "UI/Windows/AddFileOpsToCL.h"

#include <QPushButton>

#include "Common/files/UtilsPaths.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_AddFileOpsToCL.h"

namespace tavrin {

namespace {

constexpr qsizetype kShownDescriptionLength = 100;

// Makes one line of a description for the combo box. A text of 100 UTF-16 units is shown whole;
// one of 101 is cut to 100 and gets three dots, so the result can be 103 long.
QString ListText(const std::string& description) {
  QString text = QString::fromStdString(Utils::ReplaceEOLWithSpaces(description));
  if (text.size() <= kShownDescriptionLength) return text;
  QString shown = text.left(kShownDescriptionLength);
  // A character outside the basic plane takes two units. If the cut falls between them, the first
  // is dropped too, leaving 99 units before the dots.
  if (shown.back().isHighSurrogate()) shown.chop(1);  // never half a character
  return shown + QStringLiteral("...");
}

// Sets the target and the description of a request of type R; false for another type.
template <class R>
R* Complete(Request& request, const std::optional<WorkspaceCL>& target, const std::string& description) {
  auto* typed = dynamic_cast<R*>(&request);
  if (!typed) return nullptr;
  // The request gets its own clone, so the entry in positions_ stays intact. An empty optional
  // stands for a new change list.
  typed->TargetChangeList = target ? std::optional<WorkspaceCL>(target->CloneMe()) : std::nullopt;
  typed->Description = description;
  return typed;
}

// Picks the request type for the mode at run time; the typed pointer converts to true when the
// cast succeeded. The lock choice matters for mark-for-edit alone and is ignored in the other
// modes.
bool Complete(int mode, Request& request, const std::optional<WorkspaceCL>& target, const std::string& description,
              bool lockAsWell) {
  switch (mode) {
    case AddFileOpsToCL::kMarkForAdd:
      return Complete<RequestMarkForAdd>(request, target, description);
    case AddFileOpsToCL::kMarkForDelete:
      return Complete<RequestMarkForDelete>(request, target, description);
    case AddFileOpsToCL::kMarkForEdit:
      if (auto* edit = Complete<RequestMarkForEdit>(request, target, description)) {
        edit->LockAsWell = lockAsWell;
        return true;
      }
      return false;
    case AddFileOpsToCL::kMove:
      return Complete<RequestMove>(request, target, description);
    case AddFileOpsToCL::kRename:
      return Complete<RequestRename>(request, target, description);
    case AddFileOpsToCL::kMoveFileOps:
      return Complete<RequestMoveFileOpsToWorkspaceCL>(request, target, description);
    default:
      return false;
  }
}

// Tests the same pairs of mode and type as Complete, but changes nothing. A new mode must be added
// to both switches: missing here, Init refuses it; missing there, Ok does nothing.
bool FitsMode(int mode, const Request& request) {
  switch (mode) {
    case AddFileOpsToCL::kMarkForAdd:
      return dynamic_cast<const RequestMarkForAdd*>(&request);
    case AddFileOpsToCL::kMarkForDelete:
      return dynamic_cast<const RequestMarkForDelete*>(&request);
    case AddFileOpsToCL::kMarkForEdit:
      return dynamic_cast<const RequestMarkForEdit*>(&request);
    case AddFileOpsToCL::kMove:
      return dynamic_cast<const RequestMove*>(&request);
    case AddFileOpsToCL::kRename:
      return dynamic_cast<const RequestRename*>(&request);
    case AddFileOpsToCL::kMoveFileOps:
      return dynamic_cast<const RequestMoveFileOpsToWorkspaceCL*>(&request);
    default:
      return false;
  }
}

}  // namespace

AddFileOpsToCL::AddFileOpsToCL(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::AddFileOpsToCL>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  language_ = std::make_unique<LocalizationSubscription>([this] { UpdateChangeListItems(); });
  language_->Subscribe();
  connect(ui_->ChangeListCB, &QComboBox::currentIndexChanged, this, &AddFileOpsToCL::OnSelectionChanged);
  connect(this, &QDialog::finished, this, &AddFileOpsToCL::OnClosed);
  connect(ui_->btnOk, &QPushButton::clicked, this, &AddFileOpsToCL::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

AddFileOpsToCL::~AddFileOpsToCL() = default;

bool AddFileOpsToCL::Init(int mode, std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<Request> request,
                          bool offerLock) {
  // Copied in a separate statement because the next one moves the workspace pointer away, and the
  // order in which arguments are evaluated is not fixed.
  std::vector<WorkspaceCL> changeLists = workspace ? workspace->CopyWorkspaceChangeLists() : std::vector<WorkspaceCL>();
  return Init(mode, std::move(workspace), std::move(request), offerLock, std::move(changeLists));
}

bool AddFileOpsToCL::Init(int mode, std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<Request> request,
                          bool offerLock, std::vector<WorkspaceCL> changeLists) {
  // Checked before the first member is assigned, so a refused call leaves an earlier setup
  // untouched.
  if (!request || !FitsMode(mode, *request)) return false;
  mode_ = mode;
  workspace_ = std::move(workspace);
  request_ = std::move(request);
  positions_.clear();
  positions_.emplace_back(std::nullopt);
  // Lists without a description are skipped here, not hidden later, which keeps the indexes
  // aligned: with A, B without description, and C, the positions are new, A, C.
  for (auto& changeList : changeLists)
    if (changeList.Description) positions_.emplace_back(std::move(changeList));
  ui_->chkLock->setVisible(offerLock);
  ui_->chkLock->setCheckState(Qt::Unchecked);
  // Must run before the description box is disabled below, because it ends by enabling that box
  // for the selected entry.
  UpdateChangeListItems();
  // Editable only once the user changes the selection.
  ui_->DescriptionTB->setEnabled(false);
  return true;
}

void AddFileOpsToCL::UpdateChangeListItems() {
  // The language subscription starts in the constructor, so a change can arrive before Init has
  // filled the positions.
  if (positions_.empty()) return;
  const int remembered = ui_->ChangeListCB->currentIndex();
  QStringList texts;
  for (const auto& position : positions_)
    texts << (position ? ListText(position->Description.value_or(""))
                       : UIString("ChangeListsView_Menu_CreateNewChangeList"));
  // Clearing, adding and selecting each can emit currentIndexChanged while the box is half filled.
  // The flag makes OnSelectionChanged ignore those signals.
  refilling_ = true;
  ui_->ChangeListCB->clear();
  ui_->ChangeListCB->addItems(texts);
  const int count = static_cast<int>(texts.size());
  // An empty box reports -1, so the first fill selects entry 1, the first existing change list, or
  // entry 0 when there is just the "new" entry. A later fill keeps the index.
  int selected = remembered >= 0 ? remembered : (count >= 2 ? 1 : count - 1);
  // Needed when a refill has fewer entries: a remembered 4 with 3 entries becomes 2.
  if (selected >= count) selected = count - 1;
  ui_->ChangeListCB->setCurrentIndex(selected);
  refilling_ = false;
  UpdateDescriptionForSelection();
}

void AddFileOpsToCL::UpdateDescriptionForSelection() {
  const int selected = ui_->ChangeListCB->currentIndex();
  if (selected < 0 || selected >= static_cast<int>(positions_.size())) {
    ui_->DescriptionTB->clear();
    ui_->DescriptionTB->setEnabled(false);
    return;
  }
  const std::optional<WorkspaceCL>& changeList = positions_[static_cast<std::size_t>(selected)];
  ui_->DescriptionTB->setEnabled(true);
  if (changeList) {
    ui_->DescriptionTB->setPlainText(QString::fromStdString(changeList->Description.value_or("")));
    // The default change list is recognised by its name, not its description. Read-only still lets
    // the user select and copy the text.
    ui_->DescriptionTB->setReadOnly(changeList->Name() == WorkspaceCL::DefaultName);
  } else {
    ui_->DescriptionTB->clear();
    ui_->DescriptionTB->setReadOnly(false);
  }
}

void AddFileOpsToCL::OnSelectionChanged() {
  if (!refilling_) UpdateDescriptionForSelection();
}

void AddFileOpsToCL::OnClickOk() {
  const int selected = ui_->ChangeListCB->currentIndex();
  // queued_ stops a second click from queuing the same request object again.
  if (selected < 0 || selected >= static_cast<int>(positions_.size()) || !request_ || queued_) return;
  const std::string description = ui_->DescriptionTB->toPlainText().toStdString();
  if (!Complete(mode_, *request_, positions_[static_cast<std::size_t>(selected)], description,
                ui_->chkLock->checkState() == Qt::Checked))
    return;
  queued_ = true;
  if (workspace_) workspace_->AddRequest(request_);
  // Shown without an owner, the dialog's own window is closing: the progress then stands alone.
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  const bool showProgress = mode_ != kMoveFileOps && workspace_;
  // accept() emits finished, and an opener may delete the dialog in response. Everything needed
  // afterwards is therefore held in locals, and no member is touched below.
  std::shared_ptr<WorkspaceReader> workspace = workspace_;
  std::shared_ptr<Request> request = request_;
  accept();
  if (!showProgress) return;
  auto* progress = new ProcessingRequest();
  progress->Init(std::move(workspace), std::move(request));
  progress->SetOwnerWindow(owner);
  progress->ShowDialog();
}

// Drops the language subscription and the signal connections, so the dialog serves one use: shown
// again, it would no longer follow the selection.
void AddFileOpsToCL::OnClosed() {
  language_->Unsubscribe();
  disconnect(ui_->ChangeListCB, &QComboBox::currentIndexChanged, this, &AddFileOpsToCL::OnSelectionChanged);
  disconnect(this, &QDialog::finished, this, &AddFileOpsToCL::OnClosed);
}

}  // namespace tavrin
