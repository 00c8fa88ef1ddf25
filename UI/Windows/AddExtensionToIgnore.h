#pragma once
// AddExtensionToIgnore: adds one file extension, or one folder name, to an ignore rule set (one
// window for both, switched by ExtensionMode). Add lower-cases the text; an extension typed
// without a dot gets one in front ("TXT" becomes ".txt"), one with a dot inside but not in front
// ("tar.gz") is refused, and an empty text is refused in both modes; the window then stays open
// with the text unchanged. Otherwise Add queues the rule set's add request, follows it with a
// progress dialog over this window and closes. Cancel, Escape and the close box queue nothing.
//
// The opener sets the target and the mode, then calls UpdateLocalizedLabel; the label follows the
// language from then on.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

#include "UI/Windows/IgnoreRuleEntry.h"

namespace Ui {
class AddExtensionToIgnore;
}

namespace tavrin {

class LocalizationSubscription;

class AddExtensionToIgnore : public QDialog {
  Q_OBJECT

 public:
  explicit AddExtensionToIgnore(QWidget* parent = nullptr);
  ~AddExtensionToIgnore() override;

  IgnoreRuleEntry Target;
  bool ExtensionMode = true;  // off: the text is a folder name

  // "Extension:" or "Folder name:" in the language in force.
  void UpdateLocalizedLabel();
  // The request queued by Add (null before).
  const std::shared_ptr<RequestAddRemoveIgnore>& QueuedRequest() const { return queued_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickAdd();

  std::unique_ptr<Ui::AddExtensionToIgnore> ui_;
  std::unique_ptr<LocalizationSubscription> language_;
  std::shared_ptr<RequestAddRemoveIgnore> queued_;
};

}  // namespace tavrin
