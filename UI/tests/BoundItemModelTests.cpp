// The row-by-row update of a bound item model: which rows are removed, inserted and re-read, and
// when it falls back to replacing every row; a view's selection riding along.
#include <QSignalSpy>
#include <QTreeView>

#include <sstream>

#include "UI/PropertyBinding.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

struct BoundRow {
  std::string Name;
  std::string Value;
  std::string Hidden;  // not shown: a change re-reads nothing
};

const PropertyDescriptor<BoundRow>& NameProperty() {
  static const auto d = binding::Member<BoundRow>("Name", BoundValueType::Text, &BoundRow::Name, false);
  return d;
}
const PropertyDescriptor<BoundRow>& ValueProperty() {
  static const auto d = binding::Member<BoundRow>("Value", BoundValueType::Text, &BoundRow::Value, false);
  return d;
}

std::vector<BoundRow> BoundRows(const std::string& spec) {
  // "a=1 b=2": one row per word.
  std::vector<BoundRow> rows;
  std::istringstream words(spec);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    rows.push_back({word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1), ""});
  }
  return rows;
}

std::string Names(const std::vector<BoundRow>& rows) {
  std::string names;
  for (const BoundRow& row : rows) names += (names.empty() ? "" : " ") + row.Name + "=" + row.Value;
  return names;
}

TEST_F(UITest, BoundItemModelUpdatesRowByRowWhileTheOrderHolds) {
  struct Case {
    const char* before;
    const char* after;
    const char* expectedSignals;  // r: removed run, i: inserted run, c: changed row, R: reset
  };
  const Case cases[] = {
      {"a=1 b=1 c=1", "a=1 b=1 c=1", ""},
      {"a=1 b=1 c=1", "a=1 b=2 c=1", "c1"},
      {"a=1 b=1 c=1 d=1", "a=1 d=1", "r1-2"},
      {"a=1 b=1 c=1 d=1", "b=1 c=1", "r3-3r0-0"},
      {"b=1 d=1", "a=1 b=1 c=1 d=1 e=1", "i0-0i2-2i4-4"},
      {"a=1 b=1 c=1", "x=1 a=2 c=1 y=1 z=1", "r1-1i0-0c1i3-4"},
      {"a=1 b=1", "", "r0-1"},
      {"", "a=1 b=1", "i0-1"},
      {"a=1 b=1 c=1", "c=1 a=1 b=1", "R"},  // kept rows in another order
      {"a=1 b=1", "a=1 a=2", "R"},          // a key twice
  };
  const auto key = [](const BoundRow& row) { return row.Name; };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    BoundItemModel<BoundRow> model(
        {{&NameProperty(), nullptr, "Common_ItemCount_Zero"}, {&ValueProperty(), nullptr, "Common_ItemCount_Zero"}});
    model.SetItems(BoundRows(c.before));
    std::string signals;
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
      signals += "r" + std::to_string(first) + "-" + std::to_string(last);
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
      signals += "i" + std::to_string(first) + "-" + std::to_string(last);
    });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
      EXPECT_EQ(from.column(), 0);
      EXPECT_EQ(to.column(), 1);
      EXPECT_EQ(from.row(), to.row());
      signals += "c" + std::to_string(from.row());
    });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { signals += "R"; });
    model.Update(BoundRows(c.after), key);
    EXPECT_EQ(signals, c.expectedSignals);
    EXPECT_EQ(Names(model.Items()), Names(BoundRows(c.after)));
  }
}

TEST_F(UITest, BoundItemModelUpdateKeepsTheSelectedRowAndTakesUnshownFields) {
  BoundItemModel<BoundRow> model({{&NameProperty(), nullptr, "Common_ItemCount_Zero"}});
  model.SetMinimumRowHeight(28);
  model.SetItems(BoundRows("a b c"));
  QTreeView view;
  view.setModel(&model);
  view.setCurrentIndex(model.index(2, 0));
  std::vector<BoundRow> next = BoundRows("0 a c d");
  next[2].Hidden = "new";
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  model.Update(next, [](const BoundRow& row) { return row.Name; });
  // "b" went before "c" and "0" came before it: "c" is still the current row, at row 2 again.
  EXPECT_EQ(view.currentIndex().row(), 2);
  EXPECT_EQ(view.currentIndex().data().toString(), "c");
  EXPECT_EQ(model.At(2).Hidden, "new");
  EXPECT_EQ(changed.count(), 0);  // no shown text changed
  EXPECT_EQ(model.index(0, 0).data(Qt::SizeHintRole).toSize().height(), 28);
}

}  // namespace
}  // namespace tavrin::uitest
