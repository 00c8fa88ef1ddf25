/*
 * Builds one push button per action for a session row and turns each click into one signal. The
 * constructor reads the row's flags once and keeps only the item id, so a row whose offered
 * actions change needs a new widget. The buttons share one wrapping layout, which must be in place
 * before the first is added.
 */
#include "UI/Windows/MergeResolution/SessionItemActions.h"

#include <QPushButton>

#include "UI/Controls/FlowLayout.h"
#include "UI/UITextBinder.h"

namespace tavrin {

SessionItemActions::SessionItemActions(const SessionItemView& row, QWidget* parent)
    : QWidget(parent), itemId_(row.ItemId) {
  auto* layout = new FlowLayout(this, 6, 6);
  layout->setContentsMargins(0, 4, 0, 4);
  // The order of these calls is the order in which the buttons join the layout. An action the row
  // does not offer still gets its button, hidden, so its object name can be found in either case.
  AddButton(Action::AutoMerge, "btnAutoMerge", "MergeResolutionSessionWnd_Strategy_Auto", 92, row.ShowActionAutoMerge);
  AddButton(Action::KeepDeletion, "btnKeepDeletion", "MergeResolutionSessionWnd_Resolution_KeepDeletion", 0,
            row.ShowActionKeepDeletion);
  AddButton(Action::PreserveLocal, "btnPreserveLocal", "MergeResolutionSessionWnd_Resolution_PreserveLocal", 0,
            row.ShowActionPreserveLocal);
  AddButton(Action::KeepServer, "btnKeepServer", "MergeResolutionSessionWnd_Resolution_KeepServer", 0,
            row.ShowActionKeepServer);
  AddButton(Action::ThreeWayMerge, "btnThreeWayMerge", "MergeResolutionSessionWnd_Strategy_ThreeWay", 92,
            row.ShowActionThreeWayMerge);
  AddButton(Action::Merge, "btnMerge", "MergeResolutionSessionWnd_Button_Merge", 110, row.ShowActionMerge);
  AddButton(Action::UseTarget, "btnUseTarget", "MergeResolutionSessionWnd_Button_UseTarget", 86,
            row.ShowActionUseTarget);
  AddButton(Action::UseCurrent, "btnUseCurrent", "MergeResolutionSessionWnd_Button_UseCurrent", 90,
            row.ShowActionUseCurrent);
  AddButton(Action::CompareMenu, "btnCompareMore", "MergeResolutionSessionWnd_Button_CompareMore", 94,
            row.ShowActionCompareMenu);
  AddButton(Action::Reset, "btnReset", "MergeResolutionSessionWnd_Button_Reset", 68, row.ShowActionReset);
}

void SessionItemActions::AddButton(Action action, const char* objectName, const char* textKey, int minimumWidth,
                                   bool shown) {
  auto* button = new QPushButton(UIString(textKey), this);
  button->setObjectName(QString::fromLatin1(objectName));
  // Inside a dialog a push button is auto-default unless told otherwise, and Enter could then
  // press an action of some row.
  button->setAutoDefault(false);
  if (minimumWidth > 0) button->setMinimumWidth(minimumWidth);
  button->setVisible(shown);
  layout()->addWidget(button);
  connect(button, &QPushButton::clicked, this,
          [this, action, button] { Q_EMIT ActionRequested(action, itemId_, button); });
}

int SessionItemActions::HeightForWidth(int width) const { return layout()->heightForWidth(width); }

}  // namespace tavrin
