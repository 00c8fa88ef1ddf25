/*
 * Runs the shared life of the grouped lists: showing subscribes and redraws, hiding unsubscribes,
 * and ReleaseBase ends both for good. Workspace events, which may come on other threads, pass
 * through RefreshState, which brings them to the user-interface thread and merges them into one
 * UpdateUI of the derived list. Changes of language or font size set redrawAll_ first, which the
 * derived list takes during its redraw. The delegate asks its look function for a row's content
 * and uses the same column geometry for painting and tool tips.
 */
#include "UI/Controls/ExpandableListView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "UI/Controls/WorkspaceRowDelegate.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/SharedDataContext.h"
#include "Workspace/WorkspaceReader.h"

namespace tavrin {

// What the workspace's handlers reach: they run on the worker and may run after the list is gone,
// so they hold this, never the list. `posted` is the only field another thread touches.
struct ExpandableListView::RefreshState {
  std::atomic<int> posted{0};
  QPointer<ExpandableListView> view;  // read on the user-interface thread only

  // The posted call holds the state strongly, so the flag and the view pointer outlive the list.
  // The QPointer is null once the list is destroyed, and the call then does nothing.
  static void Request(const std::shared_ptr<RefreshState>& state) {
    QtDispatcher& dispatcher = QtDispatcher::Instance();
    if (dispatcher.IsOnUIThread()) {
      if (ExpandableListView* view = state->view) view->UpdateUI();
      return;
    }
    if (state->posted.exchange(1) == 1) return;  // a redraw is on its way
    dispatcher.Post([state] {
      // Cleared before the redraw: a change that comes during it posts one more.
      state->posted.exchange(0);
      if (ExpandableListView* view = state->view) view->UpdateUI();
    });
  }
};

ExpandableListView::ExpandableListView(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent)
    : QListView(parent),
      workspace_(std::move(workspace)),
      cultureSubscription_(std::make_unique<LocalizationSubscription>([this] { OnLocalizationChanged(); })),
      refresh_(std::make_shared<RefreshState>()) {
  // Set before any handler can be registered, since Request reaches the list through this pointer
  // alone.
  refresh_->view = this;
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Group, entry and show-all rows differ in height, so the view must ask for the size of each.
  setUniformItemSizes(false);
  // A new font size resizes every row: they are built again as after a change of language.
  connect(&SharedDataContext::Instance(), &SharedDataContext::PropertyChanged, this, [this](const QString& name) {
    if (name == QLatin1String("FontSize")) OnLocalizationChanged();
  });
}

// Both subscriptions end before the members go: the language callback captures the bare list. A
// workspace handler already running finds its weak state expired, or a null view.
ExpandableListView::~ExpandableListView() {
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
}

double ExpandableListView::FontSize() { return WorkspaceView::FontSize(); }

QWidget* ExpandableListView::OwnerWindow() const {
  QWidget* top = window();
  // window() returns the widget itself when it has no parent window, and a list is no owner for
  // its own dialogs.
  return top && top != this && top->isWindow() ? top : nullptr;
}

void ExpandableListView::RefreshUI() { RefreshState::Request(refresh_); }

void ExpandableListView::SubscribeToWorkspace() {
  // Handles present mean the list is subscribed already, so repeated calls register nothing twice.
  // A released list never subscribes again.
  if (!workspace_ || !handles_.empty() || released_) return;
  std::weak_ptr<RefreshState> state = refresh_;
  auto handler = [state] {
    if (auto alive = state.lock()) RefreshState::Request(alive);
  };
  handles_.push_back(workspace_->AddWorkspaceCLUpdatedHandler(handler));
  handles_.push_back(workspace_->AddChangeListsUpdatedHandler(handler));
}

void ExpandableListView::UnsubscribeFromWorkspace() {
  if (!workspace_) return;
  for (int handle : handles_) workspace_->RemoveHandler(handle);
  // Emptying the handles is what lets the next SubscribeToWorkspace register again.
  handles_.clear();
}

void ExpandableListView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  if (released_) return;
  SubscribeToWorkspace();
  cultureSubscription_->Subscribe();
  OnShown();
  // The redraw comes after subscribing: it picks up what changed while the list was hidden, and a
  // change from here on is reported by a handler.
  UpdateUI();
}

void ExpandableListView::hideEvent(QHideEvent* event) {
  QListView::hideEvent(event);
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  OnHidden();
}

void ExpandableListView::OnLocalizationChanged() {
  // Set before UpdateUI, because the derived list reads and clears it through TakeRedrawAll while
  // redrawing.
  redrawAll_ = true;
  UpdateUI();
}

std::function<void()> ExpandableListView::RedrawAllHandler() const {
  std::weak_ptr<RefreshState> state = refresh_;
  return [state] {
    // The weak state is locked on the user-interface thread, not by the caller, so the view
    // pointer is read only where the list is destroyed.
    DeskClientUtils::InvokeOnUIThread([state] {
      if (auto alive = state.lock())
        if (ExpandableListView* view = alive->view) view->OnLocalizationChanged();
    });
  };
}

