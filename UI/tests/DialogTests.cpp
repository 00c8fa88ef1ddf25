// The shared dialogs: confirmation, error, password and item picker, with their answers.
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>

#include "UI/Windows/EnterPassword.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

// Drives the dialogs with key presses, button clicks and close(), reaching their widgets by object
// name, and compares the answers. Dialogs opened with ShowAsync answer through a callback, which
// the tests wait for where an owner is given; those built on the stack are asked directly after
// they closed. The fixture supplies the visible owner window they hang on. TearDown deletes it
// before the base class finishes, and Qt deletes its remaining child dialogs with it.
class DialogTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    owner_ = std::make_unique<QWidget>();
    owner_->resize(800, 600);
    owner_->show();
  }
  void TearDown() override {
    owner_.reset();
    UITest::TearDown();
  }
  std::unique_ptr<QWidget> owner_;
};

TEST_F(DialogTest, ConfirmActionAnswersOneOnlyForItsConfirmButton) {
  struct Case {
    const char* how;
    std::function<void(ConfirmAction&)> act;
    int answer;
  };
  const Case cases[] = {
      {"Enter presses the default confirm button", [](ConfirmAction& d) { QTest::keyClick(&d, Qt::Key_Return); }, 1},
      {"the confirm button", [](ConfirmAction& d) { d.findChild<QPushButton*>("btnConfirm")->click(); }, 1},
      {"Escape", [](ConfirmAction& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 0},
      {"the cancel button", [](ConfirmAction& d) { d.findChild<QPushButton*>("btnCancel")->click(); }, 0},
      {"the window closed", [](ConfirmAction& d) { d.close(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Empty until the callback runs, which keeps "no answer yet" apart from the answer 0. A fresh
    // one per round stops an earlier answer from ending the wait.
    std::optional<int> answer;
    ConfirmAction* dialog = ConfirmAction::ShowAsync(owner_.get(), "Title", "Do it?", {}, {}, true, 330,
                                                     [&](int value) { answer = value; });
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->windowTitle(), "Title");
    EXPECT_EQ(dialog->findChild<QPushButton*>("btnConfirm")->text(), "Confirm");  // empty text: the default
    EXPECT_EQ(dialog->findChild<QPushButton*>("btnCancel")->text(), "Cancel");
    c.act(*dialog);
    ASSERT_TRUE(WaitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.answer);
  }
  // Without an owner nothing is asked and the answer is no.
  std::optional<int> answer;
  // No wait follows, so the callback must have run before ShowAsync returns its null pointer.
  // Without it the optional would stay empty, and empty does not equal 0.
  EXPECT_EQ(ConfirmAction::ShowAsync(nullptr, "T", "M", {}, {}, true, 330, [&](int v) { answer = v; }), nullptr);
  EXPECT_EQ(answer, 0);
}

TEST_F(DialogTest, ConfirmActionWithoutADefaultButtonAndWide) {
  std::optional<int> answer;
  ConfirmAction* dialog =
      ConfirmAction::ShowAsync(owner_.get(), "Trust?", QString("word ").repeated(300), "Trust and save", "Cancel",
                               false, 600, [&](int value) { answer = value; });
  ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
  auto* confirm = dialog->findChild<QPushButton*>("btnConfirm");
  EXPECT_FALSE(confirm->isDefault());
  EXPECT_EQ(confirm->text(), "Trust and save");
  EXPECT_GE(dialog->width(), 600);
  EXPECT_GE(dialog->minimumWidth(), 600);
  // A long message wraps and makes the window taller than its minimum.
  EXPECT_GT(dialog->height(), 185);
  QTest::keyClick(dialog, Qt::Key_Return);
  // Lets posted calls run first; otherwise the next check could pass just because an answer was
  // still on its way.
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_FALSE(answer.has_value());  // Enter confirms nothing without a default button
  dialog->close();
  ASSERT_TRUE(WaitFor([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, 0);
}

TEST_F(DialogTest, ErrorMessageClosesWithItsOneButton) {
  bool closed = false;
  ErrorMessage* dialog = ErrorMessage::ShowAsync(owner_.get(), "Failed", "It failed.", {}, [&] { closed = true; });
  ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
  EXPECT_EQ(dialog->findChild<QPushButton*>("btnOk")->text(), "Ok");
  EXPECT_EQ(dialog->findChild<QLabel*>("tbMessage")->text(), "It failed.");
  EXPECT_FALSE(closed);
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return closed; }));

  // Without an owner: an ordinary window, and done at once.
  closed = false;
  // The callback has run by the time the call returns, although the window is still open.
  ErrorMessage* free = ErrorMessage::ShowAsync(nullptr, "Notice", "Hello", "Fine", [&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(free->isVisible());
  EXPECT_EQ(free->windowModality(), Qt::NonModal);
  EXPECT_EQ(free->findChild<QPushButton*>("btnOk")->text(), "Fine");
  free->close();
}

TEST_F(DialogTest, EnterPasswordGivesTheTextOrNothing) {
  {
    // A stack object with a Qt parent has to die before that parent, or the parent would delete it
    // too. The block ends before TearDown resets the owner.
    EnterPassword dialog(owner_.get());
    dialog.show();
    // The password box has the focus once the window has opened.
    ASSERT_TRUE(WaitFor([&] { return dialog.focusWidget() == dialog.findChild<QLineEdit*>("tbPassword"); }));
    auto* box = dialog.findChild<QLineEdit*>("tbPassword");
    EXPECT_EQ(box->echoMode(), QLineEdit::Password);
    QTest::keyClicks(box, "s3cret");
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.EnteredPassword(), QString("s3cret"));
  }
  {
    EnterPassword dialog(owner_.get());
    dialog.show();
    // click() runs its handlers before it returns, so the result can be read on the next line
    // without waiting.
    dialog.findChild<QPushButton*>("btnOk")->click();
    EXPECT_EQ(dialog.EnteredPassword(), QString(""));  // Ok with an empty box: the empty text
  }
  {
    EnterPassword dialog(owner_.get());
    dialog.show();
    // Text is typed first, so the missing result shows that closing discards it and not that the
    // box was blank.
    QTest::keyClicks(dialog.findChild<QLineEdit*>("tbPassword"), "typed");
    dialog.close();
    EXPECT_EQ(dialog.EnteredPassword(), std::nullopt);
  }
}

QStringList Items(QListView* list) {
  QStringList items;
  for (int i = 0; i < list->model()->rowCount(); ++i) items << list->model()->index(i, 0).data().toString();
  return items;
}

// Select without Clear adds the row to what is highlighted already, so two calls highlight two
// rows. The row number counts in the list as it stands now, and moving names shifts it.
void Highlight(QListView* list, int row) {
  list->selectionModel()->select(list->model()->index(row, 0), QItemSelectionModel::Select);
}

// Names match by exact letter case: the chosen "Writers" leaves the six available names while
// "writers" stays, which gives five on the available side.
TEST_F(DialogTest, MultiItemPickerMovesSortedNamesAndReturnsTheChoiceOnlyOnDone) {
  const QStringList all{"writers", "Admin", "artists", "Writers", "Artists", "Testers"};
  const QStringList chosen{"Writers", "Ghost"};
  MultiItemPicker picker(all, chosen, owner_.get());
  picker.show();
  auto* available = picker.findChild<QListView*>("lbxAvailableChoices");
  auto* selected = picker.findChild<QListView*>("lbxSelection");
  // Sorted in the language's order; a chosen name that is not available stays chosen.
  EXPECT_EQ(Items(available), (QStringList{"Admin", "artists", "Artists", "Testers", "writers"}));
  EXPECT_EQ(Items(selected), (QStringList{"Ghost", "Writers"}));

  picker.findChild<QPushButton*>("btnAdd")->click();  // nothing highlighted: nothing moves
  EXPECT_EQ(available->model()->rowCount(), 5);
  // Rows 0 and 3 of the five are "Admin" and "Testers". They join the other side in sorted
  // position, not at its end.
  Highlight(available, 0);
  Highlight(available, 3);
  picker.findChild<QPushButton*>("btnAdd")->click();
  EXPECT_EQ(Items(available), (QStringList{"artists", "Artists", "writers"}));
  EXPECT_EQ(Items(selected), (QStringList{"Admin", "Ghost", "Testers", "Writers"}));
  // Row 1 is "Ghost". It moves to the available side although the caller's list of available names
  // did not hold it.
  Highlight(selected, 1);
  picker.findChild<QPushButton*>("btnRemove")->click();
  EXPECT_EQ(Items(available), (QStringList{"artists", "Artists", "Ghost", "writers"}));
  picker.findChild<QPushButton*>("btnDone")->click();
  ASSERT_TRUE(picker.ChosenItems());
  EXPECT_EQ(*picker.ChosenItems(), (QStringList{"Admin", "Testers", "Writers"}));

  MultiItemPicker cancelled(all, chosen, owner_.get());
  cancelled.show();
  QTest::keyClick(&cancelled, Qt::Key_Escape);
  EXPECT_EQ(cancelled.ChosenItems(), std::nullopt);

  MultiItemPicker empty(all, {}, owner_.get());
  empty.show();
  empty.findChild<QPushButton*>("btnDone")->click();
  // Done with nothing chosen is still an answer: a present but empty list, unlike the nullopt of
  // Escape.
  ASSERT_TRUE(empty.ChosenItems());
  EXPECT_TRUE(empty.ChosenItems()->isEmpty());
}

// The chosen "Bob" accounts for one of the two available ones, so Bob, Ann, Bob becomes Ann, Bob
// on the available side.
TEST_F(DialogTest, MultiItemPickerShowsATwiceListedNameOnceOnEachSideAndLeavesTheCallersLists) {
  const QStringList all{"Bob", "Ann", "Bob"};
  const QStringList chosen{"Bob"};
  // The outer optional tells whether the callback ran, the inner one whether a list was chosen.
  // After a cancel the outer is set and the inner is empty.
  std::optional<std::optional<QStringList>> answer;
  // This dialog is deleted after it closes; the QPointer turns null then, which the last wait
  // relies on.
  QPointer<MultiItemPicker> picker =
      MultiItemPicker::ShowAsync(owner_.get(), all, chosen, [&](const std::optional<QStringList>& c) { answer = c; });
  ASSERT_TRUE(WaitFor([&] { return picker->isVisible(); }));
  EXPECT_EQ(picker->parentWidget(), owner_.get());
  EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
  auto* available = picker->findChild<QListView*>("lbxAvailableChoices");
  auto* selected = picker->findChild<QListView*>("lbxSelection");
  EXPECT_EQ(Items(available), (QStringList{"Ann", "Bob"}));
  EXPECT_EQ(Items(selected), (QStringList{"Bob"}));
  // Both go to the selected side, where the name now stands twice.
  Highlight(available, 0);
  Highlight(available, 1);
  picker->findChild<QPushButton*>("btnAdd")->click();
  EXPECT_EQ(Items(available), QStringList{});
  EXPECT_EQ(Items(selected), (QStringList{"Ann", "Bob", "Bob"}));
  EXPECT_EQ(all, (QStringList{"Bob", "Ann", "Bob"}));
  EXPECT_EQ(chosen, QStringList{"Bob"});
  // The title-bar button closes like Cancel.
  picker->close();
  ASSERT_TRUE(WaitFor([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return picker.isNull(); }));
}

}  // namespace
}  // namespace tavrin::uitest
