/*
 * Lists the change lists that touched a chosen workspace file or directory, highest number first
 * and in pages, and shows the details of the selected one. A selection stores its target in
 * filters_ and runs UpdateHistoryUI, which gathers the ids, passes the change lists through
 * Accepts and fills entries_. UpdateHistoryPageUI turns one page of entries_ into rows, and
 * ShowRows selects the first, which loads the details view. A changed filter control rereads the
 * controls into filters_ and joins the same path at UpdateHistoryUI, while the page buttons only
 * redraw from entries_.
 */
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"

#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QTreeView>

#include <algorithm>
#include <map>

#include "Common/Json/JsonTypes.h"
#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/admin/Users.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ColumnFit.h"
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/CultureText.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_UCTabHistory.h"

namespace tavrin {

namespace {

using HistoryItemType = UCTabHistory::HistoryItem;

// The six shown columns: the header's section widths (a column and the 8-pixel gap after it).
constexpr int kHistoryColumnWidths[6] = {78, 93, 98, 140, 72, 600};

// The age choices, in their order, with how far back each reaches.
enum class Age { Forever, Hour, Hours8, Day, Days2, Week, Weeks2, Month, Months2 };
// SinceTicks casts an index into this table straight to Age, so both lists must keep the same
// order and length. A new age needs an entry at the same place in each, and a case in the switch.
constexpr const char* kAgeKeys[] = {
    "UCTabHistory_Filter_Forever", "UCTabHistory_Filter_1Hour",  "UCTabHistory_Filter_8Hours",
    "UCTabHistory_Filter_1Day",    "UCTabHistory_Filter_2Days",  "UCTabHistory_Filter_1Week",
    "UCTabHistory_Filter_2Weeks",  "UCTabHistory_Filter_1Month", "UCTabHistory_Filter_2Months"};

// Converts to the tick scale of change list times: 10,000 ticks to a millisecond, counted from an
// earlier origin than Unix time. One second after the Unix epoch is 1,000 ms, which gives
// 10,000,000 plus UnixEpochTicks.
std::uint64_t TicksOf(const QDateTime& utc) {
  return static_cast<std::uint64_t>(utc.toMSecsSinceEpoch() * 10'000 + DateTime::UnixEpochTicks);
}

// The cut-off of an age choice, from now (0: no limit).
std::uint64_t SinceTicks(const QString& choice) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The choice arrives as the text shown in the box, so it is compared with the words of the
  // language in force. A text that matches none keeps index 0, which is Forever, and the result is
  // 0.
  int which = 0;
  for (int i = 0; i < static_cast<int>(std::size(kAgeKeys)); ++i)
    if (choice == UIString(kAgeKeys[i])) which = i;
  switch (static_cast<Age>(which)) {
    case Age::Hour:
      return TicksOf(now.addSecs(-3600));
    case Age::Hours8:
      return TicksOf(now.addSecs(-8 * 3600));
    case Age::Day:
      return TicksOf(now.addDays(-1));
    case Age::Days2:
      return TicksOf(now.addDays(-2));
    case Age::Week:
      return TicksOf(now.addDays(-7));
    case Age::Weeks2:
      return TicksOf(now.addDays(-14));
    case Age::Month:
      // Months go by the calendar, not by a fixed number of days: one month back from 31 March is
      // the last day of February.
      return TicksOf(now.addMonths(-1));
    case Age::Months2:
      return TicksOf(now.addMonths(-2));
    case Age::Forever:
      break;
  }
  return 0;
}

// An absent text and an empty one both mean that no filter is set.
bool IsSet(const std::optional<std::string>& text) { return text && !text->empty(); }

// Each Field gets its own instantiation and so its own static descriptor, built on the first call
// and kept for the rest of the program. The name given on that first call stays, so a field must
// always be asked for under the same name.
template <std::string HistoryItemType::*Field>
const PropertyDescriptor<HistoryItemType>& TextProperty(const char* name) {
  static const PropertyDescriptor<HistoryItemType> descriptor =
      binding::Member(std::string(name), BoundValueType::Text, Field);
  return descriptor;
}

}  // namespace

// ---- HistoryItem ----

void UCTabHistory::HistoryItem::SetColumnWidths(const GridLength& revision, const GridLength& cl,
                                                const GridLength& user, const GridLength& date, const GridLength& op,
                                                const GridLength& description) {
  // All six widths are stored before the first notification, so a listener that reads the other
  // widths while handling one name already finds the new values. With no listener attached the
  // widths are still stored.
  RevisionColumnWidth = revision;
  CLColumnWidth = cl;
  UserColumnWidth = user;
  DateColumnWidth = date;
  OpColumnWidth = op;
  DescriptionColumnWidth = description;
  if (!PropertyChanged) return;
  for (const char* name : {"RevisionColumnWidth", "CLColumnWidth", "UserColumnWidth", "DateColumnWidth",
                           "OpColumnWidth", "DescriptionColumnWidth"})
    PropertyChanged(name);
}

const PropertyDescriptor<HistoryItemType>& HistoryItemType::RevisionProperty() {
  return TextProperty<&HistoryItemType::Revision>("Revision");
}
const PropertyDescriptor<HistoryItemType>& HistoryItemType::CLProperty() {
  return TextProperty<&HistoryItemType::CL>("CL");
}
const PropertyDescriptor<HistoryItemType>& HistoryItemType::DateProperty() {
  return TextProperty<&HistoryItemType::Date>("Date");
}
const PropertyDescriptor<HistoryItemType>& HistoryItemType::UserProperty() {
  return TextProperty<&HistoryItemType::User>("User");
}
const PropertyDescriptor<HistoryItemType>& HistoryItemType::OpProperty() {
  return TextProperty<&HistoryItemType::Op>("Op");
}
const PropertyDescriptor<HistoryItemType>& HistoryItemType::DescProperty() {
  return TextProperty<&HistoryItemType::Desc>("Desc");
}

// ---- The tab ----

UCTabHistory::UCTabHistory(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::UCTabHistory>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->historySplitter->setStretchFactor(0, 1);
  ui_->historySplitter->setStretchFactor(1, 1);
  ui_->clInfoUC->SetCollapseLargeChangeLists(true);

  // The column order here is relied on elsewhere by number: kHistoryColumnWidths, the six widths
  // copied in ApplyHistoryColumnWidths and the last column 5 in SelectRows. The tab is the model's
  // parent and deletes it.
  model_ = new BoundItemModel<HistoryItem>(
      {{&HistoryItemType::RevisionProperty(), &HistoryItemType::RevisionProperty(), "UCTabHistory_Header_Revision"},
       {&HistoryItemType::CLProperty(), &HistoryItemType::CLProperty(), "UCTabHistory_Header_CL"},
       {&HistoryItemType::UserProperty(), &HistoryItemType::UserProperty(), "UCTabHistory_Header_User"},
       {&HistoryItemType::DateProperty(), &HistoryItemType::DateProperty(), "UCTabHistory_Header_Date"},
       {&HistoryItemType::OpProperty(), &HistoryItemType::OpProperty(), "UCTabHistory_Header_Op"},
       {&HistoryItemType::DescProperty(), &HistoryItemType::DescProperty(), "UCTabHistory_Header_Description"}},
      this);
  model_->SetMinimumRowHeight(28);
  ui_->lvHistory->setModel(model_);
  QHeaderView* header = ui_->lvHistory->header();
  header->setObjectName(QStringLiteral("historyHeaderGrid"));
  header->setStretchLastSection(true);
  header->setSectionsMovable(false);
  QFont bold = header->font();
  bold.setWeight(QFont::Bold);
  header->setFont(bold);
  for (int column = 0; column < 6; ++column) header->resizeSection(column, kHistoryColumnWidths[column]);
  // Connected after the starting sizes are set, so only later changes, by the user or by the
  // layout, are copied into the rows.
  connect(header, &QHeaderView::sectionResized, this, [this] { ApplyHistoryColumnWidths(); });

  // The filters open below their button as a pop-up that closes on a click outside it.
  ui_->filterPopup->setWindowFlags(Qt::Popup);
  ui_->filterPopup->hide();
  connect(ui_->btnFilters, &QPushButton::clicked, this, [this] { ToggleFilterPopup(); });
  connect(ui_->btnCloseFilters, &QPushButton::clicked, ui_->filterPopup, &QWidget::hide);
  connect(ui_->btnResetFilters, &QPushButton::clicked, this, [this] { ResetHistoryTabFilters(); });
  // Refilling a box in code raises these signals just as a user's choice does, which is why
  // ResetHistoryTabFilters sets suppressFilterEvents_ while it works.
  for (QComboBox* box :
       {ui_->cbHistoryFilterUser, ui_->cbHistoryFilterRepository, ui_->cbHistoryFilterTags, ui_->cbHistoryFilterSince})
    connect(box, &QComboBox::currentIndexChanged, this, [this] { OnHistoryTabFilterModified(); });
  connect(ui_->tbHistoryFilterTagValue, &QLineEdit::textChanged, this, [this] { OnHistoryTabFilterModified(); });

  connect(ui_->btnHistoryPreviousPage, &QPushButton::clicked, this, [this] {
    // The buttons are also disabled at the ends, but the handlers check the range themselves, so
    // page_ stays valid however they are triggered.
    if (page_ <= 0) return;
    --page_;
    UpdateHistoryPageUI();
  });
  connect(ui_->btnHistoryNextPage, &QPushButton::clicked, this, [this] {
    const int pages = (static_cast<int>(entries_.size()) + kPageSize - 1) / kPageSize;
    if (page_ >= pages - 1) return;
    ++page_;
    UpdateHistoryPageUI();
  });

  connect(ui_->lvHistory->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { OnHistoryListSelectionChanged(); });
  connect(ui_->lvHistory, &QAbstractItemView::doubleClicked, this, [this] { OnHistoryMenuItemViewChangeList(); });
  // Both objects are watched because Qt delivers key presses to the view itself but mouse presses
  // to its viewport.
  ui_->lvHistory->installEventFilter(this);
  ui_->lvHistory->viewport()->installEventFilter(this);

  // The boxes hold translated words, and the filters are recognised by comparing those words.
  // After a language change the old texts would no longer match, so the choices are rebuilt and
  // the filters go back to their defaults.
  language_ = std::make_unique<LocalizationSubscription>([this] { ResetHistoryTabFilters(); });
  language_->Subscribe();
  // With no entries yet, this hides the paging strip until a history longer than one page is
  // loaded.
  UpdateHistoryPaginationUI();
}

UCTabHistory::~UCTabHistory() = default;

// A controller set on the tab goes before the shared instance. The result can be null, so callers
// test it.
TavrinDC* UCTabHistory::Controller() const { return controller_ ? controller_ : TavrinDC::Instance(); }

// A lookup function, when one is set, replaces the controller entirely. The workspace is found
// anew by name for each use instead of being held, so null is an ordinary result that callers must
// handle, also when no name has been stored yet.
std::shared_ptr<WorkspaceReader> UCTabHistory::FindWorkspace() const {
  if (lookup_) return filters_.WorkspaceName ? lookup_(*filters_.WorkspaceName) : nullptr;
  TavrinDC* controller = Controller();
  return controller && filters_.WorkspaceName ? controller->GetWorkspace(*filters_.WorkspaceName) : nullptr;
}

const std::vector<UCTabHistory::HistoryItem>& UCTabHistory::Rows() const { return model_->Items(); }
QTreeView* UCTabHistory::List() const { return ui_->lvHistory; }
ChangeListInfoUC* UCTabHistory::Details() const { return ui_->clInfoUC; }

void UCTabHistory::OnWorkspaceFileSelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid) {
  selectedWUID_ = wuid;
  selectedIsDirectory_ = false;
  const std::string name = workspace ? workspace->Name() : std::string();
  // Only the name and the id travel to the user-interface thread, so the queued call does not keep
  // the workspace alive. The QPointer turns the call into nothing if the tab is destroyed before
  // it runs. A null workspace travels as an empty name.
  InvokeOnUIThread([self = QPointer<UCTabHistory>(this), name, wuid] {
    if (self) self->UpdateFileHistoryUI(name, wuid, false);
  });
}