// OnHidden runs here even if the list was hidden before, and a later hide runs it again, so an
// override must bear repeated calls.
void ExpandableListView::ReleaseBase() {
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  OnHidden();
  released_ = true;
  if (contextMenu_) contextMenu_->deleteLater();
}

void ExpandableListView::LogError(const std::string& text) const {
  if (const auto* log = workspace_ ? workspace_->Logger() : nullptr) log->Error(text);
}

// ---- Context menu ----

QAction* ExpandableListView::AddMenuItem(QMenu* menu, const char* key, const char* hint, std::function<void()> run) {
  QString text = QString::fromStdString(UIText::GetByKey(key));
  // Qt menus show what follows a tab in the shortcut column.
  if (hint) text += QLatin1Char('\t') + QLatin1String(hint);
  QAction* action = menu->addAction(text);
  action->setObjectName(QLatin1String(key));
  if (run) connect(action, &QAction::triggered, this, std::move(run));
  return action;
}

void ExpandableListView::SetContextMenu(QMenu* menu) {
  // Deleted later, not at once, because the call may come from an action of that very menu.
  // Passing the same menu again keeps it.
  if (contextMenu_ && contextMenu_ != menu) contextMenu_->deleteLater();
  contextMenu_ = menu;
}

void ExpandableListView::OpenContextMenu(const QPoint& globalPosition) {
  // The derived list builds its menu here first; an empty one is not shown.
  UpdateContextMenuForSelection();
  if (contextMenu_ && !contextMenu_->isEmpty()) contextMenu_->popup(globalPosition);
}

bool ExpandableListView::TakeRightRelease(QMouseEvent* event) {
  // The button is tested first, so the release of another button leaves the mark for the right
  // one. The exchange clears it, and one press claims one release.
  if (event->button() != Qt::RightButton || !std::exchange(rightPressHandled_, false)) return false;
  event->accept();
  return true;
}

void ExpandableListView::contextMenuEvent(QContextMenuEvent* event) {
  // A right press opened the menu already.
  if (event->reason() == QContextMenuEvent::Mouse) {
    event->accept();
    return;
  }
  // The remaining reasons, such as the menu key, have no useful pointer position: the menu opens
  // at the centre of the current row, or at the viewport's corner without one.
  const QModelIndex current = currentIndex();
  const QRect at = current.isValid() ? visualRect(current) : QRect();
  OpenContextMenu(viewport()->mapToGlobal(at.isValid() ? at.center() : QPoint(0, 0)));
  event->accept();
}

// ---- Show-all rows ----

void ExpandableListView::PlaceShowAllButton(int index, const QString& text, const char* buttonName,
                                            std::function<void()> clicked) {
  const QModelIndex at = model()->index(index, 0);
  // A button in place keeps the handler of the first call, and the new `clicked` is dropped. The
  // handler should therefore look up what it needs when it runs.
  if (auto* host = indexWidget(at)) {
    if (auto* button = host->findChild<QPushButton*>(QLatin1String(buttonName))) button->setText(text);
    return;
  }
  auto* host = new QWidget();
  auto* layout = new QHBoxLayout(host);
  layout->setContentsMargins(15, 0, 0, 0);
  auto* button = new QPushButton(text, host);
  button->setObjectName(QLatin1String(buttonName));
  button->setStyleSheet(QStringLiteral("padding: 2px 10px 2px 10px;"));
  layout->addWidget(button);
  layout->addStretch(1);
  connect(button, &QPushButton::clicked, this, std::move(clicked));
  // The view takes ownership of the host and deletes it when the index widget is replaced or the
  // row goes.
  setIndexWidget(at, host);
}

// ---- Rows ----

ExpandableRowDelegate::ExpandableRowDelegate(QObject* parent, ExpanderPlace place, LookOf look)
    : QStyledItemDelegate(parent), place_(place), look_(std::move(look)) {}

QRectF ExpandableRowDelegate::InsetRow(const QRect& rect) { return QRectF(rect).adjusted(kRowInset, 0, -kRowInset, 0); }

// Lays the columns out from left to right; a kind other than Star counts as fixed. In a row at 4,
// 244 wide, with widths 20, 1 star and 3 stars, the gaps and the fixed column take 36 and leave
// 208. The columns are then 20, 52 and 156 wide, starting at 4, 32 and 92.
std::vector<QRectF> ExpandableRowDelegate::ColumnRects(const GridLength* widths, std::size_t count, const QRectF& row) {
  // The count is unsigned, so count - 1 would wrap round for an empty grid.
  double fixed = count > 0 ? static_cast<double>(count - 1) * kGap : 0;
  double stars = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (widths[i].Kind == GridLength::Unit::Star)
      stars += std::max(0.0, widths[i].Value);
    else
      fixed += std::max(0.0, widths[i].Value);
  }
  // When the fixed columns need more than the row has, the star columns shrink to nothing and the
  // fixed ones run past the row's end.
  const double rest = std::max(0.0, row.width() - fixed);
  std::vector<QRectF> rects(count);
  double x = row.left();
  for (std::size_t i = 0; i < count; ++i) {
    double w = std::max(0.0, widths[i].Value);
    // Star columns whose weights are all zero get no width, which avoids dividing by zero.
    if (widths[i].Kind == GridLength::Unit::Star) w = stars > 0 ? rest * w / stars : 0;
    rects[i] = QRectF(x, row.top(), w, row.height());
    x += w + kGap;
  }
  return rects;
}

