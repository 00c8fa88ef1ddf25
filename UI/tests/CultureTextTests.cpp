// Sorting and time stamps in the language in force.
#include <QDateTime>
#include <QTimeZone>

#include "UI/CultureText.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

// 2024-03-05 14:07:09 UTC in ticks.
constexpr std::int64_t kSample = 638452444290000000;

TEST_F(UITest, TimeStampsAreLocalShortDateAndLongTimeInTheCultureWithoutAZone) {
  // The expected date is read after the change to local time, because the formatter shows local
  // time: in a zone ten hours ahead of UTC, 14:07 on 5 March is already 6 March.
  const QDateTime local = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone::utc()).toLocalTime();
  for (const char* culture : {"en-US", "fr-FR", "ja-JP", "es-ES"}) {
    SCOPED_TRACE(culture);
    ApplyCulture(culture);
    const QLocale locale(QString(culture).replace('-', '_'));
    const QString shown = CultureText::FormatUtcTicks(kSample);
    EXPECT_TRUE(shown.startsWith(locale.toString(local.date(), QLocale::ShortFormat) + ' ')) << shown.toStdString();
    // The seconds are there, the zone's name is not.
    EXPECT_TRUE(shown.contains(QStringLiteral("09"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(local.timeZoneAbbreviation())) << shown.toStdString();
    EXPECT_EQ(shown, shown.trimmed());
  }
  ApplyCulture("en-US");
  // The calendar's ends are shown; beyond them nothing.
  EXPECT_FALSE(CultureText::FormatUtcTicks(0).isEmpty());
  // This value and the one on the next line differ by a single tick, so the upper limit is checked
  // from both sides.
  EXPECT_FALSE(CultureText::FormatUtcTicks(3155378975999999999).isEmpty());
  EXPECT_TRUE(CultureText::FormatUtcTicks(3155378976000000000).isEmpty());
  EXPECT_TRUE(CultureText::FormatUtcTicks(-1).isEmpty());
}

TEST_F(UITest, TextsSortInTheCultureWithLetterCaseCounting) {
  QStringList names{"beta", "Alpha", "alpha", "Beta", "10", "9"};
  CultureText::Sort(names);
  // Letter case only breaks ties, with the small letter first: "Alpha" stays next to "alpha" and
  // ahead of "beta", where a sort by character code would put both capitalised names first. Digits
  // compare as text, so "10" precedes "9".
  EXPECT_EQ(names, (QStringList{"10", "9", "alpha", "Alpha", "beta", "Beta"}));
  EXPECT_LT(CultureText::Compare("alpha", "Alpha"), 0);
  EXPECT_EQ(CultureText::Compare("Alpha", "Alpha"), 0);
}

}  // namespace
}  // namespace tavrin::uitest
