#pragma once
// SelectIgnorePreset: picks one ignore preset, a file of the first folder "IgnorePresets" found
// under the program's folder, under the installed data folder beside it ("../share/tavrinscm"),
// or under the current working folder. Every file
// directly in that folder is offered by its file name, in listing order, the first one chosen;
// nothing is opened or checked here. Select gives the chosen file's full path; Cancel and Escape
// give none; closing the window otherwise leaves the empty text. With no preset folder the list
// is empty and Select does nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace Ui {
class SelectIgnorePreset;
}

namespace tavrin {

class SelectIgnorePreset : public QDialog {
  Q_OBJECT

 public:
  explicit SelectIgnorePreset(QWidget* parent = nullptr);
  ~SelectIgnorePreset() override;

  // The empty text while open or after the close box; none after Cancel or Escape; the full path
  // after Select.
  const std::optional<QString>& ChosenPresetPath() const { return chosen_; }
  const QStringList& PresetPaths() const { return presetPaths_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnClickOk();

  std::unique_ptr<Ui::SelectIgnorePreset> ui_;
  QStringList presetPaths_;
  std::optional<QString> chosen_ = QString();
};

}  // namespace tavrin
