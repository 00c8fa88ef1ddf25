#pragma once
// The file-server record dialogs of the administration window. AddFSInfo declares a file server on
// the server (its name, the password it logs in with, up to three endpoints and whether it is a
// backup server); EditFSInfo changes the endpoints and the backup flag of a declared one (the
// name is the record's key and cannot change). Each checks only that the name (and the password)
// is not empty, hands one controller request to the controller, follows it in the progress dialog
// and then closes, whatever the outcome: the server applies the record rules and the progress
// dialog reports a refusal. Escape and Cancel close without sending anything.
//
// Thread contract: user-interface thread. Each dialog serves one use.
#include <QDialog>

#include <memory>
#include <optional>

#include "TavrinSCM/fileserver/FileServerRecords.h"

class QCheckBox;
class QLineEdit;

namespace Ui {
class EditFSInfo;
}

namespace tavrin {

class EditFSInfo : public QDialog {
  Q_OBJECT

 public:
  explicit EditFSInfo(QWidget* parent = nullptr);
  ~EditFSInfo() override;

  // Fills the fields from the record (none: leaves them empty). The default file server is never a
  // backup server: its box is off and cannot be changed.
  void Initialize(const std::optional<FileServerInfo>& info);

  // The record the fields describe: the name as typed, each endpoint box that is not empty in
  // order, and the backup flag (set only when the box is checked).
  static FileServerInfo BuildInfo(const QLineEdit* name, const QLineEdit* const (&endpoints)[3],
                                  const QCheckBox* backup);

 private:
  void OnClickCreate();

  std::unique_ptr<Ui::EditFSInfo> ui_;
};

}  // namespace tavrin
