#include "UI/Controls/StashView/StashView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Common/files/UtilsPaths.h"
#include "UI/Controls/RowObjectsModel.h"
#include "UI/Controls/WorkspaceRowDelegate.h"
#include "UI/Controls/WorkspaceRowImages.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/CultureText.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/SharedDataContext.h"
#include "UI/Themes.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

using Part = WorkspaceRowContent::Part;

QString Q(const std::string& text) { return QString::fromStdString(text); }

constexpr double kGap = 8;
constexpr double kRowInset = 4;

QRectF InsetRow(const QRect& rect) { return QRectF(rect).adjusted(kRowInset, 0, -kRowInset, 0); }

// The boxes of the seven columns of a stash row drawn in `row`: the fixed ones first, the star
// columns share what is left by their weights; the eight-pixel gaps stay between them.
std::array<QRectF, 7> ColumnRects(const StashView::ColumnWidths& widths, const QRectF& row) {
  double fixed = 6 * kGap;
  double stars = 0;
  for (const GridLength& width : widths) {
    if (width.Kind == GridLength::Unit::Star)
      stars += std::max(0.0, width.Value);
    else
      fixed += std::max(0.0, width.Value);
  }
  const double rest = std::max(0.0, row.width() - fixed);
  std::array<QRectF, 7> rects;
  double x = row.left();
  for (std::size_t i = 0; i < widths.size(); ++i) {
    double w = std::max(0.0, widths[i].Value);
    if (widths[i].Kind == GridLength::Unit::Star) w = stars > 0 ? rest * w / stars : 0;
    rects[i] = QRectF(x, row.top(), w, row.height());
    x += w + kGap;
  }
  return rects;
}

// The expander's 16 by 16 box at the left of the id column.
std::optional<QRectF> ExpanderRect(const StashView::RowContent& content, const StashView::ColumnWidths& widths,
                                   const QRectF& row) {
  if (content.Type != StashView::RowContent::Kind::Stash || !content.HasExpander) return std::nullopt;
  const QRectF column = ColumnRects(widths, row)[0];
  return QRectF(column.left(), column.center().y() - 8, 16, 16);
}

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
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    StashBaseViewItem* row = RowAt(index.row());
    return row ? QVariant(row->Content().Text()) : QVariant();
  }
};

// Draws the rows from the content each row built.
class StashView::RowDelegate : public QStyledItemDelegate {
 public:
  explicit RowDelegate(StashView* view) : QStyledItemDelegate(view), view_(view) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    StashBaseViewItem* row = view_->RowAtIndex(index.row());
    if (!row) return;
    const RowContent& content = row->Content();
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
    if (content.Type == RowContent::Kind::ShowAll) return;
    if (content.Type == RowContent::Kind::Operation) {
      QStyleOptionViewItem inset = option;
      inset.rect = InsetRow(option.rect).toAlignedRect();
      WorkspaceRowDelegate::PaintContent(painter, inset, content.Operation, true);
      return;
    }
    const bool selected = option.state & QStyle::State_Selected;
    const QColor text = option.palette.color(QPalette::Normal, selected ? QPalette::HighlightedText : QPalette::Text);
    const QRectF rowRect = InsetRow(option.rect);
    const std::array<QRectF, 7> columns = ColumnRects(row->Widths, rowRect);
    painter->save();
    const auto expander = ExpanderRect(content, row->Widths, rowRect);
    if (expander) DeskClientUtils::CreateExpanderIcon(content.Expanded).paint(painter, expander->toAlignedRect());
    QFont bold = option.font;
    bold.setWeight(QFont::Bold);
    painter->setPen(text);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      QRectF box = columns[i];
      if (i == 0 && expander) box.setLeft(expander->right() + 5);
      if (box.width() <= 0 || content.Cells[i].isEmpty()) continue;
      const QFont& font = i == 0 ? bold : option.font;
      painter->setFont(font);
      const QString shown = QFontMetricsF(font).elidedText(content.Cells[i], Qt::ElideRight, box.width());
      painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    StashBaseViewItem* row = view_->RowAtIndex(index.row());
    if (!row) return QSize(0, 16);
    const RowContent& content = row->Content();
    double height = content.MinimumHeight;
    double width = 2 * kRowInset;
    if (content.Type == RowContent::Kind::Operation) {
      const QSizeF size = WorkspaceRowDelegate::Measure(content.Operation, option.font);
      height = std::max(height, size.height());
      width += size.width();
    } else if (content.Type == RowContent::Kind::Stash) {
      QFont bold = option.font;
      bold.setWeight(QFont::Bold);
      height = std::max(height, QFontMetricsF(bold).height());
    }
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)) + 2);
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    StashBaseViewItem* row = view_->RowAtIndex(index.row());
    if (!row || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const RowContent& content = row->Content();
    QString tip;
    if (content.Type == RowContent::Kind::Stash) {
      if (ColumnRects(row->Widths, InsetRow(option.rect))[6].contains(event->pos())) tip = content.Cells[6];
    } else if (content.Type == RowContent::Kind::Operation) {
      tip = content.ToolTip;
    }
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
      return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
  }

 private:
  StashView* view_;
};

