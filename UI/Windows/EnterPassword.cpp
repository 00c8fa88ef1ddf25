#include "UI/Windows/EnterPassword.h"

#include <QCollator>
#include <QLocale>
#include <QTimer>

#include <algorithm>

#include "UI/Localization/LocalizationRuntime.h"
#include "UI/UITextBinder.h"
#include "ui_EnterPassword.h"
#include "ui_MultiItemPicker.h"

namespace tavrin {

// ---- EnterPassword ----

EnterPassword::EnterPassword(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::EnterPassword>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnOk, &QPushButton::clicked, this, [this] {
    entered_ = ui_->tbPassword->text();
    accept();
  });
  connect(ui_->btnCancel, &QPushButton::clicked, this, [this] {
    entered_.reset();
    reject();
  });
}

EnterPassword::~EnterPassword() = default;

void EnterPassword::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  QTimer::singleShot(0, ui_->tbPassword, [edit = ui_->tbPassword] { edit->setFocus(); });
}

// ---- MultiItemPicker ----

MultiItemPicker::MultiItemPicker(const QStringList& available, const QStringList& selected, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::MultiItemPicker>()), available_(available), selected_(selected) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  // A chosen name leaves the available side once (exact comparison).
  for (const QString& name : selected_) {
    const auto at = available_.indexOf(name);
    if (at >= 0) available_.removeAt(at);
  }
  UpdateLists();
  connect(ui_->btnAdd, &QPushButton::clicked, this, &MultiItemPicker::OnButtonAdd);
  connect(ui_->btnRemove, &QPushButton::clicked, this, &MultiItemPicker::OnButtonRemove);
  connect(ui_->btnDone, &QPushButton::clicked, this, [this] {
    chosen_ = selected_;
    accept();
  });
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

MultiItemPicker::~MultiItemPicker() = default;

void MultiItemPicker::OnButtonAdd() {
  for (QListWidgetItem* item : ui_->lbxAvailableChoices->selectedItems()) {
    const QString name = item->text();
    const auto at = available_.indexOf(name);
    if (at >= 0) available_.removeAt(at);
    selected_.append(name);
  }
  UpdateLists();
}

void MultiItemPicker::OnButtonRemove() {
  for (QListWidgetItem* item : ui_->lbxSelection->selectedItems()) {
    const QString name = item->text();
    available_.append(name);
    const auto at = selected_.indexOf(name);
    if (at >= 0) selected_.removeAt(at);
  }
  UpdateLists();
}

void MultiItemPicker::UpdateLists() {
  QCollator collator{QLocale(QString::fromStdString(LocalizationRuntime::CurrentCulture()))};
  auto byCulture = [&collator](const QString& a, const QString& b) { return collator.compare(a, b) < 0; };
  std::stable_sort(available_.begin(), available_.end(), byCulture);
  std::stable_sort(selected_.begin(), selected_.end(), byCulture);
  ui_->lbxAvailableChoices->clear();
  ui_->lbxAvailableChoices->addItems(available_);
  ui_->lbxSelection->clear();
  ui_->lbxSelection->addItems(selected_);
}

}  // namespace tavrin
