/*
 * Shows the workspace's change lists as expandable rows, with their files below them, and handles
 * selection, clicks and the start of drags. UpdateUI is the centre: it copies the change lists,
 * reuses the rows it can, gives the model the visible ones and asks the probe for merge sessions,
 * whose answer comes back through OnMergeSessionsRead. rows_ owns the change-list rows and each of
 * these owns its file rows, while the model, selectionOrder_ and dragPressRow_ hold bare pointers
 * that must be dropped before a row is freed. A row builds its content on demand, and the delegate
 * draws from it through LookOf.
 */
#include "UI/Controls/ChangeListsView/ChangeListsView.h"

#include <QCollator>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>
#include <unordered_set>

#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "UI/Controls/ChangeListsView/ChangeListSessionProbe.h"
#include "UI/Controls/RowObjectsModel.h"
#include "UI/Controls/WorkspaceRowImages.h"
#include "UI/Controls/WorkspaceTreeRows.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/CultureText.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "Workspace/WorkspaceReader.h"

namespace tavrin {

namespace {

using Part = WorkspaceRowContent::Part;

// The default change list first (whatever the letter case of its name), then the names in the
// culture's order, case-sensitively.
bool CompareWorkspaceChangeLists(const WorkspaceCL& a, const WorkspaceCL& b, const QCollator& collator) {
  const std::string nameA = a.Name(), nameB = b.Name();
  const bool defaultA = NameComparison::EqualsIgnoreCase(nameA, WorkspaceCL::DefaultName);
  const bool defaultB = NameComparison::EqualsIgnoreCase(nameB, WorkspaceCL::DefaultName);
  // With exactly one default list among the two, that one goes first: it precedes b when a is the
  // default and follows it otherwise.
  if (defaultA != defaultB) return defaultA;
  // Two default names count as equal. Answering true both ways round would break the strict
  // ordering that the sort requires.
  if (defaultA) return false;
  return collator.compare(Q(nameA), Q(nameB)) < 0;
}

// UpdateUI makes a new collator at each refresh, so the order follows the locale that is current
// then.
QCollator CultureCollator() {
  QCollator collator(CultureText::CurrentLocale());
  collator.setCaseSensitivity(Qt::CaseSensitive);
  return collator;
}

using Place = ExpandableRowDelegate::ExpanderPlace;

// The browser's grid: the expander in a column of its own, then the label, the revisions, the merge
// session and the description, all in bold but the merge session; the description as tool tip.
GroupRowLook LookOf(ChangeListsView::ChangeListsBaseViewItem& row) {
  // Content builds the row's content if there is none yet. The look keeps pointers into that
  // content and into row.Widths, so it is for immediate use and must not outlive the row.
  const ChangeListsView::RowContent& content = row.Content();
  GroupRowLook look;
  look.MinimumHeight = content.MinimumHeight;
  switch (content.Type) {
    case ChangeListsView::RowContent::Kind::ChangeList:
      look.Type = GroupRowLook::Kind::Group;
      look.Widths = row.Widths.data();
      look.ColumnCount = row.Widths.size();
      look.HasExpander = content.HasExpander;
      look.Expanded = content.Expanded;
      // Column 0 belongs to the expander, so the text cells are numbered from 1. The numbers are
      // positions in Widths and must follow the order of DefaultColumnWidths.
      look.Cells = {{1, &content.Label, true},
                    {2, &content.Revisions, true},
                    {3, &content.MergeSession, false},
                    {4, &content.Description, true}};
      look.ToolTipColumn = 4;
      look.GroupToolTip = &content.Description;
      break;
    case ChangeListsView::RowContent::Kind::File:
      look.Type = GroupRowLook::Kind::Entry;
      look.Entry = &content.File;
      look.EntryToolTip = &content.ToolTip;
      break;
    case ChangeListsView::RowContent::Kind::ShowAll:
      look.Type = GroupRowLook::Kind::ShowAll;
      break;
  }
  return look;
}

}  // namespace

// The visible rows as a list model; the display role is what a row reads as.
class ChangeListsView::RowModel : public RowObjectsModel<ChangeListsBaseViewItem> {
 public:
  using RowObjectsModel::RowObjectsModel;
  // Roles other than the display role get nothing, since fonts, colours and sizes come from the
  // delegate and not from the model.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    ChangeListsBaseViewItem* row = RowAt(index.row());
    return row ? QVariant(row->Content().Text()) : QVariant();
  }
};

// ---- Row content ----

QString ChangeListsView::RowContent::Text() const {
  switch (Type) {
    case Kind::ChangeList: {
      QStringList parts;
      // Empty columns are left out so that no double spaces arise: a label "A", no revisions, no
      // session and a description "B" read as "A B".
      for (const QString* text : {&Label, &Revisions, &MergeSession, &Description})
        if (!text->isEmpty()) parts << *text;
      return parts.join(QLatin1Char(' '));
    }
    case Kind::File:
      return File.Text();
    case Kind::ShowAll:
      return ButtonText;
  }
  return {};
}