// What the workspace's handlers reach: they run on the worker and may run after the view is gone,
// so they hold this, never the view. `posted` is the only field another thread touches.
struct StashView::RefreshState {
  std::atomic<int> posted{0};
  QPointer<StashView> view;  // read on the user-interface thread only

  static void Request(const std::shared_ptr<RefreshState>& state) {
    QtDispatcher& dispatcher = QtDispatcher::Instance();
    if (dispatcher.IsOnUIThread()) {
      if (StashView* view = state->view) view->UpdateUI();
      return;
    }
    if (state->posted.exchange(1) == 1) return;  // a rebuild is on its way
    dispatcher.Post([state] {
      state->posted.exchange(0);
      if (StashView* view = state->view) view->UpdateUI();
    });
  }
};

// ---- Row content ----

QString StashView::RowContent::Text() const {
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
  auto px = [](double value) { return GridLength{value, GridLength::Unit::Pixel}; };
  return {px(120), px(85), px(100), px(100), px(130), px(160), GridLength{1, GridLength::Unit::Star}};
}

// ---- Rows ----

StashView::StashBaseViewItem::StashBaseViewItem(StashView* view)
    : Widths(view ? view->widths_ : DefaultColumnWidths()), view_(view) {}

void StashView::StashBaseViewItem::RefreshRowContents() {
  if (!content_) return;
  content_ = CreateRowContent();
  if (view_ && view_->model_) view_->model_->RowChanged(this);
}

const StashView::RowContent& StashView::StashBaseViewItem::Content() {
  if (!content_) content_ = CreateRowContent();
  return *content_;
}

StashView::StashViewItem::StashViewItem(StashView* view, std::shared_ptr<const StashChangeList> stash)
    : StashBaseViewItem(view), Stash(std::move(stash)) {}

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
  const QString description = Q(Utils::ReplaceEOLWithSpaces(stash.Description.value_or(std::string())));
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

StashView::RowContent StashView::StashViewItem::CreateRowContent() {
  Update();
  RowContent content;
  content.Type = RowContent::Kind::Stash;
  content.MinimumHeight = std::max(16.0, FontSize());
  content.HasExpander = OperationCount > 0;
  content.Expanded = IsExpanded;
  QString id = Stash ? Q(Stash->Name().value_or(std::string())) : QString();
  if (OperationCount > 0) id += QStringLiteral(" (%1)").arg(OperationCount);
  content.Cells = {id, LocationText, RevisionsText, UserText, WorkspaceText, LastUpdateText, DescriptionText};
  return content;
}

void StashView::StashViewItem::ToggleButton_Click() {
  IsExpanded = !IsExpanded;
  if (!IsExpanded) ShowAllOperations = false;
  if (View()) View()->UpdateUI();
}

