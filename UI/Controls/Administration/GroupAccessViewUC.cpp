/*
 * Builds the designer form and adds a GroupAccessView, created in code and parented to this
 * widget, to the form's grid layout.
 */
#include "UI/Controls/Administration/GroupAccessViewUC.h"

#include <QVBoxLayout>

#include "UI/Controls/Administration/GroupAccessView.h"
#include "ui_GroupAccessViewUC.h"

namespace tavrin {

GroupAccessViewUC::GroupAccessViewUC(TavrinDC* controller, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::GroupAccessViewUC>()) {
  ui_->setupUi(this);
  lvGroupAccess_ = new GroupAccessView(controller, this);
  ui_->clGrid->addWidget(lvGroupAccess_);
}

// Defined here because deleting ui_ needs the complete Ui class, which only this file includes.
GroupAccessViewUC::~GroupAccessViewUC() = default;

}  // namespace tavrin