ChangeListsView::ColumnWidths ChangeListsView::DefaultColumnWidths() {
  // The four pixel columns add up to 30 + 120 + 65 + 150 = 365; the star column takes what is left
  // of the row.
  return {GridLength{30, GridLength::Unit::Pixel}, GridLength{120, GridLength::Unit::Pixel},
          GridLength{65, GridLength::Unit::Pixel}, GridLength{150, GridLength::Unit::Pixel},
          GridLength{1, GridLength::Unit::Star}};
}

// ---- Rows ----

ChangeListsView::ChangeListsBaseViewItem::ChangeListsBaseViewItem(ChangeListsView* view)
    : Widths(view ? view->widths_ : DefaultColumnWidths()), view_(view) {}

void ChangeListsView::ChangeListsBaseViewItem::RefreshRowContents() {
  // A row whose content was never asked for needs no rebuild: the first call of Content makes it
  // from the values of that moment.
  if (!content_) return;
  content_ = CreateRowContent();
  if (view_ && view_->model_) view_->model_->RowChanged(this);
}

const ChangeListsView::RowContent& ChangeListsView::ChangeListsBaseViewItem::Content() {
  // The content is kept until RefreshRowContents replaces it, so a change in the data does not
  // show until someone calls that.
  if (!content_) content_ = CreateRowContent();
  return *content_;
}

ChangeListsView::ChangeListViewItem::ChangeListViewItem(ChangeListsView* view,
                                                        std::shared_ptr<const WorkspaceCL> changeList)
    : ChangeListsBaseViewItem(view), ChangeList(std::move(changeList)) {}

bool ChangeListsView::ChangeListViewItem::IsDefault() const {
  return ChangeList && NameComparison::EqualsIgnoreCase(ChangeList->Name(), WorkspaceCL::DefaultName);
}

// Compares the shown values with those recorded last time and records the new ones. The answer is
// therefore given once: a second call without a change in between returns false, and a caller that
// gets true must rebuild the content itself. IsExpanded is not among the compared values.
bool ChangeListsView::ChangeListViewItem::Update() {
  if (!ChangeList) return false;
  // A count of zero leaves the column empty instead of showing "0".
  const QString revisions = ChangeList->RevisionCount != 0 ? QString::number(ChangeList->RevisionCount) : QString();
  const QString description = Q(Utils::ReplaceEOLWithSpaces(ChangeList->Description.value_or(std::string())));
  // The text comes from the probe's last reading. It is empty until there is one, and
  // OnMergeSessionsRead fills it in later.
  const QString mergeSession = View() ? View()->GetMergeResolutionSessionColumnText(*ChangeList) : QString();
  const auto fileCount = static_cast<std::int64_t>(ChangeList->GetFileCount());
  const bool dark = WorkspaceView::IsDarkTheme();
  const bool changed = revisions != RevisionsText || fileCount != FileCount || description != DescriptionText ||
                       mergeSession != MergeSessionText || dark != LastDarkTheme;
  RevisionsText = revisions;
  DescriptionText = description;
  MergeSessionText = mergeSession;
  FileCount = fileCount;
  LastDarkTheme = dark;
  return changed;
}

ChangeListsView::RowContent ChangeListsView::ChangeListViewItem::CreateRowContent() {
  // The texts copied below are the ones Update records. Calling it here also means that the next
  // Update finds no difference and causes no second rebuild.
  Update();
  RowContent content;
  content.Type = RowContent::Kind::ChangeList;
  // The font size counts once it exceeds 16: a size of 13 gives 16, a size of 20 gives 20.
  content.MinimumHeight = std::max(16.0, FontSize());
  content.HasExpander = FileCount > 0;
  content.Expanded = IsExpanded;
  if (ChangeList) {
    // The default change list is labelled with its name, any other with its formatted id.
    const std::string label = IsDefault() ? ChangeList->Name() : WorkspaceCL::FormatId(ChangeList->Id);
    content.Label = FileCount > 0
                        ? Q(UIText::Get(UITextId::ChangeListsView_Label_ChangeListWithCount_Format, label, FileCount))
                        : Q(UIText::Get(UITextId::ChangeListsView_Label_ChangeList_Format, label));
  }
  content.Revisions = RevisionsText;
  content.MergeSession = MergeSessionText;
  content.Description = DescriptionText;
  return content;
}

// Collapsing forgets ShowAllFiles, so a long list opens again with its show-all row. The content
// must be rebuilt here because Update does not look at IsExpanded, and UpdateUI would take the row
// for unchanged. UpdateUI then adds or removes the file rows; it comes last because it frees this
// row if its change list has gone from the workspace.
void ChangeListsView::ChangeListViewItem::ToggleButton_Click() {
  IsExpanded = !IsExpanded;
  if (!IsExpanded) ShowAllFiles = false;
  // The expander's glyph: the row's content is built again.
  RefreshRowContents();
  if (View()) View()->UpdateUI();
}