void UCTabHistory::OnWorkspaceDirectorySelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid) {
  selectedWUID_ = wuid;
  selectedIsDirectory_ = true;
  const std::string name = workspace ? workspace->Name() : std::string();
  InvokeOnUIThread([self = QPointer<UCTabHistory>(this), name, wuid] {
    if (self) self->UpdateFileHistoryUI(name, wuid, true);
  });
}

// Only the target changes here: the user, repository, tag and age filters stay as they are and
// apply to the new file or directory as well.
void UCTabHistory::UpdateFileHistoryUI(const std::string& workspaceName, std::uint64_t wuid, bool directory) {
  filters_.WorkspaceName = workspaceName;
  filters_.TargetUID = wuid;
  filters_.IsDirectory = directory;
  UpdateHistoryUI();
}

void UCTabHistory::ResetHistoryTabFilters() {
  // Without a workspace there is nothing to fill the boxes from, so the list falls back to its
  // placeholder and the details are emptied. Without a user database, further down, the boxes and
  // the list are left as they were.
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) {
    CleanFileHistoryUI();
    ui_->clInfoUC->Clean();
    RefreshFilterCount();
    return;
  }
  TavrinDC* controller = Controller();
  const std::shared_ptr<const UserDatabase> users = controller ? controller->GetUserDatabase() : nullptr;
  if (!users) {
    RefreshFilterCount();
    return;
  }
  // Clearing and filling the boxes raises a change signal again and again. Suppressing them avoids
  // rebuilding the list from half-filled boxes; one refresh follows at the end. The previous value
  // is kept so that a caller that had already suppressed events still has them suppressed
  // afterwards.
  const bool wasSuppressed = suppressFilterEvents_;
  suppressFilterEvents_ = true;

  ui_->cbHistoryFilterUser->clear();
  ui_->cbHistoryFilterUser->addItem(UIString("DeskUtils_Filter_AllUsers"));
  ui_->cbHistoryFilterUser->addItem(UIString("DeskUtils_Filter_CurrentUser"));
  if (users->Users)
    for (const auto& user : *users->Users)
      if (user) ui_->cbHistoryFilterUser->addItem(Q(user->Name.value_or("")));

  ui_->cbHistoryFilterRepository->clear();
  ui_->cbHistoryFilterRepository->addItem(UIString("WorkspaceView_Filter_AllRepositories"));
  for (const auto& link : workspace->CopyListOfRepositoryLinks())
    if (link) ui_->cbHistoryFilterRepository->addItem(Q(link->Repository()));

  ui_->cbHistoryFilterSince->clear();
  for (const char* key : kAgeKeys) ui_->cbHistoryFilterSince->addItem(UIString(key));

  QStringList tags;
  for (const std::string& tag : workspace->GetListOfUniqueChangelistTags()) tags << Q(tag);
  // The tags are sorted on their own and the all-tags choice is added before them, so it keeps
  // index 0 whatever the tags are called.
  CultureText::Sort(tags);
  ui_->cbHistoryFilterTags->clear();
  ui_->cbHistoryFilterTags->addItem(UIString("UCTabHistory_Filter_AllTags"));
  ui_->cbHistoryFilterTags->addItems(tags);

  // Index 0 is the choice without a limit in each of these boxes: all users, all repositories, all
  // tags and Forever.
  for (QComboBox* box :
       {ui_->cbHistoryFilterUser, ui_->cbHistoryFilterRepository, ui_->cbHistoryFilterTags, ui_->cbHistoryFilterSince})
    box->setCurrentIndex(0);
  ui_->tbHistoryFilterTagValue->clear();

  suppressFilterEvents_ = wasSuppressed;
  // When the caller had events suppressed, neither filters_ nor the list is refreshed here; that
  // is left to the caller.
  if (!wasSuppressed) {
    RecomputeHistoryTabFiltersFromUI();
    UpdateHistoryUI();
  }
  RefreshFilterCount();
}

