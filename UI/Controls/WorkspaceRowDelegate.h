#pragma once
// WorkspaceRowDelegate: draws the rows of a workspace view from the WorkspaceRowContent each row
// built (the selection background of the style first), sizes them, and tells where a row's
// expander button lies so that the view can toggle it.
//
// Thread contract: user-interface thread.
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

#include "UI/Controls/WorkspaceRowContent.h"

namespace tavrin {

class WorkspaceRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The box of each part of the content in a row drawn in `row` with the font.
  static std::vector<QRectF> Layout(const WorkspaceRowContent& content, const QRectF& row, const QFont& font);
  // The row's height and width (indent and parts) with the font; a text that elides its middle
  // counts for a few letters.
  static QSizeF Measure(const WorkspaceRowContent& content, const QFont& font);
  // The expander button's box in a row drawn in `row`; none when the row has no expander.
  static std::optional<QRectF> ExpanderRect(const WorkspaceRowContent& content, const QRectF& row, const QFont& font);
  // The text a text part shows in its box: itself, or for a part that elides its middle and was
  // given less than it needs, its start and its end around an ellipsis.
  static QString ShownText(const WorkspaceRowContent::Part& part, const QRectF& box, const QFont& font);
  // The font of a text part.
  static QFont PartFont(const WorkspaceRowContent::Part& part, const QFont& font);
  // Draws the content's parts in the option's row (no background); with `elide`, a text that
  // passes the row's right edge is cut there with an ellipsis.
  static void PaintContent(QPainter* painter, const QStyleOptionViewItem& option, const WorkspaceRowContent& content,
                           bool elide = false);

 private:
  // With `elided` false, every text at its whole width.
  static QSizeF Measure(const WorkspaceRowContent& content, const QFont& font, bool elided);
};

}  // namespace tavrin
