// The change-list description editor: the tags the text carries, in their order (valued tags
// first, a name's first occurrence winning), with the count beside them; the list follows text
// set by the embedder and by typing, starts collapsed and unevaluated, and its count follows the
// language.
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QToolButton>

#include "UI/Controls/ChangeListDescription.h"
#include "UI/Controls/DescriptionTagsModel.h"
#include "UI/Localization/UIText.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

using Tags = std::vector<DescriptionTagsModel::Tag>;

TEST(DescriptionTags, WhatTheTextCarries) {
  const std::string longValue(65, 'v');
  const std::vector<std::pair<std::string, Tags>> cases{
      {"Fix crash #issue 1234 #urgent", {{"issue", "1234"}, {"urgent", ""}}},
      {"#Issue 12 and later #issue 13", {{"issue", "12"}}},
      {"#wip\nRefactor", {{"wip", "Refactor"}}},
      {"#123 abc", {{"123", "abc"}}},
      {"#123", {}},
      {"#hot-fix 12", {}},
      {"#a #b", {{"a", ""}, {"b", ""}}},
      {"#note " + longValue, {{"note", ""}}},
      {"#note " + std::string(64, 'v'), {{"note", std::string(64, 'v')}}},
      {"Reviewed #by jane.doe-smith@example.com", {{"by", "jane.doe-smith@example.com"}}},
      // A bare tag before a valued one of the same name: the value wins wherever it stands.
      {"#wip (draft) then #wip done", {{"wip", "done"}}},
      {"#Émile Zola #日本 語", {{"émile", "Zola"}, {"日本", "語"}}},
      {"no tags here", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(DescriptionTagsModel::EvaluateTags(text), expected) << text;
}

class DescriptionEditorTest : public UITest {
 protected:
  QLabel* Count() const { return editor_.findChild<QLabel*>("tbTagCount"); }
  const Tags& Shown() const { return editor_.Tags().Tags(); }
  ChangeListDescription editor_;
};

TEST_F(DescriptionEditorTest, TheListFollowsTheTextAndTheLanguage) {
  editor_.show();
  // Not evaluated until the text changes; collapsed.
  EXPECT_EQ(Count()->text(), "0 item(s)");
  EXPECT_FALSE(editor_.TagsExpanded());
  EXPECT_EQ(editor_.findChild<QPlainTextEdit*>("tbDescription"), editor_.DescriptionBox());
  EXPECT_FALSE(editor_.DescriptionBox()->tabChangesFocus());

  // Text set by the embedder (an existing change list) fills the list at once.
  editor_.SetText("Fix crash #issue 1234 #urgent");
  EXPECT_EQ(Shown(), (Tags{{"issue", "1234"}, {"urgent", ""}}));
  EXPECT_EQ(Count()->text(), "2 item(s)");
  EXPECT_EQ(editor_.Tags().rowCount(), 2);
  EXPECT_EQ(editor_.Tags().data(editor_.Tags().index(0, 1)).toString(), "1234");

  // Typing changes it as the text changes: a new value replaces the row in place.
  QSignalSpy changed(&editor_.Tags(), &QAbstractItemModel::dataChanged);
  QSignalSpy removed(&editor_.Tags(), &QAbstractItemModel::rowsRemoved);
  editor_.DescriptionBox()->setFocus();
  QTextCursor cursor = editor_.DescriptionBox()->textCursor();
  cursor.setPosition(static_cast<int>(std::string("Fix crash #issue 123").size()));
  editor_.DescriptionBox()->setTextCursor(cursor);
  QTest::keyClicks(editor_.DescriptionBox(), "9");
  EXPECT_EQ(editor_.Text(), "Fix crash #issue 12394 #urgent");
  EXPECT_EQ(Shown(), (Tags{{"issue", "12394"}, {"urgent", ""}}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(removed.count(), 0);

  // The tag list opens and closes from its header.
  editor_.findChild<QToolButton*>("btnTagsExpander")->click();
  EXPECT_TRUE(editor_.TagsExpanded());
  editor_.findChild<QToolButton*>("btnTagsExpander")->click();
  EXPECT_FALSE(editor_.TagsExpanded());

  ApplyCulture("fr-FR");
  EXPECT_EQ(Count()->text(), "2 élément(s)");
  EXPECT_EQ(editor_.findChild<QLabel*>("lblTags")->text().toStdString(),
            UIText::GetByKey("ChangeListDescription_Text_Tags"));
  // Cleared, the list is empty and the count says so in the present language.
  editor_.SetText(QString());
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(Count()->text(), "0 élément(s)");
  ApplyCulture("en-US");
  EXPECT_EQ(Count()->text(), "0 item(s)");

  // A change of language while hidden shows when the editor is shown again.
  editor_.SetText("#wip");
  editor_.hide();
  ApplyCulture("ja-JP");
  EXPECT_EQ(Count()->text(), "1 item(s)");
  editor_.show();
  EXPECT_EQ(Count()->text(), "1 件");
}

TEST_F(DescriptionEditorTest, ReadOnlyKeepsTheText) {
  editor_.SetText("#a 1");
  editor_.SetReadOnly(true);
  editor_.show();
  editor_.DescriptionBox()->setFocus();
  QTest::keyClicks(editor_.DescriptionBox(), "changed");
  EXPECT_EQ(editor_.Text(), "#a 1");
  EXPECT_EQ(Shown(), (Tags{{"a", "1"}}));
}

}  // namespace
}  // namespace tavrin::uitest
