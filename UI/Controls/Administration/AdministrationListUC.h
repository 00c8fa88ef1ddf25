#pragma once
// AdministrationListUC: what the users page and the groups page share. A list of named rows over
// a bound item model, under a bold header whose columns start at the widths the page gives and
// then follow their texts (each as wide as its header and widest cell, the last one taking the rest)
// until the user sizes one; the page rebuilds its rows while shown (also when the language
// changes), and UpdateUI may be called
// from any thread. A left press on empty list space keeps the selection, a press on a row selects
// it, and a right press opens the page's menu for the selection (on empty space, after clearing
// it); a rebuild selects the row of the same name again, else the first.
//
// Thread contract: user-interface thread, except UpdateUI, which any thread may call.
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractItemModel;
class QAction;
class QMenu;
class QTreeView;

namespace tavrin {

class LocalizationSubscription;
class TavrinDC;

class AdministrationListUC : public QWidget {
  Q_OBJECT

 public:
  ~AdministrationListUC() override;

  // Rebuilds the rows from the controller's user database and rules; off the user-interface
  // thread it posts itself there.
  void UpdateUI();

  QTreeView* List() const { return list_; }
  // The menu of the last right press on the list (null before the first).
  QMenu* ContextMenu() const { return contextMenu_; }
  // The name of the selected row; none without exactly one.
  std::optional<std::string> SelectedName() const;

 protected:
  // controller: the one read and told (TavrinDC::Instance() when null); menuName: the object name
  // of the context menu.
  AdministrationListUC(TavrinDC* controller, const char* menuName, QWidget* parent);

  // Called by the page's constructor once its form is set up.
  void SetUpList(QTreeView* list, QAbstractItemModel* model, const std::vector<int>& columnWidths);
  // The controller given at construction (null for the process-wide one), for the dialogs.
  TavrinDC* GivenController() const { return controller_; }
  TavrinDC* Controller() const;

  // The page's rows rebuilt, on the user-interface thread.
  virtual void Rebuild() = 0;
  // The name of a row of the model.
  virtual std::string NameAt(int row) const = 0;
  // The menu's items for the selection.
  virtual void FillContextMenu(QMenu& menu, const std::optional<std::string>& selected) = 0;

  // Selects the row of the name, else the first one; clears the selection of an empty list. True
  // when a row is selected.
  bool Reselect(const std::optional<std::string>& name);
  // A menu item with the object name and the text of the key.
  static QAction* AddMenuItem(QMenu& menu, const char* objectName, const char* key);

  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TavrinDC* controller_;
  const char* menuName_;
  void FitColumnsToTexts();

  QTreeView* list_ = nullptr;
  bool fitting_ = false;    // the widths are being set here, not by the user
  bool userSized_ = false;  // the user dragged a column edge
  QPointer<QMenu> contextMenu_;
  std::unique_ptr<LocalizationSubscription> subscription_;
};

}  // namespace tavrin