std::optional<QRectF> ExpandableRowDelegate::ExpanderRect(const GroupRowLook& look, ExpanderPlace place,
                                                          const QRectF& row) {
  // The column count is tested too, because the first column's box is taken next.
  if (look.Type != GroupRowLook::Kind::Group || !look.HasExpander || look.ColumnCount == 0) return std::nullopt;
  const QRectF column = ColumnRects(look.Widths, look.ColumnCount, row)[0];
  const double left = place == ExpanderPlace::OwnColumn ? column.center().x() - 8 : column.left();
  return QRectF(left, column.center().y() - 8, 16, 16);
}

void ExpandableRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  // The look holds plain pointers to texts, widths and content, so what they point to must stay
  // unchanged until painting ends.
  const std::optional<GroupRowLook> look = look_(index.row());
  if (!look) return;
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
  // The background and selection are drawn by now, and the button lies over them.
  if (look->Type == GroupRowLook::Kind::ShowAll) return;
  if (look->Type == GroupRowLook::Kind::Entry) {
    if (!look->Entry) return;
    QStyleOptionViewItem inset = option;
    inset.rect = InsetRow(option.rect).toAlignedRect();
    WorkspaceRowDelegate::PaintContent(painter, inset, *look->Entry, true);
    return;
  }

  const bool selected = option.state & QStyle::State_Selected;
  const QColor text = option.palette.color(QPalette::Normal, selected ? QPalette::HighlightedText : QPalette::Text);
  const QRectF rowRect = InsetRow(option.rect);
  const std::vector<QRectF> columns = ColumnRects(look->Widths, look->ColumnCount, rowRect);
  // Pairs with the restore at the end, so the pen and font set for this row do not leak into the
  // next.
  painter->save();
  const auto expander = ExpanderRect(*look, place_, rowRect);
  if (expander) DeskClientUtils::CreateExpanderIcon(look->Expanded).paint(painter, expander->toAlignedRect());
  QFont bold = option.font;
  bold.setWeight(QFont::Bold);
  painter->setPen(text);
  for (const GroupRowLook::Cell& cell : look->Cells) {
    // Cells may name a column the grid lacks or carry no text; they are skipped.
    if (cell.Column >= columns.size() || !cell.Text) continue;
    QRectF box = columns[cell.Column];
    // The text starts 5 pixels after the expander: with the column at 4 the icon ends at 20 and
    // the text begins at 25.
    if (cell.Column == 0 && expander && place_ == ExpanderPlace::BeforeFirstText) box.setLeft(expander->right() + 5);
    if (box.width() <= 0 || cell.Text->isEmpty()) continue;
    const QFont& font = cell.Bold ? bold : option.font;
    painter->setFont(font);
    const QString shown = QFontMetricsF(font).elidedText(*cell.Text, Qt::ElideRight, box.width());
    painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
  painter->restore();
}

// Only entries add their content's width; a group row reports just its two insets, as its columns
// adapt to the row. An entry 17.2 high with a minimum of 16 gives 18 + 2 = 20.
QSize ExpandableRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const std::optional<GroupRowLook> look = look_(index.row());
  if (!look) return QSize(0, 16);
  double height = look->MinimumHeight;
  double width = 2 * kRowInset;
  if (look->Type == GroupRowLook::Kind::Entry && look->Entry) {
    const QSizeF size = WorkspaceRowDelegate::Measure(*look->Entry, option.font);
    height = std::max(height, size.height());
    width += size.width();
  } else if (look->Type == GroupRowLook::Kind::Group) {
    // Measured in bold, since any cell of the row may be drawn bold.
    QFont bold = option.font;
    bold.setWeight(QFont::Bold);
    height = std::max(height, QFontMetricsF(bold).height());
  }
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)) + 2);
}

bool ExpandableRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
  const std::optional<GroupRowLook> look = look_(index.row());
  if (!look || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  QString tip;
  if (look->Type == GroupRowLook::Kind::Group) {
    // The boxes are computed as in paint, so the tip answers exactly where the column is drawn.
    const std::vector<QRectF> columns = ColumnRects(look->Widths, look->ColumnCount, InsetRow(option.rect));
    if (look->GroupToolTip && look->ToolTipColumn < columns.size() &&
        columns[look->ToolTipColumn].contains(event->pos()))
      tip = *look->GroupToolTip;
  } else if (look->Type == GroupRowLook::Kind::Entry && look->EntryToolTip) {
    tip = *look->EntryToolTip;
  }
  // Without a tip, one still open from another row is hidden. Returning true keeps the view from
  // looking further, while the ignored event can go on to the parent.
  if (tip.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  QToolTip::showText(event->globalPos(), tip, view);
  return true;
}

}  // namespace tavrin