// Rebuilds the filters from the texts the controls show now. The choices without a limit are
// recognised by their translated words and stored as absent values. The target and the workspace
// name are not touched. The list does not change until UpdateHistoryUI runs.
void UCTabHistory::RecomputeHistoryTabFiltersFromUI() {
  const QString user = ui_->cbHistoryFilterUser->currentText();
  if (user.isEmpty() || user == UIString("DeskUtils_Filter_AllUsers")) {
    filters_.UserFilter.reset();
  } else if (user == UIString("DeskUtils_Filter_CurrentUser")) {
    TavrinDC* controller = Controller();
    filters_.UserFilter = controller ? controller->UserName() : std::nullopt;
  } else {
    filters_.UserFilter = user.toStdString();
  }
  const QString repository = ui_->cbHistoryFilterRepository->currentText();
  if (repository.isEmpty() || repository == UIString("WorkspaceView_Filter_AllRepositories"))
    filters_.RepositoryFilter.reset();
  else
    filters_.RepositoryFilter = repository.toStdString();
  const QString tag = ui_->cbHistoryFilterTags->currentText();
  if (tag.isEmpty() || tag == UIString("UCTabHistory_Filter_AllTags"))
    filters_.TagFilter.reset();
  else
    filters_.TagFilter = tag.toStdString();
  const QString value = ui_->tbHistoryFilterTagValue->text();
  if (value.isEmpty())
    filters_.TagValueFilter.reset();
  else
    filters_.TagValueFilter = value.toStdString();
  filters_.SinceTimeStamp = SinceTicks(ui_->cbHistoryFilterSince->currentText());
  RefreshFilterCount();
}

