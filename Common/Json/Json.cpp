// Run-time-type writing and type names for messages.
#include "Common/Json/Json.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tavrin::json {

std::string TypeDisplayName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates the name with malloc, so it is released with free, which also accepts
  // the null left by a failed call; the raw type name is then returned.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : type.name();
  std::free(name);
  return result;
}

namespace {
std::atomic<FailureLog> failureLog{nullptr};
}  // namespace

// Passing null brings back reporting to standard error.
FailureLog SetFailureLog(FailureLog log) { return failureLog.exchange(log); }

namespace detail {
void LogUnexpectedReadFailure(std::exception_ptr failure) noexcept {
  std::string message = "A JSON read failed for a reason other than its text: ";
  try {
    // The inner handlers build strings and may themselves throw; the outer catch keeps that from
    // leaving this noexcept function.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message += TypeDisplayName(typeid(e)) + ": " + e.what();
    } catch (...) {
      message += "an exception of unknown type";
    }
  } catch (...) {
    message = "A JSON read failed for a reason other than its text (no memory to describe it).";
  }
  // Loaded once, so the pointer tested is the one called even if SetFailureLog swaps it meanwhile.
  if (FailureLog log = failureLog.load()) {
    log(message);
  } else {
    std::fprintf(stderr, "[json] %s\n", message.c_str());
    std::fflush(stderr);
  }
}
}  // namespace detail

// The info must describe the record's own type, since its converter turns the base pointer into
// the object pointer that WriteRecord takes.
void AppendRecord(std::string& out, const TypeInfo& info, const Record& record, bool maskSecrets, bool indented) {
  JsonWriter w(out, maskSecrets, indented);
  WriteRecord(w, info, info.RecordToConstObject(&record));
}

void AppendDynamic(std::string& out, const Record& record, bool maskSecrets, bool indented) {
  const TypeInfo* info = FindRuntimeType(typeid(record));
  // AppendRecord calls the converter unchecked, so a type registered without one is refused here.
  if (!info || !info->RecordToConstObject)
    throw JsonException("No JSON metadata is registered for type '" + TypeDisplayName(typeid(record)) + "'.");
  AppendRecord(out, *info, record, maskSecrets, indented);
}

}  // namespace tavrin::json