StashView::StashFileOpViewItem::StashFileOpViewItem(StashView* view, StashViewItem* parent,
                                                    std::shared_ptr<const StashChangeList::Operation> op,
                                                    std::string key)
    : StashBaseViewItem(view), Parent(parent), Operation(std::move(op)), Key(std::move(key)) {}

StashView::StashFileOpViewItem::StashFileOpViewItem(StashView* view, StashViewItem* parent, std::int32_t count)
    : StashBaseViewItem(view), Parent(parent), OperationCount(count), IsShowAllRow(true) {}

bool StashView::StashFileOpViewItem::Update() {
  std::string key;
  bool compatible = true;
  if (Operation) {
    key = Operation->Op.value_or(std::string()) + ":" + Operation->WorkspaceFile.value_or(std::string());
    const auto& workspace = View() ? View()->GetWorkspace() : nullptr;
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
  Update();
  RowContent content;
  const double size = FontSize();
  content.MinimumHeight = std::max(16.0, size);
  if (IsShowAllRow || !Operation) {
    content.Type = RowContent::Kind::ShowAll;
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
  Parent->ShowAllOperations = true;
  if (View()) View()->UpdateUI();
}

// ---- Construction ----

StashView::StashView(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QListView(parent),
      UserFilter(UIText::Get(UITextId::StashView_Filter_AllUsers)),
      workspace_(std::move(workspace)),
      model_(new RowModel(this)),
      delegate_(new RowDelegate(this)),
      cultureSubscription_(std::make_unique<LocalizationSubscription>([this] { OnLocalizationChanged(); })),
      refresh_(std::make_shared<RefreshState>()),
      widths_(DefaultColumnWidths()) {
  setObjectName(QStringLiteral("StashView"));
  refresh_->view = this;
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setUniformItemSizes(false);
  setItemDelegate(delegate_);
  setModel(model_);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { Q_EMIT SelectionChanged(); });
  connect(&SharedDataContext::Instance(), &SharedDataContext::PropertyChanged, this, [this](const QString& name) {
    if (name == QLatin1String("FontSize")) OnLocalizationChanged();
  });
  UpdateUI();
}

StashView::~StashView() {
  disconnect(selectionModel(), nullptr, this, nullptr);
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  if (themeHandle_ != 0) Themes::ThemeChanged().Remove(themeHandle_);
  setModel(nullptr);
  delete model_;
  model_ = nullptr;
}

double StashView::FontSize() { return WorkspaceView::FontSize(); }

QWidget* StashView::OwnerWindow() const {
  QWidget* top = window();
  return top && top != this && top->isWindow() ? top : nullptr;
}

const std::vector<StashView::StashBaseViewItem*>& StashView::VisibleItems() const { return model_->Rows(); }

StashView::StashBaseViewItem* StashView::RowAtIndex(int index) const { return model_ ? model_->RowAt(index) : nullptr; }

int StashView::IndexOfRow(const StashBaseViewItem* row) const { return model_->IndexOf(row); }

StashView::StashViewItem* StashView::FindStashRow(const std::string& guid) const {
  auto it = rows_.find(guid);
  return it == rows_.end() ? nullptr : it->second.get();
}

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
  const int index = model_->IndexOf(row);
  if (index < 0) return;
  selectionModel()->setCurrentIndex(model_->index(index),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::shared_ptr<const StashChangeList> StashView::GetSelectedStashChangeList() const {
  StashBaseViewItem* row = SelectedRow();
  if (!row) return nullptr;
  if (StashViewItem* stash = row->AsStash()) return stash->Stash;
  StashFileOpViewItem* op = row->AsOperation();
  return op && op->Parent ? op->Parent->Stash : nullptr;
}

// ---- Visibility ----

bool StashView::SeesStash(const StashChangeList& stash, bool listsMustExist) const {
  if (!workspace_) return false;
  const auto user = workspace_->SignedInUser();
  if (!user) return false;
  if (listsMustExist && (!stash.Owners || !stash.Reviewers)) return false;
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
  if (stash.IsLocal ? !ShowLocalStashes : !ShowServerStashes) return false;
  if (!UserFilter.empty() && UserFilter != UIText::Get(UITextId::StashView_Filter_AllUsers)) {
    if (!stash.User || stash.User->empty() || stash.User->find(UserFilter) == std::string::npos) return false;
  }
  if (!DescriptionFilter.empty()) {
    if (!stash.Description || stash.Description->empty()) return false;
    const QLocale locale = CultureText::CurrentLocale();
    if (!locale.toLower(Q(*stash.Description)).contains(locale.toLower(Q(DescriptionFilter)))) return false;
  }
  return SeesStash(stash, false);
}

// ---- Rebuild ----

void StashView::RefreshUI() { RefreshState::Request(refresh_); }

void StashView::UpdateUI() {
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    RefreshUI();
    return;
  }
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
    const std::string guid = stash->GUID.value_or(std::string());
    if (rows.contains(guid)) continue;  // one row per GUID
    std::unique_ptr<StashViewItem> row;
    if (auto it = rows_.find(guid); it != rows_.end()) {
      row = std::move(it->second);
      rows_.erase(it);
      row->Stash = stash;
    } else {
      row = std::make_unique<StashViewItem>(this, stash);
      row->Update();
    }
    StashViewItem* stashRow = row.get();
    rows.emplace(guid, std::move(row));
    visible.push_back(stashRow);
    auto& children = stashRow->Children;
    if (!stashRow->IsExpanded) continue;
    const StashChangeList::OperationList operations = stash->StashOperations.value_or(StashChangeList::OperationList());
    const std::size_t count = operations.size();
    if (count < kShowAllOperationsThreshold) stashRow->ShowAllOperations = false;
    std::map<std::string, std::unique_ptr<StashFileOpViewItem>> kept;
    if (count >= kShowAllOperationsThreshold && !stashRow->ShowAllOperations) {
      std::unique_ptr<StashFileOpViewItem> showAll;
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
        std::string key = operation->WorkspaceFile.value_or(std::string());
        while (kept.contains(key)) key += ' ';
        std::unique_ptr<StashFileOpViewItem> child;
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
    for (auto& [key, old] : children) retired.push_back(std::move(old));
    children = std::move(kept);
  }

  // 4. Same rows? The old row table goes (kept alive to the end), the new one comes in.
  const bool same = visible == model_->Rows();
  const bool redrawAll = std::exchange(redrawAll_, false);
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
    if (changed || redrawAll) row->RefreshRowContents();
  }
  PlaceShowAllButtons();
}

void StashView::SetColumnWidths(const ColumnWidths& widths) {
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
    const QModelIndex at = model_->index(i);
    const QString text = row->Content().ButtonText;
    if (auto* host = indexWidget(at)) {
      if (auto* button = host->findChild<QPushButton*>(QStringLiteral("btnShowAllOperations"))) button->setText(text);
      continue;
    }
    auto* host = new QWidget();
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(15, 0, 0, 0);
    auto* button = new QPushButton(text, host);
    button->setObjectName(QStringLiteral("btnShowAllOperations"));
    button->setStyleSheet(QStringLiteral("padding: 2px 10px 2px 10px;"));
    layout->addWidget(button);
    layout->addStretch(1);
    // Found again by the stash's GUID when clicked: the row may have been replaced.
    const std::string guid = row->Parent->Stash->GUID.value_or(std::string());
    connect(button, &QPushButton::clicked, this, [this, guid] {
      if (StashViewItem* owner = FindStashRow(guid)) {
        auto it = owner->Children.find(std::string());
        if (it != owner->Children.end() && it->second->IsShowAllRow) it->second->OnShowAllOperationsClicked();
      }
    });
    setIndexWidget(at, host);
  }
}