ChangeListsView::ChangeListFileViewItem::ChangeListFileViewItem(ChangeListsView* view, ChangeListViewItem* owner,
                                                                std::shared_ptr<WorkspaceFile> file)
    : ChangeListsBaseViewItem(view), Owner(owner), File(std::move(file)) {}

ChangeListsView::ChangeListFileViewItem::ChangeListFileViewItem(ChangeListsView* view, ChangeListViewItem* owner,
                                                                std::size_t fileCount)
    : ChangeListsBaseViewItem(view), Owner(owner), FileCount(fileCount), IsShowAllFilesRow(true) {}

bool ChangeListsView::ChangeListFileViewItem::Update() {
  // A show-all row always reports a change, so each refresh builds its button text anew.
  if (IsShowAllFilesRow) return true;
  // The file's change counter stands for everything the row shows of it, so the name and the
  // images are not compared one by one. A row without a file counts as -1.
  const std::int32_t counter = File ? File->ChangeCounter() : -1;
  const bool changed = counter != LastChangeCount;
  LastChangeCount = counter;
  return changed;
}

ChangeListsView::RowContent ChangeListsView::ChangeListFileViewItem::CreateRowContent() {
  Update();
  RowContent content;
  if (IsShowAllFilesRow) {
    content.Type = RowContent::Kind::ShowAll;
    content.MinimumHeight = 28;
    content.ButtonText = Q(UIText::Get(UITextId::ChangeListsView_Button_ShowAllFilesCount, FileCount));
    return content;
  }
  content.Type = RowContent::Kind::File;
  const double size = FontSize();
  content.MinimumHeight = std::max(16.0, size);
  // Without a file the row keeps its type and height but has no parts to draw.
  if (!File) return content;
  const WorkspaceFile& file = *File;
  const std::int32_t flags = file.Flags();
  WorkspaceRowContent& row = content.File;
  row.Indent = 30;
  row.MinimumHeight = content.MinimumHeight;
  treerows::AppendFileHead(row, treerows::GatherImagesForFile(flags), size, 1, 0, 0);

  Part name;
  name.LeftMargin = 15;
  name.Text = Q(WorkspaceView::NameOf(file));
  if (flags & kMarkedForRename) {
    // The destination of the user's own rename: the last edit of this workspace that has one.
    std::string destination;
    const std::shared_ptr<tavrin::WorkspaceReader>& workspace = View() ? View()->GetWorkspace() : nullptr;
    if (workspace) {
      const WorkspaceDesc settings = workspace->Settings();
      // The loop runs on after a match, so with two fitting edits the later one in the list gives
      // the destination. Edits by other users, or from other workspaces of the same user, are
      // passed over.
      if (const auto operations = workspace->GetAllFileOpsForWUID(file.WUID()))
        for (const auto& operation : *operations)
          if (operation && operation->Op == "edit" && operation->U == settings.Username &&
              operation->W == settings.Name && operation->MD)
            destination = operation->MD->File.value_or(std::string());
    }
    name.Text += QStringLiteral(" -> ") + Q(destination);
  } else {
    // Only a file that is not marked for rename gets a tool tip, which is its plain name.
    content.ToolTip = name.Text;
  }
  row.Parts.push_back(name);
  return content;
}

// The flag is set on the owner, where UpdateUI reads it. That refresh retires this very row in
// favour of the file rows and frees it before returning, so nothing may use the row after the
// call.
void ChangeListsView::ChangeListFileViewItem::OnShowAllFilesClicked() {
  if (!Owner) return;
  Owner->ShowAllFiles = true;
  if (View()) View()->UpdateUI();
}

// ---- Construction ----

ChangeListsView::ChangeListsView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : ExpandableListView(std::move(workspace), parent),
      model_(new RowModel(this)),
      delegate_(new ExpandableRowDelegate(this, Place::OwnColumn,
                                          [this](int index) -> std::optional<GroupRowLook> {
                                            // An index without a row gives no look, which covers
                                            // calls made while the model is being emptied or is
                                            // gone.
                                            ChangeListsBaseViewItem* row = RowAtIndex(index);
                                            if (!row) return std::nullopt;
                                            return LookOf(*row);
                                          })),
      widths_(DefaultColumnWidths()) {
  setObjectName(QStringLiteral("ChangeListsView"));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(false);  // the view runs its own drag (StartDrag)
  setItemDelegate(delegate_);
  setModel(model_);
  // Without a workspace there is nothing to drop onto, so drops are refused on the view and on its
  // viewport alike.
  setAcceptDrops(workspace_ != nullptr);
  viewport()->setAcceptDrops(workspace_ != nullptr);
  setDropIndicatorShown(false);
  // The callback holds a bare pointer to the view, so the probe has to be stopped before the view
  // goes; the destructor and Release both do that.
  if (workspace_) probe_ = std::make_unique<ChangeListSessionProbe>(workspace_, [this] { OnMergeSessionsRead(); });
  // Connected after setModel, because Qt gives the view a new selection model with each model.
  // TrackSelection runs before the signal so that a listener calling SelectedRows already gets the
  // new order.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            TrackSelection(selected, deselected);
            Q_EMIT SelectionChanged();
          });
  UpdateUI();
}

