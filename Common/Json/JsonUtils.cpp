/*
 * Reads JSON text into a record whose type is known only at run time; one form throws, the other
 * turns a failure into nullptr.
 */
#include "Common/Json/JsonUtils.h"

namespace tavrin::Utils {

std::unique_ptr<json::Record> DeserializeJson(std::string_view text, const json::TypeInfo& type) {
  return json::ReadRecord(text, type);
}

std::unique_ptr<json::Record> DeserializeFromJsonString(const json::TypeInfo& type, std::string_view text) noexcept {
  try {
    return json::ReadRecord(text, type);
  } catch (const json::JsonException&) {
    return nullptr;
  } catch (...) {
    json::detail::LogUnexpectedReadFailure(std::current_exception());
    return nullptr;
  }
}

}  // namespace tavrin::Utils
