/*
 * Lists the stashes the signed-in user may see, each expandable into its file operations. UpdateUI
 * does the rebuild: it filters and sorts the workspace's stashes, reuses row objects by GUID and
 * operation key, hands the new order to the row model and restores the selection by key. The view
 * owns the rows, while the model holds plain pointers to them, so a row has to outlive its place
 * in the model. Each row caches its drawn content, which the delegate reads through
 * LookOfStashRow, and Update tells whether that cache is out of date.
 */
#include "UI/Controls/StashView/StashView.h"

#include <QMenu>
#include <QMouseEvent>

#include <algorithm>
#include <unordered_set>

#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/repository/Stash.h"
#include "UI/Controls/RowObjectsModel.h"
#include "UI/Controls/WorkspaceRowImages.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/CultureText.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/Themes.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/stash/WorkspaceStashes.h"

namespace tavrin {

namespace {

using Part = WorkspaceRowContent::Part;

using Place = ExpandableRowDelegate::ExpanderPlace;

// The stash list's grid: the expander before the id, the id in bold, the description as tool tip.
GroupRowLook LookOfStashRow(StashView::StashBaseViewItem& row) {
  // The look only points into the row's cached content and widths, so it has to be used before
  // RefreshRowContents replaces that content or the row is destroyed.
  const StashView::RowContent& content = row.Content();
  GroupRowLook look;
  look.MinimumHeight = content.MinimumHeight;
  switch (content.Type) {
    case StashView::RowContent::Kind::Stash:
      look.Type = GroupRowLook::Kind::Group;
      look.Widths = row.Widths.data();
      look.ColumnCount = row.Widths.size();
      look.HasExpander = content.HasExpander;
      look.Expanded = content.Expanded;
      for (std::size_t i = 0; i < content.Cells.size(); ++i) look.Cells.push_back({i, &content.Cells[i], i == 0});
      // Index 6 is the description, the last cell in the order StashViewItem::CreateRowContent
      // fills; a change to that order has to be made here too.
      look.ToolTipColumn = 6;
      look.GroupToolTip = &content.Cells[6];
      break;
    case StashView::RowContent::Kind::Operation:
      look.Type = GroupRowLook::Kind::Entry;
      look.Entry = &content.Operation;
      look.EntryToolTip = &content.ToolTip;
      break;
    case StashView::RowContent::Kind::ShowAll:
      look.Type = GroupRowLook::Kind::ShowAll;
      break;
  }
  return look;
}

// The match is exact and case-sensitive; an empty or other operation name gets no marker kind.
WorkspaceOperationKind MarkerKindOf(const std::string& op) {
  if (op == "add") return WorkspaceOperationKind::Add;
  if (op == "edit") return WorkspaceOperationKind::Edit;
  if (op == "delete") return WorkspaceOperationKind::Delete;
  return WorkspaceOperationKind::None;
}

}  // namespace

// The visible rows as a list model; the display role is what a row reads as.
class StashView::RowModel : public RowObjectsModel<StashBaseViewItem> {
 public:
  using RowObjectsModel::RowObjectsModel;
  // Roles other than the display role stay empty because the delegate takes its look from the row
  // object, not from the model.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    StashBaseViewItem* row = RowAt(index.row());
    return row ? QVariant(row->Content().Text()) : QVariant();
  }
};

// ---- Row content ----

QString StashView::RowContent::Text() const {
  // Empty cells are left out so that no double spaces arise: "7 (2)", "" and "1" read "7 (2) 1".
  switch (Type) {
    case Kind::Stash: {
      QStringList parts;
      for (const QString& cell : Cells)
        if (!cell.isEmpty()) parts << cell;
      return parts.join(QLatin1Char(' '));
    }
    case Kind::Operation:
      return Operation.Text();
    case Kind::ShowAll:
      return ButtonText;
  }
  return {};
}

StashView::ColumnWidths StashView::DefaultColumnWidths() {
  // The widths follow the order of the stash cells. The six fixed columns take 695 pixels
  // together; the seventh, the description, is star-sized.
  auto px = [](double value) { return GridLength{value, GridLength::Unit::Pixel}; };
  return {px(120), px(85), px(100), px(100), px(130), px(160), GridLength{1, GridLength::Unit::Star}};
}

