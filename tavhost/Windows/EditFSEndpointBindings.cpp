/*
 * Lets the user edit, row by row, the endpoint at which a file server reaches each of the others.
 * Init or ShowRows puts the rows into the model, then opens an editor on each row. A change in an
 * editor goes through commitData and setModelData into the model's copy, and the file server
 * itself is untouched until OnApplyChanges hands it the whole table. The rows have to be set
 * before the editors are opened, since setting them resets the view.
 */
#include "tavhost/Windows/EditFSEndpointBindings.h"

#include <QComboBox>
#include <QHeaderView>
#include <QSignalBlocker>

#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "ui_EditFSEndpointBindings.h"

namespace tavrin::DeskServer {

namespace {

constexpr int kNameColumnWidth = 120;
// The localized text of this key goes both to EndpointBindings::Rows when the dialog fills and to
// EndpointBindings::Table on Apply. The two calls must use the same key, or the placeholder shown
// in a row would differ from the one the table is built with.
constexpr const char* kNoneKey = "DeskServer_EditFSEndpointBindings_Value_None";

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- EndpointBindingsModel ----

void EndpointBindingsModel::SetRows(std::vector<EndpointBindings::Row> rows) {
  // A reset makes the view drop its editors, the persistent ones included, so Init and ShowRows
  // call OpenEditors after it.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

int EndpointBindingsModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children in this flat table.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int EndpointBindingsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant EndpointBindingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const EndpointBindings::Row& row = rows_[static_cast<std::size_t>(index.row())];
  if (role == EndpointsRole) {
    QStringList endpoints;
    for (const auto& endpoint : row.Endpoints) endpoints.append(Q(endpoint));
    return endpoints;
  }
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  return index.column() == 0 ? Q(row.Name) : Q(row.Endpoint);
}

bool EndpointBindingsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != 1 || role != Qt::EditRole || index.row() >= rowCount()) return false;
  std::string text = value.toString().toStdString();
  auto& endpoint = rows_[static_cast<std::size_t>(index.row())].Endpoint;
  // Equal text counts as success but emits nothing, so an editor writing back what the model
  // already holds starts no new round of updates.
  if (endpoint == text) return true;
  endpoint = std::move(text);
  Q_EMIT dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
  return true;
}

Qt::ItemFlags EndpointBindingsModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return index.column() == 1 ? Qt::ItemIsEnabled | Qt::ItemIsEditable : Qt::ItemIsEnabled;
}

// ---- EndpointEditorDelegate ----

QWidget* EndpointEditorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                              const QModelIndex& index) const {
  auto* editor = new QComboBox(parent);
  editor->setObjectName(QStringLiteral("cbEndpoint%1").arg(index.row()));
  editor->setEditable(true);
  // Typed text stays in the edit field; pressing Enter does not add it to the list of registered
  // endpoints.
  editor->setInsertPolicy(QComboBox::NoInsert);
  QFont font = editor->font();
  font.setPixelSize(11);
  editor->setFont(font);
  // Filled before the signal is connected: adding items to an empty combo box makes the first one
  // current, and that is not an edit by the user.
  editor->addItems(index.data(EndpointBindingsModel::EndpointsRole).toStringList());
  // The view answers commitData by calling setModelData. The cast is needed because createEditor
  // is const and emitting the signal is not.
  connect(editor, &QComboBox::currentTextChanged, this,
          [this, editor] { Q_EMIT const_cast<EndpointEditorDelegate*>(this)->commitData(editor); });
  return editor;
}

void EndpointEditorDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* combo = static_cast<QComboBox*>(editor);
  const QString text = index.data(Qt::EditRole).toString();
  // The model's own text: nothing to send back.
  const QSignalBlocker quiet(combo);
  // Each keystroke comes back here through the model's dataChanged. Setting equal text again would
  // move the cursor to the end while the user types in the middle.
  if (combo->currentText() != text) combo->setCurrentText(text);
}

void EndpointEditorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
}

// ---- EditFSEndpointBindings ----

EditFSEndpointBindings::EditFSEndpointBindings(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::EditFSEndpointBindings>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->lvBindings->setModel(&model_);
  // The view does not take ownership of a delegate, so the view is made its parent.
  ui_->lvBindings->setItemDelegateForColumn(1, new EndpointEditorDelegate(ui_->lvBindings));
  ui_->lvBindings->horizontalHeader()->resizeSection(0, kNameColumnWidth);
  ui_->lvBindings->verticalHeader()->setDefaultSectionSize(36);
  connect(ui_->btnApply, &QPushButton::clicked, this, &EditFSEndpointBindings::OnApplyChanges);
  connect(ui_->btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

EditFSEndpointBindings::~EditFSEndpointBindings() = default;

void EditFSEndpointBindings::Init(std::shared_ptr<TavrinFileServer> fileServer) {
  fileServer_ = std::move(fileServer);
  model_.SetRows(fileServer_ ? EndpointBindings::Rows(*fileServer_, UIText::GetByKey(kNoneKey))
                             : std::vector<EndpointBindings::Row>());
  OpenEditors();
}

void EditFSEndpointBindings::ShowRows(std::vector<EndpointBindings::Row> rows) {
  // Without a file server OnApplyChanges skips the update and just closes the dialog.
  fileServer_.reset();
  model_.SetRows(std::move(rows));
  OpenEditors();
}

void EditFSEndpointBindings::OpenEditors() {
  for (int row = 0; row < model_.rowCount(); ++row) ui_->lvBindings->openPersistentEditor(model_.index(row, 1));
}

void EditFSEndpointBindings::OnApplyChanges() {
  if (fileServer_) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& row : model_.Rows()) texts.emplace_back(row.Name, row.Endpoint);
    fileServer_->UpdateFSBindings(EndpointBindings::Table(texts, UIText::GetByKey(kNoneKey)));
  }
  accept();
}

}  // namespace tavrin::DeskServer