// ---- Subscriptions and lifecycle ----

void StashView::SubscribeToWorkspace() {
  if (!workspace_ || !handles_.empty() || released_) return;
  std::weak_ptr<RefreshState> state = refresh_;
  auto handler = [state] {
    if (auto alive = state.lock()) RefreshState::Request(alive);
  };
  handles_.push_back(workspace_->AddChangeListsUpdatedHandler(handler));
  handles_.push_back(workspace_->AddWorkspaceCLUpdatedHandler(handler));
}

void StashView::UnsubscribeFromWorkspace() {
  if (!workspace_) return;
  for (int handle : handles_) workspace_->RemoveHandler(handle);
  handles_.clear();
}

void StashView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  if (released_) return;
  SubscribeToWorkspace();
  cultureSubscription_->Subscribe();
  if (themeHandle_ == 0) {
    std::weak_ptr<RefreshState> state = refresh_;
    themeHandle_ = Themes::ThemeChanged().Add([state] {
      DeskClientUtils::InvokeOnUIThread([state] {
        if (auto alive = state.lock())
          if (StashView* view = alive->view) view->OnLocalizationChanged();
      });
    });
  }
  UpdateUI();
}

void StashView::hideEvent(QHideEvent* event) {
  QListView::hideEvent(event);
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  if (themeHandle_ != 0) Themes::ThemeChanged().Remove(std::exchange(themeHandle_, 0));
}

