/*
 * Runs one dialog in two modes, told apart by stash_: null while a change list is being stashed,
 * set while an existing stash is edited. Init or InitForEdit fills the window; after that the
 * description box feeds the tag table and the location buttons rebuild the target box. The target
 * box is mirrored index for index by targetKinds_ and targetGuids_, and a submit in create mode
 * reads its choice from them, not from the entry's text. Owners and viewers are held as localized
 * display entries and become ids only when a request is built. Both kinds of submit end in
 * QueueAndClose.
 */
#include "UI/Windows/Stash/StashChangeListWnd.h"

#include <QCloseEvent>
#include <QCollator>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>

#include <algorithm>
#include <tuple>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/repository/Stash.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/stash/StashRequests.h"
#include "Workspace/stash/WorkspaceStashes.h"
#include "ui_StashChangeListWnd.h"

namespace tavrin {

namespace {

using StashFileOpEntry = StashChangeListWnd::FileOpEntry;
using TagEntry = StashChangeListWnd::TagEntry;

// The target box code compares these by address, which works because its loop variable is taken
// from the same constants. Once stored in targetKinds_ they are strings and are compared by
// content.
constexpr const char* kAdd = "add";
constexpr const char* kReplace = "replace";
constexpr const char* kCreate = "create";
constexpr const char* kEdit = "edit";
// A bound stash's description is cut to this many characters in the target box.
constexpr int kTargetDescriptionLength = 100;

// The table columns are given the address of this descriptor, so it is a static that outlives the
// models; the three below follow the same pattern.
const PropertyDescriptor<StashFileOpEntry>& StashOpProperty() {
  static const auto descriptor = binding::Member("Op", BoundValueType::Text, &StashFileOpEntry::Op, false);
  return descriptor;
}
const PropertyDescriptor<StashFileOpEntry>& StashFileProperty() {
  static const auto descriptor = binding::Member("File", BoundValueType::Text, &StashFileOpEntry::File, false);
  return descriptor;
}
const PropertyDescriptor<TagEntry>& NameProperty() {
  static const auto descriptor = binding::Member("Name", BoundValueType::Text, &TagEntry::Name, false);
  return descriptor;
}
const PropertyDescriptor<TagEntry>& ValueProperty() {
  static const auto descriptor = binding::Member("Value", BoundValueType::Text, &TagEntry::Value, false);
  return descriptor;
}

// The result is more than a label: ConvertUsersAndGroupsIntoIds later cuts the localized user
// prefix off again to get the name back. The format text and the prefix text must therefore agree
// in each language, and the same holds for groups.
QString UserEntry(const std::string& name) {
  return QString::fromStdString(UIText::GetByKey("StashChangeListWnd_Value_User_Format", name));
}
QString GroupEntry(const std::string& name) {
  return QString::fromStdString(UIText::GetByKey("StashChangeListWnd_Value_Group_Format", name));
}

// Sorted as the language in force orders texts.
void SortTextsByCulture(QStringList& list) {
  QCollator collator{QLocale(QString::fromStdString(LocalizationRuntime::CurrentCulture()))};
  std::stable_sort(list.begin(), list.end(),
                   [&collator](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
}

// The display entries of the ids that name a user or a group of the database; others are left out.
QStringList EntriesOf(const std::optional<std::vector<std::int32_t>>& ids, const UserDatabase& users) {
  // Users are searched before groups, so an id known to both gives the user's entry. A record
  // without a name still gives an entry, with the name part empty.
  QStringList entries;
  if (!ids) return entries;
  for (const std::int32_t id : *ids) {
    if (const User* user = users.FindUserById(id))
      entries << UserEntry(user->Name.value_or(std::string()));
    else if (const UserGroup* group = users.FindUserGroupById(id))
      entries << GroupEntry(group->Name.value_or(std::string()));
  }
  SortTextsByCulture(entries);
  return entries;
}

// Null when there is no controller, so a caller has to test the result before using it.
std::shared_ptr<const UserDatabase> ControllerUsers() {
  TavrinDC* controller = TavrinDC::Instance();
  return controller ? controller->GetUserDatabase() : nullptr;
}

}  // namespace

StashChangeListWnd::StashChangeListWnd(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::StashChangeListWnd>()) {
  ui_->setupUi(this);
  // The window deletes itself once closed. Callbacks that can arrive later therefore hold a
  // QPointer and test it first.
  setAttribute(Qt::WA_DeleteOnClose);
  ops_ = std::make_unique<BoundItemModel<StashFileOpEntry>>(std::vector<BoundItemModel<StashFileOpEntry>::Column>{
      {&StashOpProperty(), nullptr, "StashChangeListWnd_Header_Op"},
      {&StashFileProperty(), &StashFileProperty(), "StashChangeListWnd_Header_File"},
  });
  tags_ = std::make_unique<BoundItemModel<TagEntry>>(std::vector<BoundItemModel<TagEntry>::Column>{
      {&NameProperty(), &NameProperty(), "StashChangeListWnd_Header_Name"},
      {&ValueProperty(), &ValueProperty(), "StashChangeListWnd_Header_Value"},
  });
  for (auto [view, model, first] : {std::tuple<QTableView*, QAbstractItemModel*, int>{ui_->lvOps, ops_.get(), 60},
                                    std::tuple<QTableView*, QAbstractItemModel*, int>{ui_->lvTags, tags_.get(), 125}}) {
    // The model has to be set before the widths: the header has no sections to resize until a
    // model supplies the columns.
    view->setModel(model);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->horizontalHeader()->resizeSection(0, first);
    view->verticalHeader()->setDefaultSectionSize(24);
  }
  ui_->lvOps->horizontalHeader()->resizeSection(1, 650);
  ui_->lvTags->horizontalHeader()->resizeSection(1, 325);
  // The two lists share their row three to two.
  ui_->listsSplitter->setStretchFactor(0, 3);
  ui_->listsSplitter->setStretchFactor(1, 2);
  // Only the ratio counts here, as the splitter scales the sizes to the width it really has.
  ui_->listsSplitter->setSizes({3000, 2000});

  connect(ui_->btnStash, &QPushButton::clicked, this, &StashChangeListWnd::OnClickSubmit);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QWidget::close);
  connect(ui_->btnModifyOwners, &QPushButton::clicked, this, [this] { OnClickSelect(true); });
  connect(ui_->btnModifyViewers, &QPushButton::clicked, this, [this] { OnClickSelect(false); });
  // Either radio button changing (they are exclusive) lists the stashes of the other location.
  connect(ui_->rbLocal, &QRadioButton::toggled, this, [this] { UpdateTargetComboBox(); });
  // This also runs when Init or InitForEdit sets the text, not just when the user types.
  connect(ui_->DescriptionTB, &QPlainTextEdit::textChanged, this, [this] { UpdateTagsListView(); });
  UITextBinder::Bind(this);
}

StashChangeListWnd::~StashChangeListWnd() = default;

// Cancel, Escape and the end of a submit all close the window; it has no result to report.
void StashChangeListWnd::reject() { close(); }

// QDialog's own handler would call reject(), which here calls close() again, so the event is
// accepted directly.
void StashChangeListWnd::closeEvent(QCloseEvent* event) { event->accept(); }

// Gives the top-level window that contains the parent, not this window, which is about to close
// when the progress dialog needs an owner.
QWidget* StashChangeListWnd::OwnerWindow() const { return parentWidget() ? parentWidget()->window() : nullptr; }

// Prefers the name in the signed-in user's record. Without a record, or with no name in it, the
// username of the workspace settings is used, and the empty string if that is missing too.
std::string StashChangeListWnd::SignedInUserName() const {
  if (!workspace_) return {};
  const auto user = workspace_->SignedInUser();
  return user && user->Name ? *user->Name : workspace_->Settings().Username.value_or(std::string());
}

// ---- Entry points ----

void StashChangeListWnd::Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList) {
  workspace_ = std::move(workspace);
  changeList_ = changeList.CloneMe();
  // Clearing stash_ is what selects create mode. It has to happen before the location button is
  // set and the target box is filled, because UpdateTargetComboBox takes its edit branch whenever
  // stash_ is set.
  stash_.reset();
  owners_.clear();
  viewers_.clear();
  setWindowTitle(WindowText("StashChangeListWnd_Title_Stash_change_list"));
  ui_->btnStash->setText(WindowText("StashChangeListWnd_Content_Stash"));
  ui_->rbLocal->setEnabled(true);
  ui_->rbRemote->setEnabled(true);
  ui_->DescriptionTB->setPlainText(Q(changeList_->Description));
  ui_->rbLocal->setChecked(true);

  // Collects the local operations file by file, in the order of the change list's ids; one file
  // may add several rows. Without a workspace the list stays empty and SetItems clears whatever
  // the table held.
  std::vector<StashFileOpEntry> operations;
  if (workspace_)
    for (const std::uint64_t wuid : changeList_->GetCopyOfAllFileWUIDs())
      for (const auto& operation : workspace_->GetAllLocalFileOpsForWUID(wuid))
        if (operation) operations.push_back({Q(operation->Op), Q(operation->F)});
  ops_->SetItems(std::move(operations));

  UpdateTagsListView();
  // Checking rbLocal above rebuilds the box only if the button was not checked already, since
  // toggled is sent on a change alone. This call covers the other case.
  UpdateTargetComboBox();
  // Seeds the owners with the signed-in user; when no name is known the list starts empty instead
  // of holding an entry without a name.
  if (!SignedInUserName().empty()) owners_ << UserEntry(SignedInUserName());
  UpdateOwnersAndViewersTextboxes();
}

void StashChangeListWnd::InitForEdit(std::shared_ptr<WorkspaceReader> workspace,
                                     std::shared_ptr<const StashChangeList> stash) {
  // Tested before anything is changed, so a null stash leaves the window in its former state.
  if (!stash) return;
  setWindowTitle(WindowText("StashChangeListWnd_Title_EditStashChangeList"));
  ui_->btnStash->setText(WindowText("StashChangeListWnd_Button_Apply"));
  workspace_ = std::move(workspace);
  // Set before the radio buttons change, because their toggled signal can run
  // UpdateTargetComboBox, which must already see edit mode.
  stash_ = std::move(stash);
  changeList_.reset();
  owners_.clear();
  viewers_.clear();
  ui_->DescriptionTB->setPlainText(Q(stash_->Description));
  ui_->rbLocal->setChecked(stash_->IsLocal);
  // A checked button of an exclusive pair ignores setChecked(false), so the line above cannot
  // switch to a remote stash by itself. Checking rbRemote is what unchecks rbLocal.
  ui_->rbRemote->setChecked(!stash_->IsLocal);
  ui_->rbLocal->setEnabled(false);
  ui_->rbRemote->setEnabled(false);

  // Here the rows come from the operations recorded in the stash, not from the workspace's present
  // local operations as in Init.
  std::vector<StashFileOpEntry> operations;
  if (stash_->StashOperations)
    for (const auto& operation : *stash_->StashOperations)
      if (operation) operations.push_back({Q(operation->Op), Q(operation->File)});
  ops_->SetItems(std::move(operations));

  UpdateTagsListView();
  UpdateTargetComboBox();
  if (const auto users = ControllerUsers()) {
    owners_ = EntriesOf(stash_->Owners, *users);
    viewers_ = EntriesOf(stash_->Reviewers, *users);
  }
  UpdateOwnersAndViewersTextboxes();
}

// ---- Lists ----

void StashChangeListWnd::UpdateTargetComboBox() {
  QComboBox* box = ui_->cbStashTarget;
  // The box and the two vectors are emptied and filled together. An entry added to one without the
  // others would make a submit act on the wrong stash.
  box->clear();
  targetKinds_.clear();
  targetGuids_.clear();
  // Edit mode offers a single entry for the stash itself and disables the box, so the target
  // cannot change.
  if (stash_) {
    box->addItem(QString::fromStdString(UIText::GetByKey("StashChangeListWnd_Target_EditExisting_Format",
                                                         stash_->Name().value_or(std::string()),
                                                         stash_->Description.value_or(std::string()))));
    targetKinds_.push_back(kEdit);
    targetGuids_.push_back(stash_->GUID);
    box->setCurrentIndex(0);
    box->setEnabled(false);
    return;
  }
  box->setEnabled(true);
  // One call fills both lists, and only the one for the checked location is shown. Without a
  // workspace or a change list both stay empty and just the entry for a new stash remains.
  StashChangeList::RevisionList local, remote;
  if (workspace_ && changeList_)
    workspace_->Stashes().GetAssociatedStashItemsForLocalChangeList(*changeList_, local, remote);
  for (const auto& stash : ui_->rbLocal->isChecked() ? local : remote) {
    if (!stash) continue;
    // Line breaks become spaces because an entry is a single line. A text of 120 characters is
    // then cut to its first 100 and ends in three dots.
    QString description =
        QString::fromStdString(Utils::ReplaceEOLWithSpaces(stash->Description.value_or(std::string())));
    if (description.size() >= kTargetDescriptionLength)
      description = description.left(kTargetDescriptionLength) + QStringLiteral("...");
    // An Id of 0 is not formatted; the entry is built with an empty name instead.
    const std::string name = stash->Id != 0 ? StashChangeList::FormatId(stash->Id) : std::string();
    // Each stash gives two neighbouring entries, add before replace. With three stashes the add
    // entries are at 0, 2 and 4, the replace entries at 1, 3 and 5, and the new stash at 6.
    for (const char* kind : {kAdd, kReplace}) {
      const char* key = kind == kAdd ? "StashChangeListWnd_Target_AddRevision_Format"
                                     : "StashChangeListWnd_Target_ReplaceExisting_Format";
      box->addItem(QString::fromStdString(UIText::GetByKey(key, name, description.toStdString())));
      targetKinds_.push_back(kind);
      targetGuids_.push_back(stash->GUID);
    }
  }
  // Added last and without conditions, so in create mode the box is never empty. It carries no
  // GUID; OnClickSubmit makes one.
  box->addItem(WindowText("StashChangeListWnd_Target_CreateNew"));
  targetKinds_.push_back(kCreate);
  targetGuids_.push_back(std::nullopt);
  // With bound stashes the first target adds a revision to the first of them.
  box->setCurrentIndex(0);
}

// The text boxes are for display only. Requests are built from owners_ and viewers_, so any change
// to those lists must be followed by this call.
void StashChangeListWnd::UpdateOwnersAndViewersTextboxes() {
  ui_->tbOwners->setText(owners_.join(QStringLiteral(", ")));
  ui_->tbViewers->setText(viewers_.join(QStringLiteral(", ")));
}

// Evaluates the whole description again and replaces all rows. When no tags result, the empty list
// clears the table.
void StashChangeListWnd::UpdateTagsListView() {
  std::vector<TagEntry> rows;
  if (const auto tags = Utils::EvaluateTags(ui_->DescriptionTB->toPlainText().toStdString()))
    for (const auto& [name, value] : *tags)
      rows.push_back({QString::fromStdString(name), QString::fromStdString(value)});
  tags_->SetItems(std::move(rows));
}

void StashChangeListWnd::OnClickSelect(bool owners) {
  const auto users = ControllerUsers();
  if (!users) return;
  // Groups are offered first, then users, each in the database's own order. The entries are made
  // by the same functions as those in owners_ and viewers_, so the current ones can be matched by
  // text.
  QStringList choices;
  if (users->UserGroups)
    for (const auto& group : *users->UserGroups)
      if (group) choices << GroupEntry(group->Name.value_or(std::string()));
  if (users->Users)
    for (const auto& user : *users->Users)
      if (user) choices << UserEntry(user->Name.value_or(std::string()));
  auto* picker = new MultiItemPicker(choices, owners ? owners_ : viewers_);
  QPointer<StashChangeListWnd> self(this);
  connect(picker, &QDialog::finished, this, [self, picker, owners](int) {
    // Without chosen items the picker was left without a result, and the lists keep their former
    // content.
    if (!self || !picker->ChosenItems()) return;
    QStringList chosen = *picker->ChosenItems();
    if (owners) {
      // The signed-in user always remains an owner.
      const std::string name = self->SignedInUserName();
      // If ann is signed in and only bob is chosen, ann is appended after bob; if she was chosen
      // too, nothing is added. With no known name the choice is taken as it is.
      if (const QString me = UserEntry(name); !name.empty() && !chosen.contains(me)) chosen << me;
      self->owners_ = std::move(chosen);
    } else {
      self->viewers_ = std::move(chosen);
    }
    self->UpdateOwnersAndViewersTextboxes();
  });
  ShowOverOwner(picker, this);
}

// Cuts the prefix off and hashes the rest: "[group] dev" gives the hash of "dev". No database is
// consulted, so a name need not exist there. The order of the entries and any duplicates carry
// over into the ids.
std::vector<std::int32_t> StashChangeListWnd::ConvertUsersAndGroupsIntoIds(const QStringList& entries) {
  const QString userPrefix = WindowText("StashChangeListWnd_Value_User_Prefix");
  const QString groupPrefix = WindowText("StashChangeListWnd_Value_Group_Prefix");
  std::vector<std::int32_t> ids;
  for (const QString& entry : entries) {
    QString name;
    if (entry.startsWith(userPrefix))
      name = entry.mid(userPrefix.size());
    else if (entry.startsWith(groupPrefix))
      name = entry.mid(groupPrefix.size());
    else
      continue;
    ids.push_back(TavrinStringExtension::TavrinHashCode(name.toStdString()));
  }
  return ids;
}

// ---- Submitting ----

void StashChangeListWnd::OnClickSubmit() {
  if (!workspace_) return;
  // Edit mode leaves here, so the test for an empty description and the target choice below belong
  // to create mode alone.
  if (stash_) return SubmitStashEdits();
  const QString description = ui_->DescriptionTB->toPlainText();
  // A description of blanks only is a description.
  if (description.isEmpty()) {
    ErrorMessage::ShowAsync(this, WindowText("StashChangeListWnd_Error_InvalidDescription_Title"),
                            WindowText("StashChangeListWnd_Error_InvalidDescription_Message"));
    return;
  }
  const int index = ui_->cbStashTarget->currentIndex();
  // Guards the lookups in the two vectors. With no current entry the index is -1, and the submit
  // is treated as the creation of a new stash.
  const bool inRange = index >= 0 && index < static_cast<int>(targetKinds_.size());
  const std::string kind = inRange ? targetKinds_[static_cast<std::size_t>(index)] : kCreate;
  std::optional<std::string> guid = inRange ? targetGuids_[static_cast<std::size_t>(index)] : std::nullopt;
  // A new stash gets its GUID here, on the client. An entry whose stash has no GUID gets a fresh
  // one as well, so the request never lacks a target.
  if (kind == kCreate || !guid) guid = NewGuidString();

  auto request = std::make_shared<RequestStashChangeList>();
  request->TargetStashGUID = *guid;
  request->SourceChangeList = changeList_;
  request->Description = description.toStdString();
  request->Owners = ConvertUsersAndGroupsIntoIds(owners_);
  request->Reviewers = ConvertUsersAndGroupsIntoIds(viewers_);
  request->Local = ui_->rbLocal->isChecked();
  // Adding a revision and creating a stash both send false; they differ only in whether the target
  // GUID is an existing stash's or a new one.
  request->Replace = kind == kReplace;
  request->UpdateChangeListDescription = true;
  QueueAndClose(request);
}

// Sends only what edit mode lets the user change, together with the GUID that finds the stash.
// Location and operations are not part of the request.
void StashChangeListWnd::SubmitStashEdits() {
  auto request = std::make_shared<RequestEditStashChangeList>();
  request->StashGUID = stash_->GUID.value_or(std::string());
  request->Description = ui_->DescriptionTB->toPlainText().toStdString();
  request->Owners = ConvertUsersAndGroupsIntoIds(owners_);
  request->Reviewers = ConvertUsersAndGroupsIntoIds(viewers_);
  QueueAndClose(request);
}

void StashChangeListWnd::QueueAndClose(const std::shared_ptr<Request>& request) {
  // The request is queued first; the dialog is then tied to that same request object to follow it.
  // Both callers have made sure that workspace_ is set, as it is dereferenced here without a test.
  workspace_->AddRequest(request);
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(OwnerWindow());
  // The user may close this window, and so delete it, before the dialog ends. The pointer is then
  // null and the callback does nothing.
  QPointer<StashChangeListWnd> self(this);
  // Without an owner the dialog is not awaited and the window closes at once.
  dialog->ShowDialogAsync([self] {
    if (self) self->close();
  });
}

}  // namespace tavrin