// ---- Rows ----

StashView::StashBaseViewItem::StashBaseViewItem(StashView* view)
    : Widths(view ? view->widths_ : DefaultColumnWidths()), view_(view) {}

// A row whose content was never asked for has nothing stale to replace, and Content will build it
// from current values on first use. The check on the model matters during destruction, when the
// view sets it to null.
void StashView::StashBaseViewItem::RefreshRowContents() {
  if (!content_) return;
  content_ = CreateRowContent();
  if (view_ && view_->model_) view_->model_->RowChanged(this);
}

// Builds the content on first use and keeps it. The reference is good until RefreshRowContents
// assigns new content.
const StashView::RowContent& StashView::StashBaseViewItem::Content() {
  if (!content_) content_ = CreateRowContent();
  return *content_;
}

StashView::StashViewItem::StashViewItem(StashView* view, std::shared_ptr<const StashChangeList> stash)
    : StashBaseViewItem(view), Stash(std::move(stash)) {}

// Takes the current values from the stash and returns whether they differ from those stored by the
// previous call. The answer is given once: a second call without a change in between returns
// false, so a caller that gets true has to redraw then.
bool StashView::StashViewItem::Update() {
  if (!Stash) return false;
  const StashChangeList& stash = *Stash;
  const auto count = static_cast<std::int32_t>(stash.StashOperations ? stash.StashOperations->size() : 0);
  const QString location = Q(UIText::Get(stash.IsLocal ? UITextId::StashChangeListWnd_Content_Local
                                                       : UITextId::StashChangeListWnd_Content_Remote));
  const QString revisions = QString::number(stash.NumRevisions());
  const QString user = Q(stash.User.value_or(std::string()));
  const QString workspace = Q(stash.Workspace.value_or(std::string()));
  // Stash times hold the local wall-clock time as they were written: shown as stored.
  QString lastUpdate = CultureText::FormatLocalTicks(stash.Timestamp);
  if (lastUpdate.isEmpty()) lastUpdate = Q(UIText::Get(UITextId::StashRevisionsWnd_Value_NA));
  // The description shares one line with the other cells, so line ends become spaces.
  const QString description = Q(Utils::ReplaceEOLWithSpaces(stash.Description.value_or(std::string())));
  // The comparison has to come before the assignments below. The expansion counts as a drawn
  // value, so toggling a row redraws its expander even when its texts are the same.
  const bool textsChanged = location != LocationText || revisions != RevisionsText || user != UserText ||
                            workspace != WorkspaceText || lastUpdate != LastUpdateText ||
                            description != DescriptionText || IsExpanded != DrawnExpansion;
  const bool countChanged = count != OperationCount;
  LocationText = location;
  RevisionsText = revisions;
  UserText = user;
  WorkspaceText = workspace;
  LastUpdateText = lastUpdate;
  DescriptionText = description;
  DrawnExpansion = IsExpanded;
  OperationCount = count;
  return textsChanged || countChanged;
}

// Update runs first so that the cells come from the stash now held, which a rebuild may have
// exchanged. Its result can be ignored because the whole content is built anew.
StashView::RowContent StashView::StashViewItem::CreateRowContent() {
  Update();
  RowContent content;
  content.Type = RowContent::Kind::Stash;
  content.MinimumHeight = std::max(16.0, FontSize());
  content.HasExpander = OperationCount > 0;
  content.Expanded = IsExpanded;
  QString id = Stash ? Q(Stash->Name().value_or(std::string())) : QString();
  // A stash named "Fix" with three operations reads "Fix (3)"; one without operations keeps the
  // bare name and gets no expander.
  if (OperationCount > 0) id += QStringLiteral(" (%1)").arg(OperationCount);
  content.Cells = {id, LocationText, RevisionsText, UserText, WorkspaceText, LastUpdateText, DescriptionText};
  return content;
}

void StashView::StashViewItem::ToggleButton_Click() {
  IsExpanded = !IsExpanded;
  // Collapsing forgets that all operations were shown, so a long stash opens again with its
  // show-all row.
  if (!IsExpanded) ShowAllOperations = false;
  // The rebuild destroys this row if its stash no longer shows, so no member may be used after
  // this call.
  if (View()) View()->UpdateUI();
}

