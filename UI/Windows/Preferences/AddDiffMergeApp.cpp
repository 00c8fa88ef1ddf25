/*
 * Takes one line of text and keeps it as the result when Add is pressed; callers read it once the
 * dialog has closed.
 */
#include "UI/Windows/Preferences/AddDiffMergeApp.h"

#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "UI/UITextBinder.h"
#include "ui_AddDiffMergeApp.h"

namespace tavrin {

AddDiffMergeApp::AddDiffMergeApp(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::AddDiffMergeApp>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnAdd, &QPushButton::clicked, this, [this] {
    // Stored before accept(), which emits finished at once, so a handler of that signal already
    // reads the name.
    result_ = ui_->tbAppName->text();
    accept();
  });
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // 340 wide, as high as the content (at least 150); not resizable.
  setFixedSize(340, std::max(150, sizeHint().height()));
}

AddDiffMergeApp::~AddDiffMergeApp() = default;

void AddDiffMergeApp::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->tbAppName->setFocus();
}

}  // namespace tavrin
