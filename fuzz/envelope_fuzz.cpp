// A command payload as a link reads it: the envelope's JSON, its type name resolved through the
// registry of every record that may travel, and the carried record read as that type. A text that
// is not such an envelope may only be refused (a JSON error); any other failure stops the run.
// A record that was read must write out and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"
#include "Common/Json/TransportRecords.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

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

  // What was read writes out, and the written text reads back to itself.
  const ObjectWrapper again = ObjectWrapper::Wrap(*record);
  std::unique_ptr<json::Record> reread;
  try {
    reread = again.Unwrap();
  } catch (const json::JsonException& e) {
    fuzz::Fail(std::string("a written record does not read back: ") + e.what() + "\n" + *again.ObjectJson);
  }
  if (!reread) fuzz::Fail("a written record reads back as nothing: " + *again.ObjectJson);
  const ObjectWrapper third = ObjectWrapper::Wrap(*reread);
  if (third.ObjectType != again.ObjectType || third.ObjectJson != again.ObjectJson)
    fuzz::Fail("a record changes on its way through JSON:\n" + *again.ObjectJson + "\n" + third.ObjectJson.value_or(""));
  return 0;
}