// Counts the filters that are set; a user and an age of one week show "(2)". The target file or
// directory is not counted, and at 0 the label is hidden.
void UCTabHistory::RefreshFilterCount() {
  int count = 0;
  for (const auto* filter :
       {&filters_.UserFilter, &filters_.RepositoryFilter, &filters_.TagFilter, &filters_.TagValueFilter})
    if (IsSet(*filter)) ++count;
  if (filters_.SinceTimeStamp != 0) ++count;
  ui_->tbFilterCount->setText(count > 0 ? QStringLiteral("(%1)").arg(count) : QString());
  ui_->tbFilterCount->setVisible(count > 0);
}

void UCTabHistory::OnHistoryTabFilterModified() {
  if (suppressFilterEvents_) return;
  RecomputeHistoryTabFiltersFromUI();
  UpdateHistoryUI();
}

// A change list must pass every filter that is set. The tag filter asks that the description
// carries the tag; the value filter is looked at only together with it and compares without regard
// to case, by the rules of the current language.
bool UCTabHistory::Accepts(const ChangeList& changeList) const {
  if (filters_.TagFilter) {
    const auto tags = Utils::EvaluateTags(changeList.D.value_or(""));
    const std::string* value = tags ? tags->Find(*filters_.TagFilter) : nullptr;
    if (!value) return false;
    if (IsSet(filters_.TagValueFilter)) {
      const QLocale locale = CultureText::CurrentLocale();
      if (locale.toLower(Q(*value)) != locale.toLower(Q(*filters_.TagValueFilter))) return false;
    }
  }
  // A change list that has no user at all differs from any name, so it fails a set user filter.
  // The same holds for the repository below.
  if (IsSet(filters_.UserFilter) && !(changeList.U == *filters_.UserFilter)) return false;
  if (IsSet(filters_.RepositoryFilter) && !(changeList.R == *filters_.RepositoryFilter)) return false;
  // The cut-off itself is included, and a cut-off of 0 lets every time through.
  return changeList.T >= filters_.SinceTimeStamp;
}

