#pragma once
// MultiItemPicker: chooses a subset of names between an "available" and a "selected" list, both
// sorted in the language in force; "Add to selected" and "Remove from selected" move the
// highlighted names across. ChosenItems is the selected list after Done (possibly empty), or none
// after Cancel, Escape or closing the window. The picker works on its own copies: the caller's
// lists are never changed. A name given as selected leaves the available side once (exact
// comparison), so a name the caller lists twice among the available ones stays there once.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QStringListModel;

namespace Ui {
class MultiItemPicker;
}  // namespace Ui

namespace tavrin {

class MultiItemPicker : public QDialog {
  Q_OBJECT

 public:
  MultiItemPicker(const QStringList& available, const QStringList& selected, QWidget* parent = nullptr);
  ~MultiItemPicker() override;

  // Shows a picker modally over the owner (an ordinary window without one) and returns at once;
  // `closed` gets ChosenItems when the window has closed. The window deletes itself.
  static MultiItemPicker* ShowAsync(QWidget* owner, const QStringList& available, const QStringList& selected,
                                    std::function<void(const std::optional<QStringList>& chosen)> closed);

  const std::optional<QStringList>& ChosenItems() const { return chosen_; }

 private:
  void OnButtonAdd();
  void OnButtonRemove();
  void UpdateLists();

  std::unique_ptr<Ui::MultiItemPicker> ui_;
  QStringList available_;
  QStringList selected_;
  std::optional<QStringList> chosen_;
  QStringListModel* availableModel_;
  QStringListModel* selectedModel_;
};

}  // namespace tavrin
