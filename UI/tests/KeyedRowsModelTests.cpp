// The keyed rows of the administration lists: an update reaches the model as the removals,
// insertions, moves and changes it needs (never a reset), so a view's selection stays on its row.
#include <QItemSelectionModel>
#include <QSignalSpy>

#include "UI/KeyedRowsModel.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

// Feeds a series of row lists to one model and checks through signal spies which structural
// signals each update emits. The steps build on one another: each starts from the rows the
// previous one left, so their order matters. A selection made partway through has to stay on its
// key until that row is removed, and duplicate keys at the end force the single reset.
struct KeyedRow {
  std::string Name;
  std::string Value;
  const std::string& Key() const { return Name; }
  QVariant Data(int column, int role) const {
    if (role != Qt::DisplayRole) return {};
    return QString::fromStdString(column == 0 ? Name : Value);
  }
  // Compares both fields, so "0" with the new value "x" is unequal to the old row although its key
  // still matches; that step expects one dataChanged.
  bool operator==(const KeyedRow&) const = default;
};

std::vector<KeyedRow> KeyedRows(std::initializer_list<const char*> names, const char* value = "") {
  std::vector<KeyedRow> rows;
  for (const char* name : names) rows.push_back({name, value});
  return rows;
}

std::vector<std::string> Names(const KeyedRowsModel<KeyedRow>& model) {
  std::vector<std::string> names;
  for (const KeyedRow& row : model.Rows()) names.push_back(row.Name);
  return names;
}

TEST(KeyedRowsModelTest, AnUpdateArrivesAsRowChangesAndTheSelectionFollowsItsKey) {
  KeyedRowsModel<KeyedRow> model({"Administration_Header_Repository", "Administration_Header_Access"});
  QItemSelectionModel selection(&model);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  // The numbers count signals, not rows. Four new rows give 4 insertions, one signal each, while
  // removing the adjacent "a" and "b" gives one signal and "d" another, hence 2.
  struct Step {
    const char* what;
    std::vector<KeyedRow> rows;
    int inserts, removes, moves, changes;
  };
  const Step steps[] = {
      {"first rows", KeyedRows({"a", "b", "c", "d"}), 4, 0, 0, 0},
      {"the same rows", KeyedRows({"a", "b", "c", "d"}), 0, 0, 0, 0},
      {"one above the selection, one at the end", KeyedRows({"0", "a", "b", "c", "d", "e"}), 2, 0, 0, 0},
      {"a run of two and one alone go", KeyedRows({"0", "c", "e"}), 0, 2, 0, 0},
      {"the last becomes first", KeyedRows({"e", "0", "c"}), 0, 0, 1, 0},
      {"a value changes", std::vector<KeyedRow>{{"e", ""}, {"0", "x"}, {"c", ""}}, 0, 0, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Clearing makes the counts those of one step; the reset spy is left out so that it covers the
    // whole test.
    inserted.clear();
    removed.clear();
    moved.clear();
    changed.clear();
    // Selects before the update, while the rows are still a, b, c, d and index 2 is "c". The text
    // must match the table entry, or nothing gets selected.
    if (step.what == std::string("one above the selection, one at the end"))
      selection.setCurrentIndex(model.index(2, 0),
                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);  // "c"
    model.Update(step.rows);
    std::vector<std::string> expected;
    for (const KeyedRow& row : step.rows) expected.push_back(row.Name);
    EXPECT_EQ(Names(model), expected);
    EXPECT_EQ(inserted.count(), step.inserts);
    EXPECT_EQ(removed.count(), step.removes);
    EXPECT_EQ(moved.count(), step.moves);
    EXPECT_EQ(changed.count(), step.changes);
  }
  EXPECT_EQ(resets.count(), 0);
  // "c" stayed selected through every step, wherever it went.
  ASSERT_EQ(selection.selectedRows().size(), 1);
  EXPECT_EQ(selection.selectedRows().front().data().toString(), "c");
  EXPECT_EQ(model.index(1, 1).data().toString(), "x");
  EXPECT_EQ(model.Find("c"), 2);
  EXPECT_EQ(model.Find("b"), -1);
  // The rows are now e, 0, c, so 3 is one past the end.
  EXPECT_EQ(model.RowAt(3), nullptr);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Access");

  // Its row gone, the selection is empty.
  model.Update(KeyedRows({"e", "0"}));
  EXPECT_TRUE(selection.selectedRows().isEmpty());

  // Rows that cannot be told apart are shown afresh.
  model.Update(KeyedRows({"e", "e"}));
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(model.rowCount(), 2);
}

}  // namespace
}  // namespace tavrin::uitest