void UCTabHistory::UpdateHistoryUI() {
  // The rest reads and writes widgets, so a call from another thread posts itself to the
  // user-interface thread and returns at once. The caller must not expect entries_ to be up to
  // date by then.
  if (QThread::currentThread() != thread()) {
    QtDispatcher::Instance().Post([self = QPointer<UCTabHistory>(this)] {
      if (self) self->UpdateHistoryUI();
    });
    return;
  }
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return CleanFileHistoryUI();

  std::vector<std::uint64_t> ids;
  struct Recorded {
    std::string op;
    std::shared_ptr<const ChangeList::Operation> operation;
  };
  // Filled for a file only: it ties each change list to the operation on that file. For a
  // directory it stays empty, so those rows have no operation and keep a position as their
  // revision.
  std::map<std::uint64_t, Recorded> recorded;
  if (filters_.IsDirectory) {
    const std::shared_ptr<WorkspaceDirectory> directory = workspace->GetWorkspaceDirectoryByWUID(filters_.TargetUID);
    if (!directory) return CleanFileHistoryUI();
    ui_->tbHistoryFilterFilename->setText(directory->IsWorkspaceRoot() ? QStringLiteral("/") : Q(directory->Name()));
    ids = workspace->GetChangeListHistoryForDirectory(filters_.TargetUID);
  } else {
    const std::shared_ptr<WorkspaceFile> file = workspace->GetWorkspaceFileByWUID(filters_.TargetUID);
    if (!file) return CleanFileHistoryUI();
    // One consistent copy of the name and the revisions (the worker may add to them meanwhile).
    const WorkspaceFile::RevisionSnapshot revisions = file->SnapshotRevisions();
    ui_->tbHistoryFilterFilename->setText(Q(revisions.Name));
    for (const auto& operation : revisions.Operations) {
      if (!operation) continue;
      // The operation refers to its change list weakly. If the change list is gone there is no id
      // to list, so the operation is skipped.
      const std::shared_ptr<ChangeList> owner = operation->OwnerChangeList.lock();
      if (!owner) continue;
      const bool rename = operation->Op == FileOperationNames::Edit && operation->MD;
      // A change list may hold several operations on the same file. Its id is added once, while
      // the line below overwrites the record, so the last operation in the snapshot is the one
      // shown.
      if (!recorded.count(owner->Id)) ids.push_back(owner->Id);
      recorded[owner->Id] = Recorded{rename ? std::string("rename") : operation->Op.value_or(""), operation};
    }
  }

  // Ascending order gives each id its position, and the loop below then walks backwards to put the
  // highest id first. The unsigned index is tested before it is lowered, so the loop ends cleanly
  // at 0 and does nothing for an empty list.
  std::sort(ids.begin(), ids.end());
  entries_.clear();
  page_ = 0;
  for (std::size_t i = ids.size(); i-- > 0;) {
    const std::shared_ptr<ChangeList> changeList = workspace->GetChangeListById(ids[i]);
    if (!changeList || !Accepts(*changeList)) continue;
    // The position is counted before filtering, so it does not shift when a filter hides rows.
    // With ids 10, 20 and 30 in a directory and 20 filtered out, the rows show revisions 3 and 1.
    // For a file the operation's own revision replaces it just below.
    HistoryEntry entry{changeList, std::to_string(i + 1), std::string(), nullptr};
    if (auto it = recorded.find(ids[i]); it != recorded.end()) {
      entry.Op = it->second.op;
      entry.Operation = it->second.operation;
      entry.Revision = std::to_string(it->second.operation->R);
    }
    entries_.push_back(std::move(entry));
  }
  UpdateHistoryPageUI();
}