ChangeListsView::~ChangeListsView() {
  // Taking the model away below would otherwise report selection changes to listeners of a view
  // that is half destroyed.
  disconnect(selectionModel(), nullptr, this, nullptr);
  UnsubscribeFromWorkspace();
  if (probe_) probe_->Stop();
  // The model refers to the rows: it goes first.
  setModel(nullptr);
  delete model_;
  // RowAtIndex tests for null, so the delegate's callback stays valid while the base class is torn
  // down.
  model_ = nullptr;
}

const std::vector<ChangeListsView::ChangeListsBaseViewItem*>& ChangeListsView::VisibleItems() const {
  return model_->Rows();
}

ChangeListsView::ChangeListsBaseViewItem* ChangeListsView::RowAtIndex(int index) const {
  return model_ ? model_->RowAt(index) : nullptr;
}

int ChangeListsView::IndexOfRow(const ChangeListsBaseViewItem* row) const { return model_->IndexOf(row); }

ChangeListsView::ChangeListViewItem* ChangeListsView::FindChangeListRow(std::uint64_t id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second.get();
}

// Names a row by what it stands for, so that a selection survives the replacement of row objects.
// Change list 12 gives "cl:12", its show-all row "expand:12" and its file with WUID 7 "file:12:7".
// As the list's id is part of a file's key, a file moved to another change list does not stay
// selected.
std::optional<std::string> ChangeListsView::GetSelectedItemKey(ChangeListsBaseViewItem* row) {
  if (!row) return std::nullopt;
  if (ChangeListViewItem* changeList = row->AsChangeList())
    return changeList->ChangeList ? std::optional<std::string>("cl:" + std::to_string(changeList->ChangeList->Id))
                                  : std::nullopt;
  ChangeListFileViewItem* file = row->AsFile();
  if (!file || !file->Owner || !file->Owner->ChangeList) return std::nullopt;
  const std::string id = std::to_string(file->Owner->ChangeList->Id);
  if (file->IsShowAllFilesRow) return "expand:" + id;
  if (file->File) return "file:" + id + ":" + std::to_string(file->File->WUID());
  return std::nullopt;
}

// ---- Merge-resolution state ----

QString ChangeListsView::GetMergeResolutionSessionColumnText(const WorkspaceCL& changeList) const {
  const auto session = MergeSessionOf(changeList.Id);
  // A session in any other status leaves the column empty, just as no session does.
  return session && session->Status == MergeResolutionSessionStatus::InProgress
             ? Q(UIText::Get(UITextId::ChangeListsView_MergeSession_InProgress))
             : QString();
}

std::optional<MergeResolutionSession> ChangeListsView::MergeSessionOf(std::uint64_t id) const {
  const ChangeListSessionProbe::State* state = probe_ ? probe_->Find(id) : nullptr;
  return state ? state->Session : std::nullopt;
}

bool ChangeListsView::CanCreateMergeSessionFor(std::uint64_t id) const {
  const ChangeListSessionProbe::State* state = probe_ ? probe_->Find(id) : nullptr;
  // The answer is also false while the change list has not been read yet.
  return state && state->CanCreate;
}

bool ChangeListsView::IsProbingMergeSessions() const { return probe_ && probe_->Busy(); }

// Rebuilds just the rows whose texts differ after the new reading. It does not go through
// UpdateUI, which would ask the probe for yet another reading.
void ChangeListsView::OnMergeSessionsRead() {
  if (released_) return;
  for (ChangeListsBaseViewItem* row : model_->Rows())
    if (ChangeListViewItem* changeList = row->AsChangeList(); changeList && changeList->Update())
      changeList->RefreshRowContents();
}

// ---- Refresh ----

