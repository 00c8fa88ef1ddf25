#include "Common/text/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "Common/base/ThreadSafety.h"
#include "Common/text/Culture.h"
#include "Common/text/TextCatalog.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

namespace catalog {

const TextEntry* FindEntry(const TextSet& set, std::string_view key) noexcept {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), key,
                             [](const TextEntry& entry, std::string_view k) { return entry.key < k; });
  return it != set.entries.end() && it->key == key ? &*it : nullptr;
}

}  // namespace catalog

namespace {

constexpr std::string_view kUserChannel = "user";
constexpr std::string_view kDiagChannel = "diag";

// Keys can come from a peer (a result's message key), so the sets of reported keys are bounded:
// at most kMaxReportedKeys each, a long key stored as its first kMaxStoredKeyBytes and a hash of
// the rest. Once a set is full, new keys are no longer reported; one warning says so.
constexpr size_t kMaxReportedKeys = 1024;
constexpr size_t kMaxStoredKeyBytes = 256;

struct ReportedKeys {
  std::unordered_set<std::string> keys;  // case-folded warning keys
  bool fullReported = false;
};

struct TextState {
  Mutex mutex;  // the override and the two warning sets
  std::optional<std::string> cultureOverride TAVRIN_GUARDED_BY(mutex);
  ReportedKeys missingReported TAVRIN_GUARDED_BY(mutex);
  ReportedKeys formatReported TAVRIN_GUARDED_BY(mutex);

  Mutex sinkMutex;
  Text::TraceSink sink TAVRIN_GUARDED_BY(sinkMutex);
};

// Lives for the whole process, so that texts can be looked up during shutdown.
TextState& State() {
  static TextState* state = new TextState();
  return *state;
}

// Case folding of a warning key, so that keys differing only in letter case are one key.
std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    uint8_t buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), n);
  }
  return out;
}

