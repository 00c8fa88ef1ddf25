#pragma once
// Localized texts. Two catalogues are compiled into every program: "UserText" (texts shown to people, in
// English, es-ES, fr-FR and ja-JP) and "DiagText" (log texts, English, formatted with the invariant culture).
// Lookups never fail: a missing text falls back to English and then to its key, and a template that cannot
// be formatted is returned unformatted; each such case is reported once per process as a warning to the
// diagnostic trace output.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Common/Localization/DiagTextId.h"
#include "Common/Localization/UserTextId.h"
#include "Common/base/LogManager.h"
#include "Common/text/CompositeFormat.h"
#include "Common/text/TextCatalog.h"

namespace tavrin {

class Text {
 public:
  // The user text in the user's culture (the override, else the thread's user-interface culture), formatted
  // with the arguments; "" for None. With no arguments the template is returned as it stands.
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static std::string Get(UserTextId id, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    return Get(id, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
  static std::string Get(UserTextId id, FormatArgs args);

  // The user text of a key; culture is the given culture (empty when none is given). "" for a blank key.
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static std::string GetByKey(std::string_view key, std::string_view culture, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    return GetByKey(key, culture, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
  static std::string GetByKey(std::string_view key, std::string_view culture, FormatArgs args);

  // The same lookup in another catalogue of user texts (the windows' "UIText"): the same culture, fallback
  // and formatting rules; channel names the catalogue in the one-time warnings.
  static std::string GetByKeyFrom(std::span<const catalog::TextSet> sets, std::string_view channel,
                                  std::string_view key, std::string_view culture, FormatArgs args);

  // The English log text, formatted with the invariant culture; "" for None.
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static std::string Diag(DiagTextId id, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    return Diag(id, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
  static std::string Diag(DiagTextId id, FormatArgs args);

  // The English log text of a key; "" for a blank key.
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static std::string DiagByKey(std::string_view key, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    return DiagByKey(key, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
  static std::string DiagByKey(std::string_view key, FormatArgs args);

  // Sets the user-culture override (the name trimmed), or clears it for a blank name. Throws
  // std::invalid_argument for a name that is not a culture; the override is then unchanged.
  static void SetUserCultureOverride(std::string_view cultureName);
  static std::optional<std::string> UserCultureOverride();

  // The diagnostic trace output receives the warnings. By default they go to standard error, each on one
  // line after kTraceWarningPrefix. A sink replaces that (an empty sink restores it); returns the previous sink.
  using TraceSink = std::function<void(std::string_view message)>;
  static constexpr std::string_view kTraceWarningPrefix = "[trace] Warning: ";
  static TraceSink SetTraceSink(TraceSink sink);
};

// Writes log texts to a logger in one call: the text of Text::Diag at the level of the operation. An absent
// logger (null) writes nothing.
class DiagLogExtensions {
 public:
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static void DiagInfo(const LogManager::AotLog* log, DiagTextId id, const Args&... args) {
    Write(log, LogManager::kInfo, id, args...);
  }
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static void DiagWarn(const LogManager::AotLog* log, DiagTextId id, const Args&... args) {
    Write(log, LogManager::kWarn, id, args...);
  }
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static void DiagError(const LogManager::AotLog* log, DiagTextId id, const Args&... args) {
    Write(log, LogManager::kError, id, args...);
  }
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static void DiagInfo(const LogManager::AotLog& log, DiagTextId id, const Args&... args) {
    Write(&log, LogManager::kInfo, id, args...);
  }
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static void DiagWarn(const LogManager::AotLog& log, DiagTextId id, const Args&... args) {
    Write(&log, LogManager::kWarn, id, args...);
  }
  template <typename... Args>
  requires FormatArgTypes<Args...>
  static void DiagError(const LogManager::AotLog& log, DiagTextId id, const Args&... args) {
    Write(&log, LogManager::kError, id, args...);
  }
  static void DiagInfo(const LogManager::AotLog* log, DiagTextId id, FormatArgs args) {
    Write(log, LogManager::kInfo, id, args);
  }
  static void DiagWarn(const LogManager::AotLog* log, DiagTextId id, FormatArgs args) {
    Write(log, LogManager::kWarn, id, args);
  }
  static void DiagError(const LogManager::AotLog* log, DiagTextId id, FormatArgs args) {
    Write(log, LogManager::kError, id, args);
  }

  // Writes the log text at any level.
  static void Write(const LogManager::AotLog* log, std::string_view level, DiagTextId id, FormatArgs args);

 private:
  template <typename... Args>
  static void Write(const LogManager::AotLog* log, std::string_view level, DiagTextId id, const Args&... args) {
    if (log == nullptr) return;
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
    Write(log, level, id, FormatArgs(std::span<const FormatArg>(list, sizeof...(Args))));
  }
};

}  // namespace tavrin
