/*
 * Paints, measures and gives tooltips for the rows of a change lists view, asking the view for the
 * row at the index each time and branching on the kind of its content. File rows are handed to
 * WorkspaceRowDelegate for drawing and measuring, while change list rows are laid out here in five
 * columns. ColumnRects is the one source of that layout: painting, the expander's place and the
 * tooltip's hit test all go through it, so they agree as long as they pass the same inset row and
 * widths.
 */
#include "UI/Controls/ChangeListsView/ChangeListRowDelegate.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "UI/Controls/WorkspaceRowDelegate.h"
#include "UI/DeskClientUtils.h"

namespace tavrin {

namespace {

// Space between neighbouring columns, in pixels; five columns have four such gaps.
constexpr double kGap = 8;

QRectF InsetRow(const QRect& rect) {
  return QRectF(rect).adjusted(ChangeListRowDelegate::kRowInset, 0, -ChangeListRowDelegate::kRowInset, 0);
}

}  // namespace

// The view is also the QObject parent, so it deletes the delegate with itself.
ChangeListRowDelegate::ChangeListRowDelegate(ChangeListsView* view) : QStyledItemDelegate(view), view_(view) {}

// Example: a row 400 wide with fixed widths 24, 100 and 60 and stars 1 and 3. Fixed space is 184
// plus 32 for the gaps, which leaves 184, so the stars get 46 and 138 and the last column ends
// exactly at 400. A unit other than Star is taken as pixels, and negative values count as 0.
std::array<QRectF, 5> ChangeListRowDelegate::ColumnRects(const ChangeListsView::ColumnWidths& widths,
                                                         const QRectF& row) {
  // Fixed columns first; the star columns share what is left by their weights.
  double fixed = 4 * kGap;
  double stars = 0;
  for (const GridLength& width : widths) {
    if (width.Kind == GridLength::Unit::Star)
      stars += std::max(0.0, width.Value);
    else
      fixed += std::max(0.0, width.Value);
  }
  // When the fixed columns alone are wider than the row, star columns shrink to 0 and the fixed
  // ones run past the right edge.
  const double rest = std::max(0.0, row.width() - fixed);
  std::array<QRectF, 5> rects;
  double x = row.left();
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const GridLength& width = widths[i];
    double w = std::max(0.0, width.Value);
    if (width.Kind == GridLength::Unit::Star) w = stars > 0 ? rest * w / stars : 0;
    rects[i] = QRectF(x, row.top(), w, row.height());
    // A column of width 0 still takes up its gap, in line with the four gaps reserved above.
    x += w + kGap;
  }
  return rects;
}

// A 16 by 16 square centred in the first column, whatever that column's width. The row passed must
// be the inset one that paint uses, or the result is shifted from the icon on screen.
std::optional<QRectF> ChangeListRowDelegate::ExpanderRect(const ChangeListsView::RowContent& content,
                                                          const ChangeListsView::ColumnWidths& widths,
                                                          const QRectF& row) {
  if (content.Type != ChangeListsView::RowContent::Kind::ChangeList || !content.HasExpander) return std::nullopt;
  const QRectF column = ColumnRects(widths, row)[0];
  return QRectF(column.center().x() - 8, column.center().y() - 8, 16, 16);
}

void ChangeListRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  ChangeListsView::ChangeListsBaseViewItem* row = view_->RowAtIndex(index.row());
  if (!row) return;
  const ChangeListsView::RowContent& content = row->Content();
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // Draws only the item's panel, over the full row width; the inset applies to the content alone.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

  using Kind = ChangeListsView::RowContent::Kind;
  if (content.Type == Kind::ShowAll) return;
  if (content.Type == Kind::File) {
    QStyleOptionViewItem inset = option;
    inset.rect = InsetRow(option.rect).toAlignedRect();
    WorkspaceRowDelegate::PaintContent(painter, inset, content.File, true);
    return;
  }

  const bool selected = option.state & QStyle::State_Selected;
  // The Normal colour group is used throughout, so the text keeps its colour when the window is
  // inactive.
  const QColor text = option.palette.color(QPalette::Normal, selected ? QPalette::HighlightedText : QPalette::Text);
  const QRectF rowRect = InsetRow(option.rect);
  const std::array<QRectF, 5> columns = ColumnRects(row->Widths, rowRect);
  painter->save();
  if (const auto expander = ExpanderRect(content, row->Widths, rowRect))
    DeskClientUtils::CreateExpanderIcon(content.Expanded).paint(painter, expander->toAlignedRect());
  QFont bold = option.font;
  bold.setWeight(QFont::Bold);
  // The order matches columns 1 to 4, column 0 being the expander's; the flag selects bold.
  const std::pair<const QString*, bool> cells[] = {
      {&content.Label, true}, {&content.Revisions, true}, {&content.MergeSession, false}, {&content.Description, true}};
  painter->setPen(text);
  for (std::size_t i = 0; i < 4; ++i) {
    const QRectF& box = columns[i + 1];
    if (box.width() <= 0 || cells[i].first->isEmpty()) continue;
    const QFont& font = cells[i].second ? bold : option.font;
    painter->setFont(font);
    // Measured with the font it is drawn in: bold text is usually wider and would overrun its box
    // if elided by the regular font.
    const QString shown = QFontMetricsF(font).elidedText(*cells[i].first, Qt::ElideRight, box.width());
    painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
  painter->restore();
}

// The larger of the content's minimum and the measured height, rounded up, plus 2: a minimum of 20
// against a font height of 20.4 gives 23. Only file rows add their content's width, since the
// columns of a change list row are fitted to whatever width the row has.
QSize ChangeListRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  ChangeListsView::ChangeListsBaseViewItem* row = view_->RowAtIndex(index.row());
  if (!row) return QSize(0, 16);
  const ChangeListsView::RowContent& content = row->Content();
  using Kind = ChangeListsView::RowContent::Kind;
  double height = content.MinimumHeight;
  double width = 2 * kRowInset;
  if (content.Type == Kind::File) {
    const QSizeF size = WorkspaceRowDelegate::Measure(content.File, option.font);
    height = std::max(height, size.height());
    width += size.width();
  } else if (content.Type == Kind::ChangeList) {
    QFont bold = option.font;
    bold.setWeight(QFont::Bold);
    height = std::max(height, QFontMetricsF(bold).height());
  }
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)) + 2);
}

bool ChangeListRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
  ChangeListsView::ChangeListsBaseViewItem* row = view_->RowAtIndex(index.row());
  if (!row || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const ChangeListsView::RowContent& content = row->Content();
  QString tip;
  if (content.Type == ChangeListsView::RowContent::Kind::ChangeList) {
    // Column 4 holds the description; elsewhere on a change list row the tip stays empty. A file
    // row shows its tip at any position.
    if (ColumnRects(row->Widths, InsetRow(option.rect))[4].contains(event->pos())) tip = content.Description;
  } else if (content.Type == ChangeListsView::RowContent::Kind::File) {
    tip = content.ToolTip;
  }
  // Returning true keeps the base class from showing a tip of its own, and hideText removes one
  // left from another row.
  if (tip.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  QToolTip::showText(event->globalPos(), tip, view);
  return true;
}

}  // namespace tavrin
