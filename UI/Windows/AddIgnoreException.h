#pragma once
// AddIgnoreException: adds one exception (a workspace path that stays tracked although a rule
// would ignore it) to an ignore rule set. The box starts with "/"; Add refuses an empty text and a
// text that does not start with "/" (the window stays open with the text unchanged), and otherwise
// queues the rule set's add request with the text exactly as typed, follows it with a progress
// dialog over this window and closes. Cancel, Escape and the close box queue nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

#include "UI/Windows/IgnoreRuleEntry.h"

namespace Ui {
class AddIgnoreException;
}

namespace tavrin {

class AddIgnoreException : public QDialog {
  Q_OBJECT

 public:
  explicit AddIgnoreException(QWidget* parent = nullptr);
  ~AddIgnoreException() override;

  void Init(IgnoreRuleEntry target);
  // The request queued by Add (null before).
  const std::shared_ptr<RequestAddRemoveIgnore>& QueuedRequest() const { return queued_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickAdd();

  std::unique_ptr<Ui::AddIgnoreException> ui_;
  IgnoreRuleEntry target_;
  std::shared_ptr<RequestAddRemoveIgnore> queued_;
};

}  // namespace tavrin
