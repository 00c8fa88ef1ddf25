/*
 * Lets the user pick a change list and turns the pick into a queued sync request. Init stores the
 * workspace and request, fills the lists and puts the newest known change list into the number
 * box. The text of that box drives the selection: each change is parsed and looked up again,
 * whether typed or set by code. Ok needs a selection; it copies the choices into the shared
 * request, queues it and hands over to a progress dialog.
 */
#include "UI/Windows/GetRevision.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "UI/Controls/ChangeListDescription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/transfer/TransferRequests.h"
#include "ui_GetRevision.h"

namespace tavrin {

namespace {

// An expander: its header button shows or hides the list below it.
void WireExpander(QToolButton* header, QWidget* content) {
  // The starting state is set by hand because the handler is connected only afterwards and so does
  // not run for it.
  header->setCheckable(true);
  header->setChecked(false);
  header->setArrowType(Qt::RightArrow);
  content->setVisible(false);
  QObject::connect(header, &QToolButton::toggled, content, [header, content](bool expanded) {
    header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    content->setVisible(expanded);
  });
}

}  // namespace

GetRevision::GetRevision(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::GetRevision>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this, [this] { RefreshCodedTexts(); });
  WireExpander(ui_->expDirectories, ui_->lbDirectories);
  WireExpander(ui_->expFiles, ui_->lbFiles);
  connect(ui_->bForce, &QCheckBox::toggled, this, [this] { UpdateForceControls(); });
  connect(ui_->tbChangeListNumber, &QLineEdit::textChanged, this, [this] { UpdateSelectedChangeList(); });
  connect(ui_->pkLatest, &QRadioButton::toggled, this, &GetRevision::OnLatestRadioButtonChecked);
  connect(ui_->pkChangeList, &QRadioButton::toggled, this, &GetRevision::OnChangeListNumberRadioButtonChecked);
  connect(ui_->btnOk, &QPushButton::clicked, this, &GetRevision::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

GetRevision::~GetRevision() = default;

void GetRevision::Init(std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<RequestSyncToRevision> request) {
  workspace_ = std::move(workspace);
  request_ = std::move(request);
  // Cleared before the lists are filled, so that no selection from an earlier workspace is still
  // there when the texts are refreshed.
  selected_.reset();
  selectedNumber_ = 0;
  PopulateSelectionLists();
  // The options start the same way whatever the request holds.
  ui_->bForce->setChecked(false);
  ui_->bDoNotChangeModifiedFiles->setChecked(true);
  ui_->bSyncOnlyFilesFromCL->setChecked(false);
  ui_->bAllowRemoveFiles->setChecked(true);
  SetNewestKnownChangeList();
  // Called directly as well, because the box emits textChanged only when its text differs. If it
  // already held the same number, the selection cleared above would stay empty.
  UpdateSelectedChangeList();
  ui_->ucChangeListDescription->SetReadOnly(true);
  // Needed for the same reason: unticking an unticked box emits no signal, so the dependent option
  // would not be brought into line.
  UpdateForceControls();
}

// Example: " cl-42 " is trimmed to "cl-42", loses its first three characters and gives 42. The
// size test comes first because number[2] needs at least three characters. Text without the dash,
// such as "CL42", is passed on whole.
std::optional<std::uint64_t> GetRevision::ParseChangeListNumber(const QString& text) {
  QString number = text.trimmed();
  if (number.size() >= 3 && number.startsWith(QLatin1String("cl"), Qt::CaseInsensitive) &&
      number[2] == QLatin1Char('-'))
    number = number.mid(3);
  std::uint64_t id = 0;
  if (!WorkspaceCL::TryParseId(number.toStdString(), id)) return std::nullopt;
  return id;
}

void GetRevision::SetNewestKnownChangeList() {
  if (!workspace_) return;
  // One pass of the workspace over its change lists: ids are shared by the whole server, so the
  // workspace's own are far apart.
  const std::uint64_t newest = workspace_->GetGreatestKnownChangeListIdNotAbove(workspace_->Settings().MostRecentCLID);
  // With no known change list (0) the box is left empty rather than showing a number that names
  // nothing.
  ui_->tbChangeListNumber->setText(newest != 0 ? QString::fromStdString(WorkspaceCL::FormatId(newest)) : QString());
}

void GetRevision::PopulateSelectionLists() {
  ui_->lbDirectories->clear();
  ui_->lbFiles->clear();
  if (workspace_ && request_) {
    // A folder or file the workspace no longer finds still gets a row, showing its WUID. The
    // counts in the headers therefore match the request, which is synced with all its ids.
    const std::string root = workspace_->WorkspacePath();
    for (std::uint64_t wuid : request_->DirectoryWUIDs) {
      const auto directory = workspace_->GetWorkspaceDirectoryByWUID(wuid);
      ui_->lbDirectories->addItem(directory ? QString::fromStdString(root + directory->Name())
                                            : QString::fromStdString(UIText::GetByKey(
                                                  "GetRevision_Value_MissingDirectory_Format", std::to_string(wuid))));
    }
    for (std::uint64_t wuid : request_->FileWUIDs) {
      const auto file = workspace_->GetWorkspaceFileByWUID(wuid);
      ui_->lbFiles->addItem(file ? QString::fromStdString(file->LockedName())
                                 : QString::fromStdString(
                                       UIText::GetByKey("GetRevision_Value_MissingFile_Format", std::to_string(wuid))));
    }
  }
  RefreshCodedTexts();
}

// Rebuilds the texts that depend on state, so it must run after the lists are filled: the headers
// take their counts from the rows. Before Init there is no workspace, and the description is left
// alone.
void GetRevision::RefreshCodedTexts() {
  ui_->expDirectories->setText(QString::fromStdString(
      UIText::GetByKey("GetRevision_Header_Directories_Format", std::to_string(ui_->lbDirectories->count()))));
  ui_->expFiles->setText(QString::fromStdString(
      UIText::GetByKey("GetRevision_Header_Files_Format", std::to_string(ui_->lbFiles->count()))));
  if (workspace_ && !selected_)
    ui_->ucChangeListDescription->SetText(UIString("GetRevision_Error_InvalidChangeListSelected"));
}

void GetRevision::UpdateSelectedChangeList() {
  if (!workspace_) return;
  // Dropped first, so that text which fails to parse or names an unknown change list cannot leave
  // the previous selection in place for Ok.
  selected_.reset();
  if (const auto number = ParseChangeListNumber(ui_->tbChangeListNumber->text()))
    selected_ = workspace_->GetChangeListById(*number);
  if (selected_) {
    ui_->ucChangeListDescription->SetText(QString::fromStdString(selected_->D.value_or("")));
    selectedNumber_ = selected_->Id;
  } else {
    ui_->ucChangeListDescription->SetText(UIString("GetRevision_Error_InvalidChangeListSelected"));
    selectedNumber_ = 0;
  }
}

// The option follows the force box both ways: ticking force turns it off, and unticking force
// turns it on again, whatever the user had set before.
void GetRevision::UpdateForceControls() {
  const bool forced = ui_->bForce->isChecked();
  ui_->bDoNotChangeModifiedFiles->setEnabled(!forced);
  ui_->bDoNotChangeModifiedFiles->setVisible(!forced);
  ui_->bDoNotChangeModifiedFiles->setChecked(!forced);
}

void GetRevision::OnLatestRadioButtonChecked(bool checked) {
  // toggled also fires when the button is switched off; the other button's handler deals with that
  // case by enabling the number box.
  if (!checked) return;
  SetNewestKnownChangeList();
  ui_->tbChangeListNumber->setEnabled(false);
}

void GetRevision::OnChangeListNumberRadioButtonChecked(bool checked) {
  if (checked) ui_->tbChangeListNumber->setEnabled(true);
}

void GetRevision::OnClickOk() {
  // Once queued_ is set, a second click cannot queue the same request again.
  if (!selected_ || !workspace_ || !request_ || queued_) return;
  request_->ChangeListId = selectedNumber_;
  request_->Force = ui_->bForce->isChecked();
  request_->KeepModified = ui_->bDoNotChangeModifiedFiles->isChecked();
  request_->RemoveAbsentFiles = ui_->bAllowRemoveFiles->isChecked();
  request_->OnlyFilesOfChangeList = ui_->bSyncOnlyFilesFromCL->isChecked();
  queued_ = true;
  // The request is shared with the queue from here on, so its fields are all written above this
  // line.
  workspace_->AddRequest(request_);
  // The window this one was shown over owns the progress (none when shown on its own).
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  // Local copies, because accept() ends this window and its handlers may release it. Nothing after
  // accept() reads a member; the owner is read beforehand too.
  std::shared_ptr<WorkspaceReader> workspace = workspace_;
  std::shared_ptr<Request> request = request_;
  accept();
  auto* progress = new ProcessingRequest();
  progress->Init(std::move(workspace), std::move(request));
  progress->SetOwnerWindow(owner);
  progress->ShowDialogAsync({});
}

}  // namespace tavrin