StashView::StashFileOpViewItem::StashFileOpViewItem(StashView* view, StashViewItem* parent,
                                                    std::shared_ptr<const StashChangeList::Operation> op,
                                                    std::string key)
    : StashBaseViewItem(view), Parent(parent), Operation(std::move(op)), Key(std::move(key)) {}

// The show-all row has neither an operation nor a key; its empty Key matches the empty string
// under which it is stored in the parent's Children.
StashView::StashFileOpViewItem::StashFileOpViewItem(StashView* view, StashViewItem* parent, std::int32_t count)
    : StashBaseViewItem(view), Parent(parent), OperationCount(count), IsShowAllRow(true) {}

bool StashView::StashFileOpViewItem::Update() {
  std::string key;
  bool compatible = true;
  if (Operation) {
    // KeyText joins operation and path, as in "edit:/src/a.txt", so a reused row notices when the
    // operation on the same path changes. It is not the Key that identifies the row.
    key = Operation->Op.value_or(std::string()) + ":" + Operation->WorkspaceFile.value_or(std::string());
    const auto& workspace = View() ? View()->GetWorkspace() : nullptr;
    // Without a workspace an operation counts as not compatible. A show-all row skips this block
    // and stays compatible.
    compatible = workspace && workspace->Stashes().IsStashFileCompatibleWithThisWorkspace(
                                  Operation->WorkspaceFile.value_or(std::string()),
                                  Operation->Repository.value_or(std::string()), Operation->RUID);
  }
  const bool changed = key != KeyText || compatible != LastCompatible;
  KeyText = std::move(key);
  LastCompatible = compatible;
  return changed;
}

StashView::RowContent StashView::StashFileOpViewItem::CreateRowContent() {
  // Brings LastCompatible up to date before the colour of the name is chosen below.
  Update();
  RowContent content;
  const double size = FontSize();
  content.MinimumHeight = std::max(16.0, size);
  if (IsShowAllRow || !Operation) {
    content.Type = RowContent::Kind::ShowAll;
    // Taller than a plain row, to hold the button that PlaceShowAllButtons puts over it.
    content.MinimumHeight = std::max(content.MinimumHeight, 28.0);
    content.ButtonText = Q(UIText::Get(UITextId::StashView_Button_ShowAllOperationsCount, OperationCount));
    return content;
  }
  content.Type = RowContent::Kind::Operation;
  const std::string op = Operation->Op.value_or(std::string());
  WorkspaceRowContent& row = content.Operation;
  row.Indent = 30;
  row.MinimumHeight = content.MinimumHeight;
  Part marker;
  marker.Type = Part::Kind::Marker;
  marker.Marker.Kind = MarkerKindOf(op);
  // The marker grows with the font, while the image after it stays at 16 pixels.
  marker.Height = size;
  marker.Width = WorkspaceOperationMarker::ControlWidth(size);
  row.Parts.push_back(marker);
  Part image;
  image.Type = Part::Kind::Image;
  image.Width = image.Height = 16;
  image.Pixmap =
      WorkspaceRowImages::Get(op == "add" ? WorkspaceRowImages::Image::LocalFile : WorkspaceRowImages::Image::RepoFile);
  row.Parts.push_back(image);
  Part name = WorkspaceRowContent::TextPart(Q(Operation->WorkspaceFile.value_or(std::string())));
  name.LeftMargin = 15;
  // Not compatible with this workspace: its path maps to another repository or file.
  if (!LastCompatible) name.Foreground = QColor(255, 0, 0);
  content.ToolTip = name.Text;
  row.Parts.push_back(name);
  return content;
}

void StashView::StashFileOpViewItem::OnShowAllOperationsClicked() {
  if (!Parent) return;
  // The flag is set on the parent because the rebuild replaces this row with the operation rows.
  // This object is then destroyed before UpdateUI returns, so the call has to stay last.
  Parent->ShowAllOperations = true;
  if (View()) View()->UpdateUI();
}

// ---- Construction ----