void Trace(std::string_view message) {
  TextState& state = State();
  Text::TraceSink sink;
  {
    MutexLock lock(state.sinkMutex);
    sink = state.sink;
  }
  if (sink) {
    sink(message);
    return;
  }
  std::string line(Text::kTraceWarningPrefix);
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The first bytes of a text, cut at a character boundary.
std::string_view Head(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A key as a warning shows it: a long key is cut short.
std::string ShownKey(std::string_view key) {
  std::string shown(Head(key, kMaxStoredKeyBytes));
  if (shown.size() < key.size()) shown += "...";
  return shown;
}

enum class Report { First, Repeated, SetFull };

// Adds the warning key to its set: First when it was not there yet; SetFull (once) when the set
// has no room left for it, Repeated otherwise.
Report FirstReport(ReportedKeys TextState::*set, std::string_view channel, std::string_view culture,
                   std::string_view key) {
  std::string warningKey(channel);
  warningKey += '|';
  warningKey += culture;
  warningKey += '|';
  warningKey += key;
  warningKey = FoldCase(warningKey);
  if (warningKey.size() > kMaxStoredKeyBytes) {
    const size_t hash = std::hash<std::string_view>()(warningKey);
    warningKey.resize(Head(warningKey, kMaxStoredKeyBytes).size());
    warningKey += '#';
    warningKey += std::to_string(hash);
  }
  TextState& state = State();
  MutexLock lock(state.mutex);
  ReportedKeys& reported = state.*set;
  if (reported.keys.size() >= kMaxReportedKeys) {
    if (reported.keys.contains(warningKey) || reported.fullReported) return Report::Repeated;
    reported.fullReported = true;
    return Report::SetFull;
  }
  return reported.keys.insert(std::move(warningKey)).second ? Report::First : Report::Repeated;
}

void ReportMissing(std::string_view channel, std::string_view culture, std::string_view key) {
  switch (FirstReport(&TextState::missingReported, channel, culture, key)) {
    case Report::First:
      Trace("Missing localized text for key '" + ShownKey(key) + "' in channel '" + std::string(channel) +
            "' (culture '" + std::string(culture) + "').");
      break;
    case Report::SetFull:
      Trace("Missing localized texts are no longer reported: " + std::to_string(kMaxReportedKeys) +
            " distinct keys were reported already.");
      break;
    case Report::Repeated:
      break;
  }
}

void ReportFormatError(std::string_view channel, std::string_view culture, std::string_view key,
                       std::string_view detail) {
  switch (FirstReport(&TextState::formatReported, channel, culture, key)) {
    case Report::First:
      Trace("Failed to format localized text for key '" + ShownKey(key) + "' in channel '" + std::string(channel) +
            "' (culture '" + std::string(culture) + "'). Detail: " + std::string(detail));
      break;
    case Report::SetFull:
      Trace("Localized texts that fail to format are no longer reported: " + std::to_string(kMaxReportedKeys) +
            " distinct keys were reported already.");
      break;
    case Report::Repeated:
      break;
  }
}

// The template of a key in a culture, with resource fallback: the culture's own set, then its parent
// cultures', then the neutral set. Null when no set on that path has the key.
const std::string_view* Lookup(std::span<const catalog::TextSet> sets, std::string_view culture, std::string_view key) {
  for (std::string_view name = culture; !name.empty(); name = ParentCultureName(name)) {
    for (const auto& set : sets) {
      if (!set.culture.empty() && SameCultureName(set.culture, name)) {
        if (const auto* entry = catalog::FindEntry(set, key)) return &entry->text;
      }
    }
  }
  for (const auto& set : sets) {
    if (set.culture.empty()) {
      if (const auto* entry = catalog::FindEntry(set, key)) return &entry->text;
    }
  }
  return nullptr;
}

// The text of a key, or nothing when it is absent, empty or only white space.
std::optional<std::string_view> Find(std::span<const catalog::TextSet> sets, std::string_view culture,
                                     std::string_view key) {
  const std::string_view* text = Lookup(sets, culture, key);
  if (text == nullptr || IsBlank(*text)) return std::nullopt;
  return *text;
}

std::string FormatText(std::string_view channel, std::string_view key, std::string_view cultureName,
                       std::string_view textTemplate, std::string_view formatCulture, FormatArgs args) {
  if (args.empty()) return std::string(textTemplate);
  std::string out;
  std::string error;
  if (TryFormatComposite(textTemplate, args, formatCulture, out, error)) return out;
  ReportFormatError(channel, cultureName, key, error);
  return std::string(textTemplate);
}

std::string ResolveUserCulture(std::string_view given) {
  TextState& state = State();
  {
    MutexLock lock(state.mutex);
    if (state.cultureOverride) return *state.cultureOverride;
  }
  given = TrimBlank(given);
  if (!given.empty()) {
    auto normalized = TryNormalizeCultureName(given);
    return normalized ? std::move(*normalized) : std::string(given);
  }
  std::string current = CurrentUICulture();
  return current.empty() ? std::string(kEnglishCultureName) : current;
}

// The member name of an identifier, or its decimal digits when it names no member.
template <typename Id>
std::string IdKey(Id id) {
  const std::string_view name = EnumName(id);
  return name.empty() ? std::to_string(static_cast<int32_t>(id)) : std::string(name);
}

}  // namespace

std::string Text::Get(UserTextId id, FormatArgs args) {
  if (id == UserTextId::None) return {};
  return GetByKey(IdKey(id), CurrentUICulture(), args);
}

std::string Text::GetByKey(std::string_view key, std::string_view culture, FormatArgs args) {
  return GetByKeyFrom(catalog::UserTextSets(), kUserChannel, key, culture, args);
}

std::string Text::GetByKeyFrom(std::span<const catalog::TextSet> sets, std::string_view channel, std::string_view key,
                               std::string_view culture, FormatArgs args) {
  if (IsBlank(key)) return {};
  const std::string resolved = ResolveUserCulture(culture);
  std::optional<std::string_view> text = Find(sets, resolved, key);
  if (!text) text = Find(sets, kEnglishCultureName, key);
  if (!text) {
    ReportMissing(channel, resolved, key);
    text = key;
  }
  return FormatText(channel, key, resolved, *text, resolved, args);
}

std::string Text::Diag(DiagTextId id, FormatArgs args) {
  if (id == DiagTextId::None) return {};
  return DiagByKey(IdKey(id), args);
}

std::string Text::DiagByKey(std::string_view key, FormatArgs args) {
  if (IsBlank(key)) return {};
  const auto sets = catalog::DiagTextSets();
  std::optional<std::string_view> text = Find(sets, kEnglishCultureName, key);
  if (!text) text = Find(sets, {}, key);
  if (!text) {
    ReportMissing(kDiagChannel, kEnglishCultureName, key);
    text = key;
  }
  return FormatText(kDiagChannel, key, kEnglishCultureName, *text, {}, args);
}

void Text::SetUserCultureOverride(std::string_view cultureName) {
  std::optional<std::string> culture;
  if (!IsBlank(cultureName)) culture = NormalizeCultureName(TrimBlank(cultureName));
  TextState& state = State();
  MutexLock lock(state.mutex);
  state.cultureOverride = std::move(culture);
}

std::optional<std::string> Text::UserCultureOverride() {
  TextState& state = State();
  MutexLock lock(state.mutex);
  return state.cultureOverride;
}

Text::TraceSink Text::SetTraceSink(TraceSink sink) {
  TextState& state = State();
  MutexLock lock(state.sinkMutex);
  std::swap(state.sink, sink);
  return sink;
}

void DiagLogExtensions::Write(const LogManager::AotLog* log, std::string_view level, DiagTextId id, FormatArgs args) {
  if (log == nullptr) return;
  LogManager::Write(log->Name(), level, Text::Diag(id, args));
}

}  // namespace tavrin
