#pragma once
// ChangeListDescription: the editor of a change-list description. A multi-line text box
// (tbDescription: Enter makes a new line, Tab is a character, long lines wrap) with, beside it, a
// collapsible list of the tags the text carries ("#name value", or a bare "#name" whose name starts
// with a letter) and their count. The embedding window owns the text: it sets it before showing an
// existing change list and reads it when the user confirms; the control only keeps the tag list and
// the count in step with the text, and rebuilds the count's words after a change of language.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

class QPlainTextEdit;

namespace Ui {
class ChangeListDescription;
}

namespace tavrin {

class DescriptionTagsModel;
class LocalizationSubscription;

class ChangeListDescription : public QWidget {
  Q_OBJECT

 public:
  explicit ChangeListDescription(QWidget* parent = nullptr);
  ~ChangeListDescription() override;

  // The text box itself (object name "tbDescription").
  QPlainTextEdit* DescriptionBox() const;
  QString Text() const;
  void SetText(const QString& text);
  void SetReadOnly(bool readOnly);

  // Rebuilds the tag list and the count from the text in the box.
  void UpdateTagsListView();
  const DescriptionTagsModel& Tags() const { return *tags_; }
  // Whether the tag list is shown (collapsed at first).
  bool TagsExpanded() const;
  void SetTagsExpanded(bool expanded);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void OnLocalizationChanged();

  std::unique_ptr<Ui::ChangeListDescription> ui_;
  DescriptionTagsModel* tags_ = nullptr;
  std::unique_ptr<LocalizationSubscription> subscription_;
  int cultureShown_ = 0;
};

}  // namespace tavrin