StashView::StashView(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent)
    : ExpandableListView(std::move(workspace), parent),
      UserFilter(UIText::Get(UITextId::StashView_Filter_AllUsers)),
      model_(new RowModel(this)),
      delegate_(new ExpandableRowDelegate(this, Place::BeforeFirstText,
                                          [this](int index) -> std::optional<GroupRowLook> {
                                            // An index without a row gives no look at all, which
                                            // also covers the time after the destructor has set
                                            // the model to null.
                                            StashBaseViewItem* row = RowAtIndex(index);
                                            if (!row) return std::nullopt;
                                            return LookOfStashRow(*row);
                                          })),
      widths_(DefaultColumnWidths()) {
  setObjectName(QStringLiteral("StashView"));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setItemDelegate(delegate_);
  setModel(model_);
  // setModel gives the view a new selection model, so this connection can only be made after it.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { Q_EMIT SelectionChanged(); });
  UpdateUI();
}

StashView::~StashView() {
  // Disconnected first so that taking the model away below raises no SelectionChanged from a
  // half-destroyed view.
  disconnect(selectionModel(), nullptr, this, nullptr);
  UnsubscribeFromWorkspace();
  // Drops the theme subscription if the view is destroyed while still shown; after an earlier
  // OnHidden it does nothing.
  OnHidden();
  setModel(nullptr);
  delete model_;
  // RowAtIndex and RefreshRowContents test for null, and the delegate and the rows live on after
  // the model is deleted.
  model_ = nullptr;
}

const std::vector<StashView::StashBaseViewItem*>& StashView::VisibleItems() const { return model_->Rows(); }

StashView::StashBaseViewItem* StashView::RowAtIndex(int index) const { return model_ ? model_->RowAt(index) : nullptr; }

int StashView::IndexOfRow(const StashBaseViewItem* row) const { return model_->IndexOf(row); }

StashView::StashViewItem* StashView::FindStashRow(const std::string& guid) const {
  auto it = rows_.find(guid);
  return it == rows_.end() ? nullptr : it->second.get();
}

// Names a row by values instead of by pointer, so the selection can be found again after a rebuild
// has replaced row objects. For a stash with GUID G the keys are "stash:G", "expand:G" for its
// show-all row and "file:G:" followed by the operation's key.
std::optional<std::string> StashView::GetSelectedItemKey(StashBaseViewItem* row) {
  if (!row) return std::nullopt;
  if (StashViewItem* stash = row->AsStash())
    return stash->Stash ? std::optional<std::string>("stash:" + stash->Stash->GUID.value_or(std::string()))
                        : std::nullopt;
  StashFileOpViewItem* op = row->AsOperation();
  if (!op || !op->Parent || !op->Parent->Stash) return std::nullopt;
  const std::string guid = op->Parent->Stash->GUID.value_or(std::string());
  if (op->IsShowAllRow) return "expand:" + guid;
  // The row's own key: two operations on one path are told apart by it.
  return "file:" + guid + ":" + op->Key;
}

StashView::StashBaseViewItem* StashView::SelectedRow() const {
  const QModelIndexList indexes = selectionModel()->selectedRows();
  return indexes.size() == 1 ? model_->RowAt(indexes.front().row()) : nullptr;
}

