// Run-time-type writing and type names for messages.
#include "Common/Json/Json.h"

#include <cxxabi.h>

#include <cstdlib>

namespace tavrin::json {

std::string TypeDisplayName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : type.name();
  std::free(name);
  return result;
}

void AppendRecord(std::string& out, const TypeInfo& info, const Record& record, bool maskSecrets) {
  JsonWriter w(out, maskSecrets);
  WriteRecord(w, info, info.RecordToConstObject(&record));
}

void AppendDynamic(std::string& out, const Record& record, bool maskSecrets) {
  const TypeInfo* info = FindRuntimeType(typeid(record));
  if (!info || !info->RecordToConstObject)
    throw JsonException("No JSON metadata is registered for type '" + TypeDisplayName(typeid(record)) + "'.");
  AppendRecord(out, *info, record, maskSecrets);
}

}  // namespace tavrin::json
