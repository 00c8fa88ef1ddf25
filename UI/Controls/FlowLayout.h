#pragma once
// FlowLayout: lays its items out left to right and starts a new line when the next item would
// pass the right edge (a wrap panel). Hidden widgets take no room. Its height follows its width
// (heightForWidth), so a row of buttons in a narrow column grows downwards instead of being cut.
//
// Thread contract: user-interface thread.
#include <QLayout>
#include <QList>

namespace tavrin {

class FlowLayout : public QLayout {
 public:
  // Gaps between items on one line and between lines, in pixels.
  explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 6, int verticalSpacing = 6);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items in the rectangle (only measures when not applying); the height used.
  int DoLayout(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int horizontalSpacing_;
  int verticalSpacing_;
};

}  // namespace tavrin
