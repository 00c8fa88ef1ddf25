#pragma once
// RepositoryLinksUC: the editable list of a repository map's entries (workspace path -> repository
// and branch), embedded by the repository-links tab and by the create-workspace and repository-map
// dialogs. The control always edits a copy of its own: SetRepositoryMap copies the given map (none
// gives a new empty map named "Custom"), and the embedding view reads the edited map back with
// GetRepositoryMap when it needs it. Entries are added, edited and deleted from the list's context
// menu through EditRepositoryMapEntry, which offers the repositories and branches of the
// controller's repository table; OnModified is raised after each accepted change, once the list
// has been redrawn. Refused changes (a path that exists on add, moving or deleting the root entry
// "/") show an error and change nothing.
//
// The context menu is built anew from the selection: "Edit", "Add" and, unless the entry is the
// root, "Delete" for a selected entry; only "Add" without one. A right-click on a row selects it
// and opens the menu; a right-click on an empty part of the list opens nothing.
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TavrinSCM/repository/RepositoryRecords.h"
#include "UI/PropertyBinding.h"

class QMenu;

namespace Ui {
class RepositoryLinksUC;
}

namespace tavrin {

class TavrinDC;

class RepositoryLinksUC : public QWidget {
  Q_OBJECT

 public:
  explicit RepositoryLinksUC(QWidget* parent = nullptr);
  ~RepositoryLinksUC() override;

  // The controller whose repository table the entry dialog offers (TavrinDC::Instance() when
  // none is set; no controller offers no repositories).
  void SetController(TavrinDC* controller) { controller_ = controller; }

  // The control edits a copy of the map; none: a new empty map named "Custom". Does not redraw.
  void SetRepositoryMap(const RepositoryMap* map);
  // One row per entry of the edited map, in the map's order; the selection is cleared.
  void UpdateUI();
  const RepositoryMap& GetRepositoryMap() const { return map_; }

  // The menu the list opens for the current selection (rebuilt on every change of selection);
  // null after a right-click that found no row.
  QMenu* ContextMenu() const { return menu_; }
  // The workspace path of the selected entry, if any.
  std::optional<std::string> SelectedPath() const;
  // Selects the row of the entry with that (stored) path; false when there is none.
  bool SelectPath(const std::string& path);

  // The menu's actions: each checks its own condition again when it runs. Add and Edit open the
  // entry dialog over the window that holds the control and do nothing when there is none.
  void OnClickAdd();
  void OnClickEdit();
  void OnClickDelete();

 Q_SIGNALS:
  void OnModified();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateContextMenu();
  // The window that holds the control; null when the control is a window of its own.
  QWidget* HostWindow() const;
  std::vector<std::pair<std::string, std::vector<std::string>>> RepositoryTable() const;
  void ShowError(QWidget* owner, const char* messageKey);
  void Changed();

  std::unique_ptr<Ui::RepositoryLinksUC> ui_;
  std::unique_ptr<BoundItemModel<RepositoryMap::Entry>> model_;
  TavrinDC* controller_ = nullptr;
  RepositoryMap map_;
  QPointer<QMenu> menu_;
};

}  // namespace tavrin