void ChangeListsView::UpdateUI() {
  // Rows, model and selection belong to the user-interface thread, so a call from elsewhere goes
  // to RefreshUI and touches none of them.
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    RefreshUI();
    return;
  }
  // updating_ stops a nested refresh: a listener of SelectionChanged that calls UpdateUI during
  // step 5 returns here, while the rows are still being exchanged.
  if (released_ || !workspace_ || updating_) return;
  ++rebuilds_;

  // 1. The keys of the selected rows.
  std::vector<std::string> keys;
  {
    std::unordered_set<std::string> seen;
    for (ChangeListsBaseViewItem* row : SelectedRows())
      if (auto key = GetSelectedItemKey(row); key && seen.insert(*key).second) keys.push_back(std::move(*key));
  }

  // 2. Copies of the change lists, in the browser's order.
  std::vector<std::shared_ptr<const WorkspaceCL>> lists;
  // The rows share these copies as const objects, so what they show stays as it was at this
  // refresh even if the workspace changes its own lists.
  for (WorkspaceCL& copy : workspace_->CopyWorkspaceChangeLists())
    lists.push_back(std::make_shared<const WorkspaceCL>(std::move(copy)));
  const QCollator collator = CultureCollator();
  std::stable_sort(lists.begin(), lists.end(),
                   [&](const auto& a, const auto& b) { return CompareWorkspaceChangeLists(*a, *b, collator); });

  // 3. The rows, reused by change-list id and file WUID. Rows that go stay alive until the list has
  // let go of them.
  std::map<std::uint64_t, std::unique_ptr<ChangeListViewItem>> rows;
  std::vector<std::unique_ptr<ChangeListFileViewItem>> retired;
  std::vector<ChangeListsBaseViewItem*> visible;
  ChangeListSessionProbe::Ask ask;
  for (const auto& list : lists) {
    // A second row for the same id would be destroyed by the failed emplace below while visible
    // still held its pointer.
    if (rows.contains(list->Id)) continue;  // one row per id
    std::unique_ptr<ChangeListViewItem> row;
    if (auto it = rows_.find(list->Id); it != rows_.end()) {
      // A reused row keeps its expanded state, its file rows and its place in the selection. It is
      // taken out of rows_, so what remains there in the end are the rows whose change lists are
      // gone.
      row = std::move(it->second);
      rows_.erase(it);
      row->ChangeList = list;
    } else {
      row = std::make_unique<ChangeListViewItem>(this, list);
      // Records the current values, so that step 6 does not take a row just made for a changed
      // one.
      row->Update();
    }
    ChangeListViewItem* changeList = row.get();
    rows.emplace(list->Id, std::move(row));
    visible.push_back(changeList);
    const std::size_t count = list->GetFileCount();
    // Collapsed lists are asked about too, since the merge-session column belongs to the
    // change-list row itself.
    ask.emplace_back(list->Id, count);
    // The file rows of a collapsed list stay in Files without being shown, ready for reuse when it
    // is expanded again.
    if (!changeList->IsExpanded) continue;
    // A list that shrinks below the threshold loses the user's choice, so it must be asked for
    // again once the list has grown back.
    if (count < kShowAllFilesThreshold) changeList->ShowAllFiles = false;
    auto& files = changeList->Files;
    // With a threshold of N files, a list of N - 1 shows them directly and a list of N shows a
    // single show-all row until it is clicked.
    if (count >= kShowAllFilesThreshold && !changeList->ShowAllFiles) {
      std::unique_ptr<ChangeListFileViewItem> showAll;
      // The show-all row is kept under key 0. It is reused for an unchanged count only, because
      // its FileCount, which the button text shows, is set when the row is made.
      if (auto it = files.find(0);
          it != files.end() && it->second->IsShowAllFilesRow && it->second->FileCount == count) {
        showAll = std::move(it->second);
        files.erase(it);
      } else {
        showAll = std::make_unique<ChangeListFileViewItem>(this, changeList, count);
      }
      // These rows may still be in the model, which lets go of them in step 5, so they are parked
      // in retired and not freed here.
      for (auto& [wuid, old] : files) retired.push_back(std::move(old));
      files.clear();
      visible.push_back(showAll.get());
      files.emplace(0, std::move(showAll));
      continue;
    }
    // Each name is worked out once, before the sort, and not again in every comparison. A WUID for
    // which the workspace has no file is left out.
    std::vector<std::pair<QString, std::shared_ptr<WorkspaceFile>>> named;
    for (const std::uint64_t wuid : list->GetCopyOfAllFileWUIDs())
      if (auto file = workspace_->GetWorkspaceFileByWUID(wuid))
        named.emplace_back(Q(WorkspaceView::NameOf(*file)), std::move(file));
    std::stable_sort(named.begin(), named.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    std::map<std::uint64_t, std::unique_ptr<ChangeListFileViewItem>> kept;
    for (auto& [name, file] : named) {
      const std::uint64_t wuid = file->WUID();
      if (kept.contains(wuid)) continue;
      std::unique_ptr<ChangeListFileViewItem> fileRow;
      if (auto it = files.find(wuid); it != files.end() && !it->second->IsShowAllFilesRow) {
        fileRow = std::move(it->second);
        files.erase(it);
        // The row may have been made for an earlier file object, so it is pointed at the one just
        // fetched.
        fileRow->File = file;
      } else {
        fileRow = std::make_unique<ChangeListFileViewItem>(this, changeList, file);
        fileRow->Update();
      }
      visible.push_back(fileRow.get());
      kept.emplace(wuid, std::move(fileRow));
    }
    // What is left in Files was not matched: files that went away, or the show-all row the user
    // has just clicked.
    for (auto& [wuid, old] : files) retired.push_back(std::move(old));
    files = std::move(kept);
  }

  // 4. Same rows? The old row map goes (kept alive to the end), the new one comes in.
  const bool same = visible == model_->Rows();
  const bool rebuildContents = TakeRedrawAll();
  // The change-list rows left over here die when the function returns, after SetRows has replaced
  // the model's pointers to them.
  std::map<std::uint64_t, std::unique_ptr<ChangeListViewItem>> gone = std::move(rows_);
  rows_ = std::move(rows);

  // 5. New rows: the list follows, and the selection is restored by key.
  if (!same) {
    updating_ = true;
    struct Done {
      // The flag falls again on any way out of this block, an exception included; otherwise each
      // later refresh would be refused.
      bool& flag;
      ~Done() { flag = false; }
    } done{updating_};
    model_->SetRows(visible);
    // Rows that left the model are about to be freed, so their pointers must leave the selection
    // order and the drag state now.
    std::erase_if(selectionOrder_, [&](ChangeListsBaseViewItem* row) { return model_->IndexOf(row) < 0; });
    if (dragPressRow_ && model_->IndexOf(dragPressRow_) < 0) dragPressRow_ = nullptr;
    QItemSelection selection;
    // Just the keys matter here, not their order, hence the set. A selected row that no longer
    // exists simply finds no match.
    const std::unordered_set<std::string> wanted(keys.begin(), keys.end());
    for (ChangeListsBaseViewItem* row : visible)
      if (auto key = GetSelectedItemKey(row); key && wanted.contains(*key)) {
        const QModelIndex at = model_->index(model_->IndexOf(row));
        selection.select(at, at);
      }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  // 6, 7. The header's widths on every row; rows whose shown values changed (every row after a
  // change of language) are drawn again.
  ApplyColumnWidthsToRows();
  for (ChangeListsBaseViewItem* row : visible) {
    // Update is called on its own line so that it runs even when every row is rebuilt anyway;
    // inside the condition it could be skipped and leave old values recorded.
    const bool changed = row->Update();
    if (changed || rebuildContents) row->RefreshRowContents();
  }
  // Runs after the contents are rebuilt, because the buttons take their text from them.
  PlaceShowAllButtons();
  if (probe_) probe_->Request(std::move(ask));
}

void ChangeListsView::SetColumnWidths(const GridLength& expander, const GridLength& id, const GridLength& revisions,
                                      const GridLength& mergeSession, const GridLength& description) {
  // widths_ is kept as well as passed on, since rows made later copy it in their constructor. The
  // contents do not depend on the widths, so a repaint is enough.
  widths_ = {expander, id, revisions, mergeSession, description};
  ApplyColumnWidthsToRows();
  viewport()->update();
}

void ChangeListsView::ApplyColumnWidthsToRows() {
  for (ChangeListsBaseViewItem* row : model_->Rows()) row->Widths = widths_;
}

// The show-all rows carry a real button over the row.
void ChangeListsView::PlaceShowAllButtons() {
  for (int i = 0; i < model_->rowCount(); ++i) {
    ChangeListFileViewItem* row = model_->RowAt(i)->AsFile();
    if (!row || !row->IsShowAllFilesRow || !row->Owner || !row->Owner->ChangeList) continue;
    // Found again by the change list's id when clicked: the row may have been replaced.
    const std::uint64_t id = row->Owner->ChangeList->Id;
    PlaceShowAllButton(i, row->Content().ButtonText, "btnShowAllFiles", [this, id] {
      if (ChangeListViewItem* owner = FindChangeListRow(id)) {
        auto it = owner->Files.find(0);
        // The click frees the show-all row and changes Files, so neither the row nor the iterator
        // may be used after this call.
        if (it != owner->Files.end() && it->second->IsShowAllFilesRow) it->second->OnShowAllFilesClicked();
      }
    });
  }
}

// ---- Lifecycle ----

void ChangeListsView::Release() {
  setAcceptDrops(false);
  viewport()->setAcceptDrops(false);
  ReleaseBase();
  if (probe_) probe_->Stop();
  ResetDragState();
  selectionOrder_.clear();
  // The model is emptied before rows_ is cleared, as it holds bare pointers to the rows freed by
  // the next line.
  model_->SetRows({});
  rows_.clear();
}

// ---- Selection ----

void ChangeListsView::TrackSelection(const QItemSelection& selected, const QItemSelection& deselected) {
  // Rows that left the selection go first, so one that is selected again later moves to the end of
  // the order.
  for (const QModelIndex& index : deselected.indexes())
    if (ChangeListsBaseViewItem* row = model_->RowAt(index.row())) std::erase(selectionOrder_, row);
  QModelIndexList added = selected.indexes();
  // A range arrives in no promised order, so it is sorted by row: extending a selection from row 5
  // up to row 2 appends 2, 3 and 4 after the 5 that is already there.
  std::sort(added.begin(), added.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& index : added)
    if (ChangeListsBaseViewItem* row = model_->RowAt(index.row());
        row && std::find(selectionOrder_.begin(), selectionOrder_.end(), row) == selectionOrder_.end())
      selectionOrder_.push_back(row);
}

// Gives the rows in the order in which they were selected, not in display order. The selection
// model has the last word: an entry of selectionOrder_ that it does not confirm is left out.
std::vector<ChangeListsView::ChangeListsBaseViewItem*> ChangeListsView::SelectedRows() const {
  std::vector<ChangeListsBaseViewItem*> rows;
  for (ChangeListsBaseViewItem* row : selectionOrder_)
    if (IsRowSelected(row)) rows.push_back(row);
  // Rows selected without a notice of it come last, in display order.
  if (static_cast<int>(rows.size()) != SelectedCount()) {
    QModelIndexList indexes = selectionModel()->selectedRows();
    std::sort(indexes.begin(), indexes.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : indexes)
      if (ChangeListsBaseViewItem* row = model_->RowAt(index.row());
          row && std::find(rows.begin(), rows.end(), row) == rows.end())
        rows.push_back(row);
  }
  return rows;
}

int ChangeListsView::SelectedCount() const { return static_cast<int>(selectionModel()->selectedRows().size()); }

// A row that is not in the model counts as not selected, so a pointer from an earlier state gives
// false.
bool ChangeListsView::IsRowSelected(const ChangeListsBaseViewItem* row) const {
  const int index = model_->IndexOf(row);
  return index >= 0 && selectionModel()->isSelected(model_->index(index));
}

void ChangeListsView::SelectRow(ChangeListsBaseViewItem* row) {
  const int index = model_->IndexOf(row);
  if (index < 0) return;
  // The row becomes the current one too, so keyboard moves and a Shift press start from it.
  selectionModel()->setCurrentIndex(model_->index(index),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ChangeListsView::AddToSelection(ChangeListsBaseViewItem* row) {
  const int index = model_->IndexOf(row);
  if (index < 0) return;
  selectionModel()->setCurrentIndex(model_->index(index), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// A file row stands for its change list. Change list 12 selected with two of its files gives 12;
// with a file of change list 15 added the answer is null, as it is for an empty selection.
// Comparing row pointers is enough because there is one row per id.
std::shared_ptr<const WorkspaceCL> ChangeListsView::GetCurrentWorkspaceCLSelected() const {
  ChangeListViewItem* found = nullptr;
  for (ChangeListsBaseViewItem* row : SelectedRows()) {
    ChangeListViewItem* owner = row->AsChangeList();
    if (!owner) owner = row->AsFile() ? row->AsFile()->Owner : nullptr;
    if (!owner) continue;
    if (found && found != owner) return nullptr;
    found = owner;
  }
  return found ? found->ChangeList : nullptr;
}

ChangeListsView::ChangeListsBaseViewItem* ChangeListsView::RowAt(const QPoint& viewportPosition) const {
  const QModelIndex index = indexAt(viewportPosition);
  return index.isValid() ? model_->RowAt(index.row()) : nullptr;
}

bool ChangeListsView::SelectItemFromPointer(QMouseEvent* event, bool rightButton) {
  ChangeListsBaseViewItem* row = RowAt(event->position().toPoint());
  if (!row) return false;
  const QModelIndex index = model_->index(model_->IndexOf(row));
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  QItemSelectionModel* selection = selectionModel();
  if (modifiers & Qt::ShiftModifier) {
    QModelIndex anchor = selection->currentIndex();
    // Without a current row the pressed row is its own anchor, and the range is that one row.
    if (!anchor.isValid()) anchor = index;
    // QItemSelection wants the upper index first, so the two are swapped when the press lies above
    // the anchor: anchor 5 and press 2 give the range 2 to 5.
    const QItemSelection range(anchor.row() < index.row() ? anchor : index,
                               anchor.row() < index.row() ? index : anchor);
    const bool keep = (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    selection->select(
        range, (keep ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) | QItemSelectionModel::Rows);
    // Moves the current row without changing the range just selected; the next Shift press
    // therefore starts from this row.
    selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  } else if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
    // A right press never takes a row out of the selection: it opens the menu for it.
    selection->setCurrentIndex(index, (rightButton && selection->isSelected(index) ? QItemSelectionModel::NoUpdate
                                                                                   : QItemSelectionModel::Toggle) |
                                          QItemSelectionModel::Rows);
  } else {
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  return true;
}

bool ChangeListsView::IsOnExpander(ChangeListsBaseViewItem* row, const QPoint& viewportPosition) const {
  if (!row || !row->AsChangeList()) return false;
  const QRect rect = visualRect(model_->index(model_->IndexOf(row)));
  // The box is worked out from the same look the delegate gets, so the hit area follows the column
  // widths. A change list without files has no expander and yields false.
  const auto expander =
      ExpandableRowDelegate::ExpanderRect(LookOf(*row), Place::OwnColumn, ExpandableRowDelegate::InsetRow(rect));
  return expander && expander->contains(QPointF(viewportPosition));
}

// ---- Pointer ----

void ChangeListsView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    ChangeListsBaseViewItem* row = RowAt(event->position().toPoint());
    // A press on a selected row leaves the selection alone, so the menu applies to all of it; a
    // press on another row selects that row before the menu opens.
    if (row && !IsRowSelected(row)) SelectItemFromPointer(event, true);
    TakeRightPress();
    OpenContextMenu(event->globalPosition().toPoint());
    event->accept();
    return;
  }
  if (event->button() != Qt::LeftButton) {
    QListView::mousePressEvent(event);
    return;
  }
  // Clears what an earlier press may have left behind if its release never reached the view.
  ResetDragState();
  const QPoint position = event->position().toPoint();
  ChangeListsBaseViewItem* row = RowAt(position);
  // The expander toggles by itself: no selection, no drag.
  if (IsOnExpander(row, position)) {
    // The toggle refreshes the list and may free the row, so only the event is used after it.
    row->AsChangeList()->ToggleButton_Click();
    event->accept();
    return;
  }
  if (!row) {
    // Empty space below the rows keeps the selection.
    event->accept();
    return;
  }
  // Arms a possible drag. It starts in mouseMoveEvent once the pointer has gone far enough, and a
  // release before that makes the press a plain click.
  dragArmed_ = true;
  dragPressPosition_ = event->position();
  dragPressRow_ = row;
  const bool modified = (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier)) != 0;
  // A plain press inside a multiple selection keeps it: the user may be about to drag it all.
  if (!modified && SelectedCount() > 1 && IsRowSelected(row)) {
    setFocus(Qt::MouseFocusReason);
    event->accept();
    return;
  }
  // Remembers that QListView saw this press, so that mouseReleaseEvent passes on the matching
  // release and no other.
  pressForwarded_ = true;
  QListView::mousePressEvent(event);
}

void ChangeListsView::mouseMoveEvent(QMouseEvent* event) {
  if (dragArmed_ && !dragging_) {
    if (!(event->buttons() & Qt::LeftButton)) {
      // The button is up although no release arrived, so the press is over and the move is treated
      // as an ordinary one.
      dragArmed_ = false;
    } else {
      const QPointF delta = event->position() - dragPressPosition_;
      // Each axis is tested by itself and must exceed 4: a move by (4, 4) is still a click, one by
      // (5, 0) starts the drag.
      if (std::abs(delta.x()) > 4 || std::abs(delta.y()) > 4) {
        StartDrag();
        return;
      }
      // Small moves of a press that may become a drag do not extend the selection.
      event->accept();
      return;
    }
  }
  if (dragging_) return;
  QListView::mouseMoveEvent(event);
}

void ChangeListsView::mouseReleaseEvent(QMouseEvent* event) {
  // Right releases are offered first to the counterpart of TakeRightPress, before the left-button
  // state is looked at.
  if (TakeRightRelease(event)) return;
  if (event->button() != Qt::LeftButton) {
    QListView::mouseReleaseEvent(event);
    return;
  }
  if (dragArmed_) {
    const bool modified = (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier)) != 0;
    // A plain click inside a multiple selection, kept by the press: now it selects that row alone.
    if (!dragging_ && dragPressRow_ && !modified && SelectedCount() > 1 && IsRowSelected(dragPressRow_))
      SelectRow(dragPressRow_);
    dragArmed_ = false;
    dragPressRow_ = nullptr;
  }
  // The flag is read and cleared in one step. A press handled here, on the expander or inside a
  // multiple selection, never reached QListView, so its release is kept from it as well.
  if (std::exchange(pressForwarded_, false)) {
    QListView::mouseReleaseEvent(event);
  } else {
    event->accept();
  }
}

// A double click toggles a change-list row anywhere outside its expander and does nothing on a
// file row. It is not passed to QListView, and the release that follows is not either, because
// pressForwarded_ was cleared by the first release.
void ChangeListsView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QListView::mouseDoubleClickEvent(event);
    return;
  }
  const QPoint position = event->position().toPoint();
  ChangeListsBaseViewItem* row = RowAt(position);
  // The expander took the first press already; the second one toggles nothing more.
  if (!IsOnExpander(row, position))
    if (ChangeListViewItem* changeList = row ? row->AsChangeList() : nullptr) changeList->ToggleButton_Click();
  event->accept();
}

void ChangeListsView::keyPressEvent(QKeyEvent* event) {
  // The view's own keys come first; what OnKeyDown does not take goes on to QListView, which
  // handles moving through the rows.
  if (OnKeyDown(event)) {
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

}  // namespace tavrin
