#pragma once
// SaveRepositoryMapToServer: stores a repository map on the server under a name. The window shows
// a copy of the map in its own editor (edits made there are uploaded, the opener's map is left as
// it was) and the name in its name box; Save queues the controller's upload request with a copy of
// the edited map named as typed and the "Overwrite if already present" switch, closes, and shows
// the request's progress over the window's owner. Nothing is checked here: the server validates
// the map and refuses a name in use unless overwriting is allowed, and the progress dialog reports
// a refusal. Cancel, Escape and the close box queue nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <string>

#include "TavrinSCM/repository/RepositoryRecords.h"

namespace Ui {
class SaveRepositoryMapToServer;
}

namespace tavrin {

class Request;
class TavrinDC;

class SaveRepositoryMapToServer : public QDialog {
  Q_OBJECT

 public:
  // The map may be none (an empty map named "Custom" is shown). The controller receives the
  // upload (TavrinDC::Instance() when null).
  SaveRepositoryMapToServer(const std::string& name, const RepositoryMap* map, TavrinDC* controller = nullptr,
                            QWidget* parent = nullptr);
  ~SaveRepositoryMapToServer() override;

  // The upload queued by Save (null before).
  const std::shared_ptr<Request>& QueuedRequest() const { return queued_; }

 private:
  void OnClickOk();

  std::unique_ptr<Ui::SaveRepositoryMapToServer> ui_;
  TavrinDC* controller_;
  std::shared_ptr<Request> queued_;
};

}  // namespace tavrin
