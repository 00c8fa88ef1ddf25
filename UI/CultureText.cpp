#include "UI/CultureText.h"

#include <QCollator>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>

#include "UI/Localization/LocalizationRuntime.h"

namespace tavrin {

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10000;
constexpr std::int64_t kUnixEpochTicks = 621355968000000000;
constexpr std::int64_t kMaxTicks = 3155378975999999999;  // 9999-12-31 23:59:59.9999999

// A time format without its time-zone field ("t" outside quotes), the brackets that held it and
// the blanks before it.
QString WithoutTimeZone(const QString& format) {
  QString kept;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') {
      const bool bracketed = !kept.isEmpty() && kept.back() == u'(' && i + 1 < format.size() && format[i + 1] == u')';
      if (bracketed) {
        kept.chop(1);
        ++i;
      }
      while (!kept.isEmpty() && kept.back().isSpace()) kept.chop(1);
      continue;
    }
    kept += c;
  }
  return kept.trimmed();
}

}  // namespace

QLocale CultureText::CurrentLocale() {
  return QLocale(QString::fromStdString(LocalizationRuntime::CurrentCulture()).replace(u'-', u'_'));
}

int CultureText::Compare(const QString& a, const QString& b) {
  QCollator collator(CurrentLocale());
  collator.setCaseSensitivity(Qt::CaseSensitive);
  return collator.compare(a, b);
}

void CultureText::Sort(QStringList& texts) {
  QCollator collator(CurrentLocale());
  collator.setCaseSensitivity(Qt::CaseSensitive);
  std::stable_sort(texts.begin(), texts.end(),
                   [&collator](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
}

namespace {

// The ticks as a time of the zone (UTC, or the wall clock of a local time); invalid outside the range.
QDateTime FromTicks(std::int64_t ticks, const QTimeZone& zone) {
  if (ticks < 0 || ticks > kMaxTicks) return {};
  // Floor division, so that times before 1970 keep their millisecond.
  const std::int64_t sinceEpoch = ticks - kUnixEpochTicks;
  std::int64_t milliseconds = sinceEpoch / kTicksPerMillisecond;
  if (sinceEpoch % kTicksPerMillisecond < 0) --milliseconds;
  return QDateTime::fromMSecsSinceEpoch(milliseconds, zone);
}

QString Written(const QDateTime& local) {
  if (!local.isValid()) return {};
  const QLocale locale = CultureText::CurrentLocale();
  return locale.toString(local.date(), QLocale::ShortFormat) + u' ' +
         locale.toString(local.time(), WithoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
}

}  // namespace

QString CultureText::FormatLocalTicks(std::int64_t ticks) {
  // Read as UTC and never converted: the wall-clock fields stay as stored.
  return Written(FromTicks(ticks, QTimeZone::utc()));
}

QString CultureText::FormatUtcTicks(std::int64_t ticks) {
  const QDateTime utc = FromTicks(ticks, QTimeZone::utc());
  if (!utc.isValid()) return {};
  return Written(utc.toLocalTime());
}

}  // namespace tavrin
