/*
 * Shows a help dialog fixed at 600 by 400, with its texts bound through UITextBinder; its one
 * button closes it through accept().
 */
#include "UI/Windows/Preferences/DiffMergeHelp.h"

#include <QPushButton>

#include "UI/UITextBinder.h"
#include "ui_DiffMergeHelp.h"

namespace tavrin {

DiffMergeHelp::DiffMergeHelp(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::DiffMergeHelp>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnClose, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(600, 400);
}

DiffMergeHelp::~DiffMergeHelp() = default;

}  // namespace tavrin
