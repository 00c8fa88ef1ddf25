#pragma once
// CreateNewRepository: asks for the name of a new repository and has the controller create it,
// followed in the progress dialog; the dialog closes once that has closed, whatever the outcome.
// Only an empty name is refused here; the server applies the name rules (the name is sent as
// typed). Escape and Cancel close without sending anything.
//
// Thread contract: user-interface thread. The dialog serves one use.
#include <QDialog>

#include <memory>

#include "UI/Controller/TavrinDC.h"

namespace Ui {
class CreateNewRepository;
}

namespace tavrin {

class CreateNewRepository : public QDialog {
  Q_OBJECT

 public:
  explicit CreateNewRepository(QWidget* parent = nullptr);
  ~CreateNewRepository() override;

  // The request sent with Create (none before).
  const std::shared_ptr<TavrinDC::RequestCreateRepository>& QueuedRequest() const { return request_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickOk();

  std::unique_ptr<Ui::CreateNewRepository> ui_;
  std::shared_ptr<TavrinDC::RequestCreateRepository> request_;
};

}  // namespace tavrin
