#pragma once
// SessionItemView: one row of the merge-resolution session window, built from one item of the
// session: the texts of its columns in the language in force when it was built, which of the
// row's action buttons it offers, and the id of the session item the actions work on. A row never
// changes after it is built; every load of the window builds new rows.
#include <QString>

#include "Common/Json/JsonTypes.h"
#include "UI/PropertyBinding.h"

namespace tavrin {

struct SessionItemView {
  Guid ItemId;
  QString File;             // the item's workspace-relative path
  QString Intent;           // "<local> / <incoming>" of the active plan item, or ""
  QString State;            // the item's status
  QString Resolution;       // how the item is, or is to be, resolved
  QString CurrentRevision;  // decimal
  QString TargetRevision;   // decimal

  bool ShowActionAutoMerge = false;
  bool ShowActionThreeWayMerge = false;
  bool ShowActionMerge = false;
  bool ShowActionUseTarget = false;
  bool ShowActionUseCurrent = false;
  bool ShowActionCompareMenu = false;
  bool ShowActionReset = false;
  bool ShowActionKeepDeletion = false;
  bool ShowActionPreserveLocal = false;
  bool ShowActionKeepServer = false;
};

// The columns the item list shows; Actions has no text (the row's buttons stand there).
struct SessionItemViewProperties {
  static const PropertyDescriptor<SessionItemView>& File();
  static const PropertyDescriptor<SessionItemView>& Intent();
  static const PropertyDescriptor<SessionItemView>& State();
  static const PropertyDescriptor<SessionItemView>& Resolution();
  static const PropertyDescriptor<SessionItemView>& CurrentRevision();
  static const PropertyDescriptor<SessionItemView>& TargetRevision();
  static const PropertyDescriptor<SessionItemView>& Actions();
};

}  // namespace tavrin
