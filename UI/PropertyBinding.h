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
#include <QSize>
#include <QVariant>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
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
    std::string HeaderKey;                    // a "UIText" key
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
  // Replaces the rows by `items`, row by row where a row's key stays: rows whose key went are
  // removed, rows of new keys are inserted where they stand in `items`, and a kept row whose shown
  // texts changed is re-read (dataChanged), so that views keep their selection and scroll
  // position. When the kept rows stand in another order in `items`, or a key is not unique, every
  // row is replaced at once (a reset).
  void Update(std::vector<Item> items, const std::function<std::string(const Item&)>& keyOf) {
    std::map<std::string, std::size_t> newIndex;
    for (std::size_t i = 0; i < items.size(); ++i) newIndex.emplace(keyOf(items[i]), i);
    std::set<std::string> oldKeys;
    for (const Item& item : items_) oldKeys.insert(keyOf(item));
    if (newIndex.size() != items.size() || oldKeys.size() != items_.size()) {
      SetItems(std::move(items));
      return;
    }
    // The kept rows must keep their order.
    std::size_t last = 0;
    bool first = true;
    for (const Item& item : items_) {
      const auto found = newIndex.find(keyOf(item));
      if (found == newIndex.end()) continue;
      if (!first && found->second <= last) {
        SetItems(std::move(items));
        return;
      }
      last = found->second;
      first = false;
    }
    // Rows that went, in runs from the end.
    for (int row = rowCount() - 1; row >= 0;) {
      if (newIndex.count(keyOf(items_[static_cast<std::size_t>(row)]))) {
        --row;
        continue;
      }
      int start = row;
      while (start > 0 && !newIndex.count(keyOf(items_[static_cast<std::size_t>(start - 1)]))) --start;
      beginRemoveRows({}, start, row);
      items_.erase(items_.begin() + start, items_.begin() + row + 1);
      endRemoveRows();
      row = start - 1;
    }
    // New rows where they stand, kept rows refreshed.
    for (std::size_t i = 0; i < items.size();) {
      const std::string key = keyOf(items[i]);
      if (oldKeys.count(key)) {
        const int row = static_cast<int>(i);
        const bool changed = !SameShownTexts(items_[i], items[i]);
        items_[i] = std::move(items[i]);
        if (changed) Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < items.size() && !oldKeys.count(keyOf(items[end]))) ++end;
      beginInsertRows({}, static_cast<int>(i), static_cast<int>(end - 1));
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(items.begin() + i),
                    std::make_move_iterator(items.begin() + end));
      endInsertRows();
      i = end;
    }
  }
  // Rows at least this high (0: the style's height).
  void SetMinimumRowHeight(int height) { minimumRowHeight_ = height; }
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
    if (role == Qt::SizeHintRole && minimumRowHeight_ > 0 && index.column() == 0) return QSize(0, minimumRowHeight_);
    return {};
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) return {};
    return QString::fromStdString(UIText::GetByKey(columns_[static_cast<std::size_t>(section)].HeaderKey));
  }

 private:
  bool SameShownTexts(const Item& a, const Item& b) const {
    for (const Column& c : columns_) {
      if (c.Text && c.Text->Get(a) != c.Text->Get(b)) return false;
      if (c.ToolTip && c.ToolTip->Get(a) != c.ToolTip->Get(b)) return false;
    }
    return true;
  }

  std::vector<Column> columns_;
  std::vector<Item> items_;
  int minimumRowHeight_ = 0;
  LocalizationSubscription language_;
};

}  // namespace tavrin
