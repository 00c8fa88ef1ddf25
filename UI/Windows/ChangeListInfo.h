#pragma once
// ChangeListInfo: a resizable window ("Change list details") that shows one submitted change list
// of a workspace in its own ChangeListInfoUC (clInfoUC): the opener creates it, initialises the
// panel and shows it, modally over its window or as an ordinary window without one. It has no
// buttons; it closes through its frame and, when CloseOnEscape is set, through Escape (other keys
// are the panel's). Every operation of the change list is listed at once.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

namespace Ui {
class ChangeListInfo;
}

namespace tavrin {

class ChangeListInfoUC;

class ChangeListInfo : public QDialog {
  Q_OBJECT

 public:
  explicit ChangeListInfo(QWidget* parent = nullptr);
  ~ChangeListInfo() override;

  ChangeListInfoUC* clInfoUC() const;
  bool CloseOnEscape() const { return closeOnEscape_; }
  void SetCloseOnEscape(bool close) { closeOnEscape_ = close; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::unique_ptr<Ui::ChangeListInfo> ui_;
  bool closeOnEscape_ = false;
};

}  // namespace tavrin
