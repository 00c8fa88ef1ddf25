#pragma once
// Bound item properties and the model that shows them. A row class of a list exposes the
// properties its rows show through descriptors: one descriptor per property and class, made on
// first request and kept for the process, holding the name, the value type, the getter and (for a
// writable property) the setter. BoundItemModel turns a list of items into a Qt table model whose
// columns read those descriptors (text and tool tip of each cell), whose headers are "UIText" keys
// that follow the language, and which re-reads a row's cells when its item reports a change of a
// property they show. Views never look properties up by name at run time.
//
// Thread contract: user-interface thread.
#include <QAbstractTableModel>
#include <QVariant>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"

namespace tavrin {

enum class BoundValueType { Text, Flag, Number, GridLength, Any };

// A column width: a number of pixels, a share of the rest ("star"), or sized to the content.
struct GridLength {
  enum class Unit { Auto, Pixel, Star };
  double Value = 1;
  Unit Kind = Unit::Star;
  friend bool operator==(const GridLength&, const GridLength&) = default;
};

}  // namespace tavrin

Q_DECLARE_METATYPE(tavrin::GridLength)

namespace tavrin {

template <class Item>
struct PropertyDescriptor {
  std::string Name;
  BoundValueType Type;
  std::function<QVariant(const Item&)> Get;
  // Empty for a read-only property. Throws std::invalid_argument for a value of the wrong type.
  std::function<void(Item&, const QVariant&)> Set;
  bool IsReadOnly() const { return !Set; }
};

namespace binding {

// The checks of a setter: a text takes a text or nothing; the other kinds take exactly their type.
inline void RequireType(const QVariant& value, BoundValueType type) {
  switch (type) {
    case BoundValueType::Text:
      if (value.isValid() && value.typeId() != QMetaType::QString)
        throw std::invalid_argument("A text property takes a text or nothing.");
      return;
    case BoundValueType::Flag:
      if (value.typeId() != QMetaType::Bool) throw std::invalid_argument("A flag property takes a flag.");
      return;
    case BoundValueType::Number:
      if (value.typeId() != QMetaType::Double) throw std::invalid_argument("A number property takes a number.");
      return;
    case BoundValueType::GridLength:
      if (!value.canConvert<GridLength>() || value.metaType() != QMetaType::fromType<GridLength>())
        throw std::invalid_argument("A grid-length property takes a grid length.");
      return;
    case BoundValueType::Any:
      return;
  }
}

// A descriptor over a data member: texts as QString, flags, numbers and grid lengths as themselves.
template <class Item, class Value>
PropertyDescriptor<Item> Member(std::string name, BoundValueType type, Value Item::*member, bool writable = true) {
  PropertyDescriptor<Item> d{std::move(name), type, nullptr, nullptr};
  d.Get = [member](const Item& item) -> QVariant {
    const Value& value = item.*member;
    if constexpr (std::is_same_v<Value, std::string>) {
      return QString::fromStdString(value);
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      return value ? QVariant(QString::fromStdString(*value)) : QVariant();
    } else {
      return QVariant::fromValue(value);
    }
  };
  if (writable) {
    d.Set = [member, type](Item& item, const QVariant& value) {
      RequireType(value, type);
      Value& slot = item.*member;
      if constexpr (std::is_same_v<Value, std::string>) {
        slot = value.toString().toStdString();
      } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
        slot = value.isValid() ? std::optional<std::string>(value.toString().toStdString()) : std::nullopt;
      } else {
        slot = value.template value<Value>();
      }
    };
  }
  return d;
}

}  // namespace binding

template <class Item>
class BoundItemModel : public QAbstractTableModel {
 public:
  struct Column {
    const PropertyDescriptor<Item>* Text;
    const PropertyDescriptor<Item>* ToolTip;  // may be null
    std::string HeaderKey;                     // a "UIText" key
  };

  explicit BoundItemModel(std::vector<Column> columns, QObject* parent = nullptr)
      : QAbstractTableModel(parent),
        columns_(std::move(columns)),
        language_([this] { Q_EMIT headerDataChanged(Qt::Horizontal, 0, columnCount() - 1); }) {
    language_.Subscribe();
  }

  // Replaces every row.
  void SetItems(std::vector<Item> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
  }
  const std::vector<Item>& Items() const { return items_; }
  const Item& At(int row) const { return items_.at(static_cast<std::size_t>(row)); }
  // Applies a change to a row's item, then re-reads the row's cells that show the property.
  void Change(int row, std::string_view propertyName, const std::function<void(Item&)>& change) {
    change(items_.at(static_cast<std::size_t>(row)));
    for (int column = 0; column < columnCount(); ++column) {
      const Column& c = columns_[static_cast<std::size_t>(column)];
      if ((c.Text && c.Text->Name == propertyName) || (c.ToolTip && c.ToolTip->Name == propertyName))
        Q_EMIT dataChanged(index(row, column), index(row, column));
    }
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const Column& column = columns_[static_cast<std::size_t>(index.column())];
    const Item& item = items_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole && column.Text) return column.Text->Get(item);
    if (role == Qt::ToolTipRole && column.ToolTip) return column.ToolTip->Get(item);
    return {};
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) return {};
    return QString::fromStdString(UIText::GetByKey(columns_[static_cast<std::size_t>(section)].HeaderKey));
  }

 private:
  std::vector<Column> columns_;
  std::vector<Item> items_;
  LocalizationSubscription language_;
};

}  // namespace tavrin