void StashView::OnLocalizationChanged() {
  redrawAll_ = true;
  UpdateUI();
}

void StashView::Release() {
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  if (themeHandle_ != 0) Themes::ThemeChanged().Remove(std::exchange(themeHandle_, 0));
  released_ = true;
  model_->SetRows({});
  rows_.clear();
  if (contextMenu_) contextMenu_->deleteLater();
}

// ---- Pointer ----

StashView::StashBaseViewItem* StashView::RowAt(const QPoint& viewportPosition) const {
  const QModelIndex index = indexAt(viewportPosition);
  return index.isValid() ? model_->RowAt(index.row()) : nullptr;
}

bool StashView::IsOnExpander(StashBaseViewItem* row, const QPoint& viewportPosition) const {
  if (!row || !row->AsStash()) return false;
  const QRect rect = visualRect(model_->index(model_->IndexOf(row)));
  const auto expander = ExpanderRect(row->Content(), row->Widths, InsetRow(rect));
  return expander && expander->contains(QPointF(viewportPosition));
}

void StashView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    StashBaseViewItem* row = RowAt(event->position().toPoint());
    if (row && SelectedRow() != row) SelectRow(row);
    rightPressHandled_ = true;
    OpenContextMenu(event->globalPosition().toPoint());
    event->accept();
    return;
  }
  if (event->button() == Qt::LeftButton) {
    const QPoint position = event->position().toPoint();
    StashBaseViewItem* row = RowAt(position);
    if (IsOnExpander(row, position)) {
      row->AsStash()->ToggleButton_Click();
      event->accept();
      return;
    }
    if (!row) {
      event->accept();
      return;
    }
  }
  QListView::mousePressEvent(event);
}

void StashView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton && std::exchange(rightPressHandled_, false)) {
    event->accept();
    return;
  }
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
  event->accept();
}

void StashView::contextMenuEvent(QContextMenuEvent* event) {
  if (event->reason() == QContextMenuEvent::Mouse) {
    event->accept();
    return;
  }
  const QModelIndex current = currentIndex();
  const QRect at = current.isValid() ? visualRect(current) : QRect();
  OpenContextMenu(viewport()->mapToGlobal(at.isValid() ? at.center() : QPoint(0, 0)));
  event->accept();
}

void StashView::OpenContextMenu(const QPoint& globalPosition) {
  UpdateContextMenuForSelection();
  if (contextMenu_ && !contextMenu_->isEmpty()) contextMenu_->popup(globalPosition);
}

void StashView::LogError(const std::string& text) const {
  if (const auto* log = workspace_ ? workspace_->Logger() : nullptr) log->Error(text);
}

}  // namespace tavrin
