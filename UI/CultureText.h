#pragma once
// CultureText: how the windows sort and write texts in the language in force (the culture that
// LocalizationRuntime applied): names in that culture's order, letter case counting, and server
// time stamps (UTC ticks) as local time in that culture's general form, a short date and then a
// long time.
//
// Thread contract: user-interface thread (the culture is read when called).
#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tavrin {

class CultureText {
 public:
  // The locale of the culture in force.
  static QLocale CurrentLocale();
  // Negative, zero or positive: the culture's order, case-sensitive.
  static int Compare(const QString& a, const QString& b);
  // Sorts in place in the culture's order (equal texts keep their order).
  static void Sort(QStringList& texts);
  // UTC ticks (100-nanosecond units since 0001-01-01) as local time, "short date long time" with
  // no time-zone name; the empty text for ticks outside 0001-01-01 to 9999-12-31.
  static QString FormatUtcTicks(std::int64_t ticks);
  // Ticks that already hold the local wall-clock time (as stash time stamps do), written the same
  // way without a conversion; the empty text outside that range.
  static QString FormatLocalTicks(std::int64_t ticks);
};

}  // namespace tavrin
