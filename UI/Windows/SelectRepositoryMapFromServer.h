#pragma once
// SelectRepositoryMapFromServer: picks one of the repository maps stored on the server, as the
// controller's latest server information lists them (read once, when the window is made). The
// box starts with the prompt and no map chosen; choosing a name shows a copy of that map in the
// window's own editor, where the user may still change it. Select returns a copy of what the
// editor shows (with no name chosen: its empty map named "Custom"); Cancel, Escape and the close
// box return nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <optional>

#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace Ui {
class SelectRepositoryMapFromServer;
}

namespace tavrin {

class TavrinDC;

class SelectRepositoryMapFromServer : public QDialog {
  Q_OBJECT

 public:
  // The controller whose server information is listed (TavrinDC::Instance() when null).
  explicit SelectRepositoryMapFromServer(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~SelectRepositoryMapFromServer() override;

  // None until Select closed the window.
  const std::optional<RepositoryMap>& ChosenMap() const { return chosen_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnMapSelected(int index);

  std::unique_ptr<Ui::SelectRepositoryMapFromServer> ui_;
  std::shared_ptr<const GetServerInfoResult> serverInfo_;
  std::optional<RepositoryMap> chosen_;
  QString prompt_;  // empty when the box shows no prompt
};

}  // namespace tavrin
