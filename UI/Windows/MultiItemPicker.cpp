/*
 * Moves names between two working lists and shows each list through its own string model. The
 * button handlers change available_ and selected_, and UpdateLists then sorts both and copies them
 * into the models. chosen_ stays unset until Done copies selected_ into it, which is how a
 * cancelled picker differs from one finished with no names.
 */
#include "UI/Windows/MultiItemPicker.h"

#include <QStringListModel>

#include <algorithm>

#include "UI/CultureText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_MultiItemPicker.h"

namespace tavrin {

namespace {

// The names highlighted in a list, in list order.
QStringList Highlighted(const QListView* list, const QStringListModel* model) {
  // selectedRows promises no order, so the rows are sorted. Names rather than indexes are returned
  // because UpdateLists resets the models, which invalidates indexes.
  QModelIndexList rows = list->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QStringList names;
  for (const QModelIndex& row : rows) names << model->data(row, Qt::DisplayRole).toString();
  return names;
}

}  // namespace

MultiItemPicker::MultiItemPicker(const QStringList& available, const QStringList& selected, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::MultiItemPicker>()),
      available_(available),
      selected_(selected),
      availableModel_(new QStringListModel(this)),
      selectedModel_(new QStringListModel(this)) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->lbxAvailableChoices->setModel(availableModel_);
  ui_->lbxSelection->setModel(selectedModel_);
  // A string list model is editable by default, and an edit would change the model without
  // reaching available_ or selected_.
  for (QListView* list : {ui_->lbxAvailableChoices, ui_->lbxSelection})
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (const QString& name : selected_) {
    if (available_.isEmpty()) break;
    // Takes out one match per selected name: available A, B, B with B selected leaves A, B. A
    // selected name missing from the available ones stays selected.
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

MultiItemPicker* MultiItemPicker::ShowAsync(QWidget* owner, const QStringList& available, const QStringList& selected,
                                            std::function<void(const std::optional<QStringList>&)> closed) {
  auto* picker = new MultiItemPicker(available, selected);
  // An empty function would throw when called, so it is not connected. The list passed to closed
  // belongs to the picker, which deletes itself, so a caller that needs it after the call copies
  // it.
  if (closed)
    connect(picker, &QDialog::finished, picker,
            [picker, closed = std::move(closed)](int) { closed(picker->ChosenItems()); });
  ShowOverOwner(picker, owner);
  return picker;
}

void MultiItemPicker::OnButtonAdd() {
  for (const QString& name : Highlighted(ui_->lbxAvailableChoices, availableModel_)) {
    const auto at = available_.indexOf(name);
    if (at >= 0) available_.removeAt(at);
    selected_.append(name);
  }
  UpdateLists();
}

void MultiItemPicker::OnButtonRemove() {
  for (const QString& name : Highlighted(ui_->lbxSelection, selectedModel_)) {
    available_.append(name);
    const auto at = selected_.indexOf(name);
    if (at >= 0) selected_.removeAt(at);
  }
  UpdateLists();
}

void MultiItemPicker::UpdateLists() {
  CultureText::Sort(available_);
  CultureText::Sort(selected_);
  availableModel_->setStringList(available_);
  selectedModel_->setStringList(selected_);
}

}  // namespace tavrin