void StashView::SelectRow(StashBaseViewItem* row) {
  // A row that is not shown, such as a child of a collapsed stash, has index -1 and leaves the
  // selection as it is.
  const int index = model_->IndexOf(row);
  if (index < 0) return;
  selectionModel()->setCurrentIndex(model_->index(index),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::shared_ptr<const StashChangeList> StashView::GetSelectedStashChangeList() const {
  StashBaseViewItem* row = SelectedRow();
  if (!row) return nullptr;
  // An operation or show-all row answers with the stash it belongs to, so callers need not care
  // which kind of row is selected.
  if (StashViewItem* stash = row->AsStash()) return stash->Stash;
  StashFileOpViewItem* op = row->AsOperation();
  return op && op->Parent ? op->Parent->Stash : nullptr;
}

// ---- Visibility ----

bool StashView::SeesStash(const StashChangeList& stash, bool listsMustExist) const {
  // A stash is seen by a signed-in user whose id, or the id of one of whose groups, is among its
  // owners or reviewers. Without a workspace or a signed-in user nothing is seen. With
  // listsMustExist a missing list refuses the stash; otherwise it counts as empty and the other
  // list can still name the user.
  if (!workspace_) return false;
  const auto user = workspace_->SignedInUser();
  if (!user) return false;
  if (listsMustExist && (!stash.Owners || !stash.Reviewers)) return false;
  // Static, so that the references below can bind to an empty list without copying the stash's
  // lists.
  static const std::vector<std::int32_t> kNone;
  const std::vector<std::int32_t>& owners = stash.Owners ? *stash.Owners : kNone;
  const std::vector<std::int32_t>& reviewers = stash.Reviewers ? *stash.Reviewers : kNone;
  auto named = [&](std::int32_t id) {
    return std::find(owners.begin(), owners.end(), id) != owners.end() ||
           std::find(reviewers.begin(), reviewers.end(), id) != reviewers.end();
  };
  if (named(user->Id)) return true;
  const auto groups = workspace_->SignedInUserGroups();
  return groups && std::any_of(groups->begin(), groups->end(), named);
}

bool StashView::ShouldStashItemBeDisplayed(const StashChangeList& stash) const {
  if (stash.IsChangeListRevision) return false;
  // Each kind of stash is tested against its own switch only.
  if (stash.IsLocal ? !ShowLocalStashes : !ShowServerStashes) return false;
  // The localized "all users" text, which the constructor sets, means no filter, just as an empty
  // string does. Any other text is a case-sensitive part of the user name: "dev" finds "webdev"
  // but not "Dev1".
  if (!UserFilter.empty() && UserFilter != UIText::Get(UITextId::StashView_Filter_AllUsers)) {
    if (!stash.User || stash.User->empty() || stash.User->find(UserFilter) == std::string::npos) return false;
  }
  if (!DescriptionFilter.empty()) {
    if (!stash.Description || stash.Description->empty()) return false;
    // Unlike the user filter, this one ignores case: both texts are lowered by the rules of the
    // current culture.
    const QLocale locale = CultureText::CurrentLocale();
    if (!locale.toLower(Q(*stash.Description)).contains(locale.toLower(Q(DescriptionFilter)))) return false;
  }
  return SeesStash(stash, false);
}

// ---- Rebuild ----

void StashView::UpdateUI() {
  // Rows, model and selection belong to the user-interface thread, so a call from another thread
  // is handed to RefreshUI and touches none of them here.
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    RefreshUI();
    return;
  }
  // The updating_ flag stops a handler that reacts to the model or selection signals of step 5
  // from starting a second rebuild inside the first. Such a nested call is dropped, not queued.
  if (released_ || !workspace_ || updating_) return;
  ++rebuilds_;

  // 1. The key of the selected row.
  std::unordered_set<std::string> wanted;
  for (const QModelIndex& index : selectionModel()->selectedRows())
    if (auto key = GetSelectedItemKey(model_->RowAt(index.row())); key && !key->empty()) wanted.insert(*key);

  // 2. The stashes that show, newest first.
  StashChangeList::RevisionList stashes;
  for (auto& stash : workspace_->Stashes().GetAllLocalStashes())
    if (stash && ShouldStashItemBeDisplayed(*stash)) stashes.push_back(std::move(stash));
  std::sort(stashes.begin(), stashes.end(), [](const auto& a, const auto& b) { return a->Timestamp > b->Timestamp; });

  // 3. The rows, reused by GUID and operation key. Rows that go stay alive until the list has let go
  // of them.
  std::map<std::string, std::unique_ptr<StashViewItem>> rows;
  std::vector<std::unique_ptr<StashFileOpViewItem>> retired;
  std::vector<StashBaseViewItem*> visible;
  for (const auto& stash : stashes) {
    // Stashes without a GUID share the empty key, so only the first of them in sort order gets a
    // row.
    const std::string guid = stash->GUID.value_or(std::string());
    if (rows.contains(guid)) continue;  // one row per GUID
    std::unique_ptr<StashViewItem> row;
    if (auto it = rows_.find(guid); it != rows_.end()) {
      row = std::move(it->second);
      rows_.erase(it);
      // Update is left to step 7, which then reports what the exchanged stash changed. A new row
      // is updated at once instead, as the list draws it on arrival anyway.
      row->Stash = stash;
    } else {
      row = std::make_unique<StashViewItem>(this, stash);
      row->Update();
    }
    StashViewItem* stashRow = row.get();
    rows.emplace(guid, std::move(row));
    visible.push_back(stashRow);
    auto& children = stashRow->Children;
    // The children of a collapsed stash stay in its table though they are not shown, so the next
    // expansion can reuse them.
    if (!stashRow->IsExpanded) continue;
    const StashChangeList::OperationList operations = stash->StashOperations.value_or(StashChangeList::OperationList());
    const std::size_t count = operations.size();
    // Below the threshold there is no show-all row, so the flag is cleared; if the stash later
    // grows to the threshold, it starts shortened again.
    if (count < kShowAllOperationsThreshold) stashRow->ShowAllOperations = false;
    std::map<std::string, std::unique_ptr<StashFileOpViewItem>> kept;
    if (count >= kShowAllOperationsThreshold && !stashRow->ShowAllOperations) {
      std::unique_ptr<StashFileOpViewItem> showAll;
      // The row is reused only for the same count, because its Update does not look at
      // OperationCount and would not notice a new number.
      if (auto it = children.find(std::string()); it != children.end() && it->second->IsShowAllRow &&
                                                  it->second->OperationCount == static_cast<std::int32_t>(count)) {
        showAll = std::move(it->second);
        children.erase(it);
      } else {
        showAll = std::make_unique<StashFileOpViewItem>(this, stashRow, static_cast<std::int32_t>(count));
        showAll->Update();
      }
      visible.push_back(showAll.get());
      kept.emplace(std::string(), std::move(showAll));
    } else {
      for (const auto& operation : operations) {
        if (!operation || operation->Op == std::string("lock")) continue;
        // Repeated paths get trailing spaces until the key is free: two operations on "/a.txt" are
        // stored as "/a.txt" and "/a.txt ". As the order decides who gets which key, rows match up
        // again while the operations keep their order.
        std::string key = operation->WorkspaceFile.value_or(std::string());
        while (kept.contains(key)) key += ' ';
        std::unique_ptr<StashFileOpViewItem> child;
        // An operation without a path has the empty key too, so a show-all row found under it must
        // not be taken for an operation row.
        if (auto it = children.find(key); it != children.end() && !it->second->IsShowAllRow) {
          child = std::move(it->second);
          children.erase(it);
          child->Operation = operation;
        } else {
          child = std::make_unique<StashFileOpViewItem>(this, stashRow, operation, key);
          child->Update();
        }
        visible.push_back(child.get());
        kept.emplace(std::move(key), std::move(child));
      }
    }
    // Reused children were erased from the table above, so what is left here is no longer wanted.
    for (auto& [key, old] : children) retired.push_back(std::move(old));
    children = std::move(kept);
  }

  // 4. Same rows? The old row table goes (kept alive to the end), the new one comes in.
  const bool same = visible == model_->Rows();
  const bool redrawAll = TakeRedrawAll();
  // Assigning straight to rows_ would destroy old rows to which the model still points. The new
  // table has to be in place before SetRows, whose signals can lead a listener to FindStashRow.
  std::map<std::string, std::unique_ptr<StashViewItem>> gone = std::move(rows_);
  rows_ = std::move(rows);

  // 5. New rows: the list follows, and the selection is restored by key.
  if (!same) {
    updating_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{updating_};
    model_->SetRows(visible);
    // A wanted key that no visible row has, for instance after its stash was collapsed or filtered
    // out, is passed over, and the selection ends up empty.
    QItemSelection selection;
    for (StashBaseViewItem* row : visible)
      if (auto key = GetSelectedItemKey(row); key && wanted.contains(*key)) {
        const QModelIndex at = model_->index(model_->IndexOf(row));
        selection.select(at, at);
      }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  // 6, 7. The widths on every row; rows whose values changed are drawn again.
  for (StashBaseViewItem* row : visible) row->Widths = widths_;
  for (StashBaseViewItem* row : visible) {
    const bool changed = row->Update();
    // A full redraw also rebuilds content whose values are equal, since Update does not compare
    // what else goes into it, such as font size and images.
    if (changed || redrawAll) row->RefreshRowContents();
  }
  PlaceShowAllButtons();
}

void StashView::SetColumnWidths(const ColumnWidths& widths) {
  // Compared before the assignment; equal widths cause no repaint. Children of collapsed stashes
  // are not reached here and get the widths in the rebuild that shows them.
  const bool changed = widths != widths_;
  widths_ = widths;
  for (StashBaseViewItem* row : model_->Rows()) row->Widths = widths_;
  if (changed) viewport()->update();
}

// The show-all rows carry a real button over the row.
void StashView::PlaceShowAllButtons() {
  for (int i = 0; i < model_->rowCount(); ++i) {
    StashFileOpViewItem* row = model_->RowAt(i)->AsOperation();
    if (!row || !row->IsShowAllRow || !row->Parent || !row->Parent->Stash) continue;
    // Found again by the stash's GUID when clicked: the row may have been replaced.
    const std::string guid = row->Parent->Stash->GUID.value_or(std::string());
    PlaceShowAllButton(i, row->Content().ButtonText, "btnShowAllOperations", [this, guid] {
      if (StashViewItem* owner = FindStashRow(guid)) {
        // The empty key may by now belong to an operation without a path, hence the check of
        // IsShowAllRow before the click is passed on.
        auto it = owner->Children.find(std::string());
        if (it != owner->Children.end() && it->second->IsShowAllRow) it->second->OnShowAllOperationsClicked();
      }
    });
  }
}

// ---- Lifecycle ----

void StashView::OnShown() {
  // A handle of 0 means not subscribed, so repeated calls add the handler only once.
  if (themeHandle_ == 0) themeHandle_ = Themes::ThemeChanged().Add(RedrawAllHandler());
}

void StashView::OnHidden() {
  if (themeHandle_ != 0) Themes::ThemeChanged().Remove(std::exchange(themeHandle_, 0));
}

void StashView::Release() {
  ReleaseBase();
  // The model lets go of its pointers before the rows they point to are destroyed; the order must
  // not be turned round.
  model_->SetRows({});
  rows_.clear();
}

// ---- Pointer ----

StashView::StashBaseViewItem* StashView::RowAt(const QPoint& viewportPosition) const {
  const QModelIndex index = indexAt(viewportPosition);
  return index.isValid() ? model_->RowAt(index.row()) : nullptr;
}

bool StashView::IsOnExpander(StashBaseViewItem* row, const QPoint& viewportPosition) const {
  if (!row || !row->AsStash()) return false;
  const QRect rect = visualRect(model_->index(model_->IndexOf(row)));
  // Uses the same look, place and inset function as the delegate's side, so the clickable area
  // follows the expander's position.
  const auto expander = ExpandableRowDelegate::ExpanderRect(LookOfStashRow(*row), Place::BeforeFirstText,
                                                            ExpandableRowDelegate::InsetRow(rect));
  return expander && expander->contains(QPointF(viewportPosition));
}

void StashView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    StashBaseViewItem* row = RowAt(event->position().toPoint());
    // A row that is selected already is left alone. A right-click beside the rows keeps the
    // selection and still opens the menu.
    if (row && SelectedRow() != row) SelectRow(row);
    TakeRightPress();
    OpenContextMenu(event->globalPosition().toPoint());
    event->accept();
    return;
  }
  if (event->button() == Qt::LeftButton) {
    const QPoint position = event->position().toPoint();
    StashBaseViewItem* row = RowAt(position);
    // A press on the expander toggles the stash without selecting it. The row pointer may be
    // dangling after the toggle and is not used again.
    if (IsOnExpander(row, position)) {
      row->AsStash()->ToggleButton_Click();
      event->accept();
      return;
    }
    // A left press beside the rows ends here and does not reach QListView.
    if (!row) {
      event->accept();
      return;
    }
  }
  QListView::mousePressEvent(event);
}

void StashView::mouseReleaseEvent(QMouseEvent* event) {
  // The release that belongs to a right press handled above is kept from QListView.
  if (TakeRightRelease(event)) return;
  QListView::mouseReleaseEvent(event);
}

void StashView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QListView::mouseDoubleClickEvent(event);
    return;
  }
  const QPoint position = event->position().toPoint();
  StashBaseViewItem* row = RowAt(position);
  // The expander took the first press already; the second one toggles nothing more.
  if (!IsOnExpander(row, position))
    if (StashViewItem* stash = row ? row->AsStash() : nullptr) stash->ToggleButton_Click();
  // A left double-click is not passed on to QListView, so the view's own doubleClicked signal is
  // not raised; on an operation row it has no effect.
  event->accept();
}

}  // namespace tavrin