// Needs an entry with a change list, which holds because UpdateHistoryUI stores no entry without
// one. Line breaks in the description become spaces so that it fits on a single row.
UCTabHistory::HistoryItem UCTabHistory::CreateHistoryItem(const HistoryEntry& entry) const {
  HistoryItem item;
  item.Revision = entry.Revision;
  item.CL = std::to_string(entry.CL->Id);
  item.Date = CultureText::FormatUtcTicks(static_cast<std::int64_t>(entry.CL->T)).toStdString();
  item.User = entry.CL->U.value_or("");
  item.Op = entry.Op;
  const std::string description = entry.CL->D.value_or("");
  item.Desc = description.find('\n') != std::string::npos ? Utils::ReplaceEOLWithSpaces(description) : description;
  item.Operation = entry.Operation;
  return item;
}

void UCTabHistory::UpdateHistoryPageUI() {
  const int count = static_cast<int>(entries_.size());
  // Rounds up: with a page size of 100, 250 entries give (250 + 99) / 100 = 3 pages, and page 2,
  // counted from 0, covers entries 200 to 249.
  const int pages = (count + kPageSize - 1) / kPageSize;
  if (pages == 0) {
    page_ = 0;
    UpdateHistoryPaginationUI();
    ShowRows({});
    return;
  }
  // Keeps page_ within the pages that exist, because the slice below and the paging label index
  // entries_ from it without a further check.
  page_ = std::clamp(page_, 0, pages - 1);
  std::vector<HistoryItem> rows;
  const int end = std::min(count, page_ * kPageSize + kPageSize);
  rows.reserve(static_cast<std::size_t>(end - page_ * kPageSize));
  for (int i = page_ * kPageSize; i < end; ++i)
    rows.push_back(CreateHistoryItem(entries_[static_cast<std::size_t>(i)]));
  ShowRows(std::move(rows));
  UpdateHistoryPaginationUI();
}

