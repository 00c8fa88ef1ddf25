#pragma once
// SessionItemActions: the action buttons of one row of the merge-resolution session window, in a
// wrapping row, each shown when the row offers it. A click reports which action and the button,
// with the session item's id; the window does the work.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include "UI/Windows/MergeResolution/SessionItemView.h"

class QPushButton;

namespace tavrin {

class SessionItemActions : public QWidget {
  Q_OBJECT

 public:
  enum class Action {
    AutoMerge,
    KeepDeletion,
    PreserveLocal,
    KeepServer,
    ThreeWayMerge,
    Merge,
    UseTarget,
    UseCurrent,
    CompareMenu,
    Reset,
  };

  explicit SessionItemActions(const SessionItemView& row, QWidget* parent = nullptr);
  const Guid& ItemId() const { return itemId_; }
  // The height the buttons take at the given width.
  int HeightForWidth(int width) const;

 Q_SIGNALS:
  void ActionRequested(tavrin::SessionItemActions::Action action, const tavrin::Guid& itemId, QWidget* button);

 private:
  void AddButton(Action action, const char* objectName, const char* textKey, int minimumWidth, bool shown);

  Guid itemId_;
};

}  // namespace tavrin
