#pragma once
// AddFSInfo: declares a new file server on the server (see EditFSInfo.h for both record dialogs).
// The name and the password are required, in that order; the endpoints are optional.
//
// Thread contract: user-interface thread. The dialog serves one use.
#include <QDialog>

#include <memory>

namespace Ui {
class AddFSInfo;
}

namespace tavrin {

class AddFSInfo : public QDialog {
  Q_OBJECT

 public:
  explicit AddFSInfo(QWidget* parent = nullptr);
  ~AddFSInfo() override;

 private:
  void OnClickCreate();

  std::unique_ptr<Ui::AddFSInfo> ui_;
};

}  // namespace tavrin