void UCTabHistory::ShowRows(std::vector<HistoryItem> rows) {
  model_->SetItems(std::move(rows));
  // Takes back the span that CleanFileHistoryUI may have put on row 0, which would otherwise hide
  // the other columns of the first real row.
  ui_->lvHistory->setFirstColumnSpanned(0, QModelIndex(), false);
  // A date in the language in force, a long user name: the columns widen to what they show.
  ColumnFit::WidenToTexts(*ui_->lvHistory, *ui_->lvHistory->header());
  // The new rows do not yet carry the header's widths, so these are copied in even when no section
  // was resized.
  ApplyHistoryColumnWidths();
  // Making the first row current also selects it, and that selection is what loads its change list
  // into the details view.
  if (model_->rowCount() > 0)
    ui_->lvHistory->setCurrentIndex(model_->index(0, 0));
  else
    ui_->lvHistory->clearSelection();
}

void UCTabHistory::UpdateHistoryPaginationUI() {
  const int count = static_cast<int>(entries_.size());
  // A history that fits on one page needs no paging, so exactly kPageSize entries still hide the
  // strip.
  const bool visible = count > kPageSize;
  ui_->historyPaginationGrid->setVisible(visible);
  if (!visible) {
    ui_->lblHistoryPagination->clear();
    ui_->btnHistoryPreviousPage->setEnabled(false);
    ui_->btnHistoryNextPage->setEnabled(false);
    return;
  }
  const int first = page_ * kPageSize;
  // The index of the last entry on the page, cut at the end of the list. With a page size of 100,
  // 250 entries and page 2, first is 200 and last is min(250, 300) - 1 = 249, which equals count -
  // 1 and disables the next button.
  const int last = std::min(count, first + kPageSize) - 1;
  ui_->lblHistoryPagination->setText(Q(UIText::GetByKey("UCTabHistory_Content_Showing_revisions_Format",
                                                        entries_[static_cast<std::size_t>(first)].Revision,
                                                        entries_[static_cast<std::size_t>(last)].Revision, count)));
  ui_->btnHistoryPreviousPage->setEnabled(page_ > 0);
  ui_->btnHistoryNextPage->setEnabled(last != count - 1);
}

// Puts one row with a notice in place of the list. entries_ is emptied first so that the paging
// strip hides itself. The filters and the details view are left alone; a caller that wants the
// details emptied does so itself.
void UCTabHistory::CleanFileHistoryUI() {
  entries_.clear();
  page_ = 0;
  UpdateHistoryPaginationUI();
  HistoryItem placeholder;
  placeholder.Revision = UIString("UCTabHistory_Text_FileHasNoRevision").toStdString();
  std::vector<HistoryItem> rows;
  rows.push_back(std::move(placeholder));
  model_->SetItems(std::move(rows));
  // The placeholder runs across the row rather than being cut to the revision's column.
  ui_->lvHistory->setFirstColumnSpanned(0, QModelIndex(), true);
  ApplyHistoryColumnWidths();
}

void UCTabHistory::CleanChangeListDetails() { ui_->clInfoUC->Clean(); }

