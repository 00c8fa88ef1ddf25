#pragma once
// DiffMergeHelp: explains the placeholders that the argument templates of the compare and merge
// tools may hold. One Close button; not resizable.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

namespace Ui {
class DiffMergeHelp;
}

namespace tavrin {

class DiffMergeHelp : public QDialog {
  Q_OBJECT

 public:
  explicit DiffMergeHelp(QWidget* parent = nullptr);
  ~DiffMergeHelp() override;

 private:
  std::unique_ptr<Ui::DiffMergeHelp> ui_;
};

}  // namespace tavrin
