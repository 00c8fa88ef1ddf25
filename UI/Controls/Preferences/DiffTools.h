#pragma once
// DiffTools: the "Compare and merge tools" page of the preferences window. It edits the list of
// external compare and merge programs of the desktop client's settings: each entry's name, its
// compare, two-way, three-way and automatic merge commands with their argument templates, and the
// file extensions bound to it. The first entry is the favourite, the tool for files whose extension
// no entry claims. Commands and templates are stored as typed, never checked.
//
// There is no Apply: every edit (each keystroke that changes a field, an added or removed entry or
// extension, a new favourite, an automatic detection that found something) writes the whole
// "TavrinDC.json" at once. The three-way and automatic-merge capability flags follow their two
// text fields: a flag is set exactly when neither field is blank.
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "TavrinSCM/repository/DiffMergeTools.h"

class QLineEdit;
class QStringListModel;

namespace Ui {
class DiffTools;
}

namespace tavrin {

class TavrinDC;

class DiffTools : public QWidget {
  Q_OBJECT

 public:
  explicit DiffTools(QWidget* parent = nullptr);
  ~DiffTools() override;

  // Takes the tool list of the controller's settings and shows the favourite. The dialogs of the
  // page open over `owner` (null: the page's own window). Without a controller the page shows an
  // empty list and stores nothing.
  void Initialize(TavrinDC* controller, QWidget* owner);
  // Shows a list that no settings hold: edits change it and store nothing.
  void Initialize(DiffMergeTools tools, QWidget* owner);

  // The list as the page holds it: what it last wrote.
  const DiffMergeTools& Tools() const { return tools_; }
  // The entry shown in the fields; null when none.
  const Tool* SelectedTool() const;

 private:
  Tool* Selected();
  void RefreshComboBox();
  void OnSelectionChanged();
  void RefreshUIForSelectedTool();
  void SyncCapabilitiesFromCommands();
  // A field's text box changed: the text is stored (unless it equals the field) and saved.
  void OnFieldEdited(QLineEdit* box, std::optional<std::string> Tool::*field, bool capabilityField);
  void OnClickAddNew();
  void AddNewApplication(const QString& name);
  void OnClickSetFavorite();
  void OnClickRemove();
  void OnClickAddExtension();
  void OnClickRemoveExtension();
  void OnClickFindBestDiffConfig();
  void OnClickHelpArgs();
  QWidget* Owner() const;
  void Save();

  std::unique_ptr<Ui::DiffTools> ui_;
  QStringListModel* extensions_;
  TavrinDC* controller_ = nullptr;
  QPointer<QWidget> owner_;
  DiffMergeTools tools_;
  // The entry of tools_.DiffTools shown; -1 when none.
  int selected_ = -1;
  // Set while the page writes a tool's values into the boxes: their change handlers store nothing.
  bool suppress_ = false;
};

}  // namespace tavrin
