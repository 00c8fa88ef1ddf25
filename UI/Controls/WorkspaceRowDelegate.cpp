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

double PartWidth(const Part& part, const QFont& font) {
  if (part.Type != Part::Kind::Text) return part.Width;
  return QFontMetricsF(WorkspaceRowDelegate::PartFont(part, font)).horizontalAdvance(part.Text);
}

double PartHeight(const Part& part, const QFont& font) {
  if (part.Type != Part::Kind::Text) return part.Height;
  return QFontMetricsF(WorkspaceRowDelegate::PartFont(part, font)).height();
}

// The least a part that elides its middle is given: a few letters and the ellipsis.
double ElidedFloor(const Part& part, const QFont& font) {
  const QFontMetricsF metrics(WorkspaceRowDelegate::PartFont(part, font));
  return std::min(metrics.horizontalAdvance(part.Text), 12 * metrics.averageCharWidth());
}

// The box of an overlay marker over the bitmap's box.
QRectF OverlayRect(const WorkspaceRowContent::Overlay& overlay, const QRectF& image) {
  const double height = overlay.Height;
  const double width = WorkspaceOperationMarker::ControlWidth(height);
  const double x = (overlay.Alignment & Qt::AlignRight) ? image.right() - width : image.left();
  const double y = (overlay.Alignment & Qt::AlignBottom) ? image.bottom() - height : image.top();
  return QRectF(x + overlay.Offset.x(), y + overlay.Offset.y(), width, height);
}

}  // namespace

QFont WorkspaceRowDelegate::PartFont(const Part& part, const QFont& font) {
  QFont shown = font;
  if (part.Bold) shown.setWeight(QFont::Bold);
  if (part.Italic) shown.setItalic(true);
  return shown;
}

std::vector<QRectF> WorkspaceRowDelegate::Layout(const WorkspaceRowContent& content, const QRectF& row,
                                                 const QFont& font) {
  std::vector<QRectF> boxes;
  boxes.reserve(content.Parts.size());
  // A row wider than its box takes the difference from the text that elides its middle.
  double overflow = Measure(content, font, false).width() - row.width();
  double x = row.left() + content.Indent;
  for (const Part& part : content.Parts) {
    x += part.LeftMargin;
    double width = PartWidth(part, font);
    if (part.ElideMiddle && overflow > 0) {
      const double shrunk = std::max(ElidedFloor(part, font), width - overflow);
      overflow -= width - shrunk;
      width = shrunk;
    }
    const double height = PartHeight(part, font);
    boxes.emplace_back(x, row.top() + (row.height() - height) / 2, width, height);
    x += width;
  }
  return boxes;
}

QSizeF WorkspaceRowDelegate::Measure(const WorkspaceRowContent& content, const QFont& font) {
  return Measure(content, font, true);
}

QSizeF WorkspaceRowDelegate::Measure(const WorkspaceRowContent& content, const QFont& font, bool elided) {
  double width = content.Indent;
  double height = content.MinimumHeight;
  for (const Part& part : content.Parts) {
    width += part.LeftMargin + (elided && part.ElideMiddle ? ElidedFloor(part, font) : PartWidth(part, font));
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
  const auto* model = qobject_cast<const WorkspaceRowModel*>(index.model());
  const WorkspaceRowContent* content = model ? model->Content(index.row()) : nullptr;
  if (!content) return;
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
  PaintContent(painter, option, *content);
}

void WorkspaceRowDelegate::PaintContent(QPainter* painter, const QStyleOptionViewItem& option,
                                        const WorkspaceRowContent& content, bool elide) {
  const bool selected = option.state & QStyle::State_Selected;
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
        painter->setPen(part.Foreground.value_or(text));
        if (part.ElideMiddle) {
          painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                            ShownText(part, box, option.font));
        } else if (elide && box.right() > option.rect.right()) {
          const QRectF shown(box.left(), box.top(), std::max(0.0, option.rect.right() - box.left()), box.height());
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

QString WorkspaceRowDelegate::ShownText(const Part& part, const QRectF& box, const QFont& font) {
  const QFontMetricsF metrics(PartFont(part, font));
  if (!part.ElideMiddle || metrics.horizontalAdvance(part.Text) <= box.width()) return part.Text;
  return metrics.elidedText(part.Text, Qt::ElideMiddle, box.width());
}

QSize WorkspaceRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const WorkspaceRowModel*>(index.model());
  const WorkspaceRowContent* content = model ? model->Content(index.row()) : nullptr;
  if (!content) return QSize(0, 16);
  const QSizeF size = Measure(*content, option.font);
  return QSize(static_cast<int>(std::ceil(size.width())) + 4, static_cast<int>(std::ceil(size.height())) + 2);
}

}  // namespace tavrin
