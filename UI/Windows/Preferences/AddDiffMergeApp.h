#pragma once
// AddDiffMergeApp: asks for the name of a new compare and merge application. Result() is "cancel"
// until Add is pressed, then the name as typed (possibly empty); Cancel, Escape and the window's
// close button leave it "cancel". The name box has the focus when the window opens.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class AddDiffMergeApp;
}

namespace tavrin {

class AddDiffMergeApp : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kCancelled = "cancel";

  explicit AddDiffMergeApp(QWidget* parent = nullptr);
  ~AddDiffMergeApp() override;
  const QString& Result() const { return result_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::unique_ptr<Ui::AddDiffMergeApp> ui_;
  QString result_ = QString::fromLatin1(kCancelled);
};

}  // namespace tavrin
