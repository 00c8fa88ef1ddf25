/*
 * Measures and draws the parts of a row and tells where its expander lies. Layout computes the
 * boxes for both PaintContent and ExpanderRect, so what is drawn and what can be hit agree as long
 * as both get the same row and font. Measure adds up the same widths for sizeHint without placing
 * anything. In a view, paint fetches the row's content from the model, lets the style draw the
 * background, and then paints the parts over it.
 */
#include "UI/Controls/WorkspaceRowDelegate.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "UI/Controls/WorkspaceRowModel.h"
#include "UI/DeskClientUtils.h"

namespace tavrin {

namespace {

using Part = WorkspaceRowContent::Part;

// Text is measured in the part's own font, since bold or italic changes its width; the other parts
// bring their box with them.
double PartWidth(const Part& part, const QFont& font) {
  if (part.Type != Part::Kind::Text) return part.Width;
  return QFontMetricsF(WorkspaceRowDelegate::PartFont(part, font)).horizontalAdvance(part.Text);
}

double PartHeight(const Part& part, const QFont& font) {
  if (part.Type != Part::Kind::Text) return part.Height;
  return QFontMetricsF(WorkspaceRowDelegate::PartFont(part, font)).height();
}

// The box of an overlay marker over the bitmap's box.
QRectF OverlayRect(const WorkspaceRowContent::Overlay& overlay, const QRectF& image) {
  const double height = overlay.Height;
  const double width = WorkspaceOperationMarker::ControlWidth(height);
  // Anything not aligned right or bottom counts as left or top. Over a 16 by 16 image at (0,0), a
  // marker of height 8 is 6 wide and sits at (10,8) when aligned bottom right, before the offset
  // is added.
  const double x = (overlay.Alignment & Qt::AlignRight) ? image.right() - width : image.left();
  const double y = (overlay.Alignment & Qt::AlignBottom) ? image.bottom() - height : image.top();
  return QRectF(x + overlay.Offset.x(), y + overlay.Offset.y(), width, height);
}

}  // namespace

// Only switches styles on: a base font that is already bold stays bold for a part that does not
// ask for it.
QFont WorkspaceRowDelegate::PartFont(const Part& part, const QFont& font) {
  QFont shown = font;
  if (part.Bold) shown.setWeight(QFont::Bold);
  if (part.Italic) shown.setItalic(true);
  return shown;
}

// Returns one box for each part in the same order, and callers index both lists together. With an
// indent of 10 and two 16-wide parts, the second with a margin of 4, the boxes start at 10 and 30.
// A part taller than the row sticks out equally above and below.
std::vector<QRectF> WorkspaceRowDelegate::Layout(const WorkspaceRowContent& content, const QRectF& row,
                                                 const QFont& font) {
  std::vector<QRectF> boxes;
  boxes.reserve(content.Parts.size());
  double x = row.left() + content.Indent;
  for (const Part& part : content.Parts) {
    x += part.LeftMargin;
    const double width = PartWidth(part, font);
    const double height = PartHeight(part, font);
    boxes.emplace_back(x, row.top() + (row.height() - height) / 2, width, height);
    x += width;
  }
  return boxes;
}

QSizeF WorkspaceRowDelegate::Measure(const WorkspaceRowContent& content, const QFont& font) {
  double width = content.Indent;
  double height = content.MinimumHeight;
  for (const Part& part : content.Parts) {
    // Must add the same terms as Layout, or the row would be sized differently from what is drawn
    // in it.
    width += part.LeftMargin + PartWidth(part, font);
    height = std::max(height, PartHeight(part, font));
  }
  return QSizeF(width, height);
}

std::optional<QRectF> WorkspaceRowDelegate::ExpanderRect(const WorkspaceRowContent& content, const QRectF& row,
                                                         const QFont& font) {
  const std::vector<QRectF> boxes = Layout(content, row, font);
  for (std::size_t i = 0; i < content.Parts.size(); ++i)
    if (content.Parts[i].Type == Part::Kind::Expander) return boxes[i];
  return std::nullopt;
}

void WorkspaceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  // The cast gives null for any other model class, a proxy included; the row then stays wholly
  // unpainted, background too.
  const auto* model = qobject_cast<const WorkspaceRowModel*>(index.model());
  const WorkspaceRowContent* content = model ? model->Content(index.row()) : nullptr;
  if (!content) return;
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  // The background copy carries no text, and only the item panel (selection, hover) is drawn from
  // it, so nothing of the style's shows beneath the parts.
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
  PaintContent(painter, option, *content);
}

void WorkspaceRowDelegate::PaintContent(QPainter* painter, const QStyleOptionViewItem& option,
                                        const WorkspaceRowContent& content, bool elide) {
  const bool selected = option.state & QStyle::State_Selected;
  // The Normal group is used even when the window is inactive, so only selection changes the
  // default text colour.
  const QColor text = option.palette.color(QPalette::Normal, selected ? QPalette::HighlightedText : QPalette::Text);
  const std::vector<QRectF> boxes = Layout(content, QRectF(option.rect), option.font);
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  for (std::size_t i = 0; i < content.Parts.size(); ++i) {
    const Part& part = content.Parts[i];
    const QRectF& box = boxes[i];
    switch (part.Type) {
      case Part::Kind::Expander:
        DeskClientUtils::CreateExpanderIcon(part.Expanded).paint(painter, box.toAlignedRect());
        break;
      case Part::Kind::Image:
        if (!part.Pixmap.isNull()) {
          painter->setOpacity(part.Opacity);
          painter->drawPixmap(box, part.Pixmap, QRectF(part.Pixmap.rect()));
          // Back to full before the overlays, which multiply their opacity into the painter's: at
          // 0.5 they would otherwise come out at 0.25.
          painter->setOpacity(1);
        }
        for (const auto& overlay : part.Overlays)
          overlay.Marker.Paint(*painter, OverlayRect(overlay, box), part.Opacity);
        break;
      case Part::Kind::Marker:
        part.Marker.Paint(*painter, box, part.Opacity);
        break;
      case Part::Kind::Text:
        painter->setOpacity(part.Opacity);
        painter->setFont(PartFont(part, option.font));
        // A part's own colour wins even in a selected row.
        painter->setPen(part.Foreground.value_or(text));
        if (elide && box.right() > option.rect.right()) {
          // The width is clamped at zero because a part may begin beyond the row's right edge.
          const QRectF shown(box.left(), box.top(), std::max(0.0, option.rect.right() - box.left()), box.height());
          // Uses the font just set on the painter, so the cut is measured in the style that is
          // drawn.
          const QString cut = QFontMetricsF(painter->font()).elidedText(part.Text, Qt::ElideRight, shown.width());
          painter->drawText(shown, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, cut);
        } else {
          painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, part.Text);
        }
        painter->setOpacity(1);
        break;
    }
  }
  painter->restore();
}

QSize WorkspaceRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const WorkspaceRowModel*>(index.model());
  const WorkspaceRowContent* content = model ? model->Content(index.row()) : nullptr;
  if (!content) return QSize(0, 16);
  const QSizeF size = Measure(*content, option.font);
  // Rounds up so that fractional text widths are not cut off, then adds a little room: 50.2 by 16
  // becomes 55 by 18.
  return QSize(static_cast<int>(std::ceil(size.width())) + 4, static_cast<int>(std::ceil(size.height())) + 2);
}

}  // namespace tavrin
