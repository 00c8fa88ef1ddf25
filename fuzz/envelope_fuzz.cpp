// A command payload as a link reads it: the envelope's JSON, its type name resolved through the
// registry of every record that may travel, and the carried record read as that type. A text that
// is not such an envelope may only be refused (a JSON error); any other failure stops the run.
// A record that was read writes out and reads back, and its text settles after one pass.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

namespace {

std::unique_ptr<json::Record> ReadBack(const ObjectWrapper& written) {
  std::unique_ptr<json::Record> record;
  try {
    record = written.Unwrap();
  } catch (const json::JsonException& e) {
    fuzz::Fail(std::string("a written record does not read back: ") + e.what() + "\n" +
               written.ObjectJson.value_or(""));
  }
  if (!record) fuzz::Fail("a written record reads back as nothing: " + written.ObjectJson.value_or(""));
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    RegisterAllJsonTypes();
    return true;
  }();
  (void)registered;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<json::Record> record;
  try {
    auto envelope = Utils::DeserializeJson<ObjectWrapper>(text);
    if (!envelope) return 0;
    record = envelope->Unwrap();
  } catch (const json::JsonException&) {
    return 0;
  }
  if (!record) return 0;

  // What was read writes out and reads back. A member left out of the text because it holds its
  // type's zero reads back as the record's creation value, which may differ; from then on the
  // text stays the same on every pass.
  const ObjectWrapper first = ObjectWrapper::Wrap(*record);
  const ObjectWrapper second = ObjectWrapper::Wrap(*ReadBack(first));
  const ObjectWrapper third = ObjectWrapper::Wrap(*ReadBack(second));
  if (third.ObjectType != second.ObjectType || third.ObjectJson != second.ObjectJson)
    fuzz::Fail("a record changes on its way through JSON:\n" + *second.ObjectJson + "\n" +
               third.ObjectJson.value_or(""));
  return 0;
}