// Copies the header's present widths into each row of the shown page, so that the cells line up
// with the header. It runs after a section is resized and after the rows are replaced.
void UCTabHistory::ApplyHistoryColumnWidths() {
  const QHeaderView* header = ui_->lvHistory->header();
  GridLength widths[6];
  for (int column = 0; column < 6; ++column)
    widths[column] = GridLength{static_cast<double>(header->sectionSize(column)), GridLength::Unit::Pixel};
  for (int row = 0; row < model_->rowCount(); ++row)
    model_->Change(row, "ColumnWidths", [&](HistoryItem& item) {
      item.SetColumnWidths(widths[0], widths[1], widths[2], widths[3], widths[4], widths[5]);
    });
}

void UCTabHistory::OnHistoryListSelectionChanged() {
  const QModelIndexList selected = ui_->lvHistory->selectionModel()->selectedRows();
  // An empty selection, such as the one left when the rows are replaced, keeps the details that
  // are on show.
  if (selected.isEmpty()) return;
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  // With several rows selected, the current row decides the details as long as it is part of the
  // selection; otherwise the first row reported as selected does.
  const HistoryItem& row =
      model_->At(ui_->lvHistory->currentIndex().isValid() &&
                         ui_->lvHistory->selectionModel()->isRowSelected(ui_->lvHistory->currentIndex().row(), {})
                     ? ui_->lvHistory->currentIndex().row()
                     : selected.front().row());
  const std::shared_ptr<ChangeList> changeList = workspace->GetChangeListById(ChangeListIdOf(row));
  if (!changeList) return;
  // A directory has no single file to describe, so no operation is passed and the file details
  // stay empty.
  ui_->clInfoUC->Initialize(changeList, workspace, filters_.IsDirectory ? nullptr : row.Operation);
}

// Qt does not promise an order for the selected rows, so they are sorted into the order on screen.
// The pointers lead into the model's rows and must be used before the rows are replaced.
std::vector<const UCTabHistory::HistoryItem*> UCTabHistory::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : ui_->lvHistory->selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  std::vector<const HistoryItem*> items;
  for (int row : rows) items.push_back(&model_->At(row));
  return items;
}

void UCTabHistory::SelectRows(const std::vector<int>& rows) {
  QItemSelection selection;
  // Rows out of range are skipped, and the range runs over columns 0 to 5 because selectedRows
  // reports only rows selected in full.
  for (int row : rows)
    if (row >= 0 && row < model_->rowCount()) selection.select(model_->index(row, 0), model_->index(row, 5));
  ui_->lvHistory->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  // NoUpdate moves the current row without touching the selection just made; a plain
  // setCurrentIndex on the view could reduce it to one row.
  if (!rows.empty())
    ui_->lvHistory->selectionModel()->setCurrentIndex(model_->index(rows.front(), 0), QItemSelectionModel::NoUpdate);
}

void UCTabHistory::ToggleFilterPopup() {
  if (ui_->filterPopup->isVisible()) {
    ui_->filterPopup->hide();
    return;
  }
  // Places the pop-up 4 pixels under the button's lower edge. Screen coordinates are needed
  // because a pop-up is a window of its own.
  ui_->filterPopup->move(ui_->btnFilters->mapToGlobal(QPoint(0, ui_->btnFilters->height() + 4)));
  ui_->filterPopup->adjustSize();
  ui_->filterPopup->show();
}

void UCTabHistory::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // As a separate window the pop-up does not vanish with the tab, so it has to be hidden
  // explicitly.
  ui_->filterPopup->hide();
}

bool UCTabHistory::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->lvHistory->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::RightButton) {
      // The right press is handled here and consumed, so the view's own press handling does not
      // change the selection as well.
      OnHistoryPointerPressed(press->position().toPoint());
      return true;
    }
  }
  if (watched == ui_->lvHistory && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is removed so that a key on the numeric keypad counts the same as its twin
    // on the main keyboard. Keys that the handler does not take go on to the view.
    if (OnHistoryKeyDown(key->key(), key->modifiers() & ~Qt::KeypadModifier)) return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tavrin
