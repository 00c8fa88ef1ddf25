#pragma once
// EditFSEndpointBindings: the endpoint at which one running file server reaches each other file
// server of its server's file-server database. A row per other file server (its name, and an
// editable list of the endpoints the database registers for it); Apply replaces the file server's
// whole table of bindings with the rows' texts and closes, Close discards them.
//
// Thread contract: user-interface thread; the file server's reads and writes take its own lock.
#include <QAbstractTableModel>
#include <QDialog>
#include <QStyledItemDelegate>

#include <memory>
#include <vector>

#include "tavhost/EndpointBindings.h"

namespace Ui {
class EditFSEndpointBindings;
}

namespace tavrin::DeskServer {

// The rows: column 0 the name (read only), column 1 the endpoint text (editable); the endpoints the
// database registers for a row are its EndpointsRole.
class EndpointBindingsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int EndpointsRole = Qt::UserRole + 1;

  void SetRows(std::vector<EndpointBindings::Row> rows);
  const std::vector<EndpointBindings::Row>& Rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<EndpointBindings::Row> rows_;
};

// The endpoint editor: an editable combo box offering the registered endpoints; every change of
// its text reaches the model at once.
class EndpointEditorDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};

class EditFSEndpointBindings : public QDialog {
  Q_OBJECT

 public:
  explicit EditFSEndpointBindings(QWidget* parent = nullptr);
  ~EditFSEndpointBindings() override;

  // Fills the rows for the file server (none before it has received a file-server database).
  void Init(std::shared_ptr<TavrinFileServer> fileServer);
  // Shows the given rows without a file server (Apply then changes nothing): the screenshots.
  void ShowRows(std::vector<EndpointBindings::Row> rows);
  EndpointBindingsModel& Model() { return model_; }

 private:
  void OnApplyChanges();
  void OpenEditors();

  std::unique_ptr<Ui::EditFSEndpointBindings> ui_;
  std::shared_ptr<TavrinFileServer> fileServer_;
  EndpointBindingsModel model_;
};

}  // namespace tavrin::DeskServer
