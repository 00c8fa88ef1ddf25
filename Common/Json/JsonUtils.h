// The JSON text helpers every component uses: a raising pair and a non-raising pair.
// Utils is a namespace: other headers add their own Utils functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"

namespace tavrin::Utils {

// JSON text of a record or value; a json::Record is written by its run-time type. Throws
// json::JsonException when the run-time type has no registered contract (the message names it).
template <class T>
std::string SerializeJson(const T& value, bool indented = false) {
  return json::Write(value, indented ? json::Format::Indented : json::Format::Compact);
}
template <class T>
std::string SerializeObjectToJsonString(const T& value, bool indented = false) {
  return SerializeJson(value, indented);
}

// Reads a text as T; nullptr for the text null. Throws json::JsonException on malformed text
// or a value of the wrong kind.
template <class T>
std::unique_ptr<T> DeserializeJson(std::string_view text) {
  auto value = json::Read<std::unique_ptr<T>>(text);
  return value;
}
// Reads a text as the record type described by info (resolved from an envelope).
std::unique_ptr<json::Record> DeserializeJson(std::string_view text, const json::TypeInfo& type);

// Never raise: any failure gives nullptr. A text that does not hold the type is the expected
// failure (DeserializeJson says why); any other failure is logged as well.
template <class T>
std::unique_ptr<T> DeserializeFromJsonString(std::string_view text) noexcept {
  try {
    return DeserializeJson<T>(text);
  } catch (const json::JsonException&) {
    return nullptr;
  } catch (...) {
    json::detail::LogUnexpectedReadFailure(std::current_exception());
    return nullptr;
  }
}
std::unique_ptr<json::Record> DeserializeFromJsonString(const json::TypeInfo& type, std::string_view text) noexcept;

}  // namespace tavrin::Utils
