// Entry points of the JSON engine: write any value or record (compact, indented, log form with
// secrets masked) and read it back with the strict reader.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Common/Json/JsonContract.h"

namespace tavrin::json {

enum class Format { Compact, Indented };

struct ReadOptions {
  // Match member names exactly (the settings files of the desktop programs); otherwise names
  // match ignoring ASCII case. A record marked CaseSensitiveNames() read at top level also sets it.
  bool CaseSensitive = false;
  // Bytes of values the read may build (see kDefaultReadMemoryBudget); 0 takes the process-wide
  // default. A text that needs more fails the read.
  std::size_t MemoryBudget = 0;
};

// Rewrites compact JSON indented: two spaces per level, one member or element per line, ": "
// after names, "\n" line ends, every string re-escaped. Throws JsonException on malformed input.
std::string Indent(std::string_view compactJson);

// Readable full name of a C++ type for messages ("tavrin::Ping").
std::string TypeDisplayName(const std::type_info& type);

// Writes a record by its own contract (no run-time type lookup), compact or indented.
void AppendRecord(std::string& out, const TypeInfo& info, const Record& record, bool maskSecrets = false,
                  bool indented = false);
// Writes a record by the contract of its run-time type; throws JsonException when none is registered.
void AppendDynamic(std::string& out, const Record& record, bool maskSecrets = false, bool indented = false);

namespace detail {
template <class T>
void AppendTop(std::string& out, const T& value, bool mask, bool indented = false) {
  if constexpr (std::is_base_of_v<Record, T>) {
    if constexpr (HasContract<T>) {
      if (typeid(value) == typeid(T)) {
        JsonWriter w(out, mask, indented);
        JsonValue<T>::Write(w, value);
        return;
      }
    }
    AppendDynamic(out, value, mask, indented);  // a derived record is written with all its members
  } else {
    JsonWriter w(out, mask, indented);
    JsonValue<T>::Write(w, value);
  }
}

template <class T>
struct TopRecord {
  static bool CaseSensitive() {
    if constexpr (HasContract<T>)
      return ContractOf<T>().CaseSensitiveNames;
    else
      return false;
  }
};
template <class T>
struct TopRecord<std::optional<T>> : TopRecord<T> {};
template <class T>
struct TopRecord<std::shared_ptr<T>> : TopRecord<T> {};
template <class T>
struct TopRecord<std::unique_ptr<T>> : TopRecord<T> {};

// Reads one JSON document into dst through ops. Throws JsonException.
void ReadDocument(std::string_view text, const ValueOps& ops, void* dst, const ReadOptions& options,
                  bool caseSensitive);
}  // namespace detail

// Appends the compact JSON of a value to out.
template <class T>
void Append(std::string& out, const T& value) {
  detail::AppendTop(out, value, false);
}

// The JSON text of a value: records by their contract (a Record by its run-time type),
// collections and scalars by their value form. The indented text is written as such (the same
// bytes as Indent of the compact one).
template <class T>
std::string Write(const T& value, Format format = Format::Compact) {
  std::string out;
  detail::AppendTop(out, value, false, format == Format::Indented);
  return out;
}

// Compact JSON for logs and diagnostics: members marked Secret are written as "***".
template <class T>
std::string WriteForLog(const T& value) {
  std::string out;
  detail::AppendTop(out, value, true);
  return out;
}

// Reads a document into an existing value (a record is first reset to its creation values).
template <class T>
void ReadInto(std::string_view text, T& value, const ReadOptions& options = {}) {
  detail::ReadDocument(text, JsonValue<T>::Ops, &value, options,
                       options.CaseSensitive || detail::TopRecord<T>::CaseSensitive());
}

// Reads a document as T. For a record held by value JSON null is an error; read
// std::shared_ptr<T> or std::optional<T> to accept null.
template <class T>
T Read(std::string_view text, const ReadOptions& options = {}) {
  T value{};
  ReadInto(text, value, options);
  return value;
}

// Where the non-raising readers report a failure that is not the text's fault (no memory, a
// record's own code throwing): the process's log once it sets one, standard error until then.
// Returns the previous log. The log must not throw.
using FailureLog = void (*)(std::string_view message) noexcept;
FailureLog SetFailureLog(FailureLog log);

namespace detail {
// Reports a read that failed for another reason than its text: the non-raising readers give
// nothing then too, but the reason is not lost.
void LogUnexpectedReadFailure(std::exception_ptr failure) noexcept;
}  // namespace detail

// Like Read, but a failure gives nullopt: a text that does not hold a T (Read's JsonException
// says why), and any other failure, which is also logged.
template <class T>
std::optional<T> TryRead(std::string_view text, const ReadOptions& options = {}) noexcept {
  try {
    return Read<T>(text, options);
  } catch (const JsonException&) {
    return std::nullopt;
  } catch (...) {
    detail::LogUnexpectedReadFailure(std::current_exception());
    return std::nullopt;
  }
}

// Reads a document as the record type described by info (envelopes): a new record, or nullptr
// for JSON null. Throws JsonException (also for records that cannot be created).
std::unique_ptr<Record> ReadRecord(std::string_view text, const TypeInfo& info, const ReadOptions& options = {});

}  // namespace tavrin::json
