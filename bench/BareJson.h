#pragma once
// The floor the JSON benchmarks compare the engine with: RapidJSON's parse of a text with its
// default flags from a NUL-ended string (the stream its SSE2 string scan serves; the build defines
// RAPIDJSON_SSE2), into a handler that only counts what it is handed.
#include <cstddef>
#include <string>

#include <rapidjson/reader.h>

namespace tavrin::bench {

struct CountingJsonHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountingJsonHandler> {
  std::size_t tokens = 0;
  bool Default() {
    ++tokens;
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Default(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Default(); }
  bool Key(const char*, rapidjson::SizeType, bool) { return Default(); }
};

// The count of values and keys in the text; 0 when it is not valid JSON.
inline std::size_t BareJsonParse(const std::string& text) {
  rapidjson::StringStream stream(text.c_str());
  CountingJsonHandler handler;
  rapidjson::Reader reader;
  return reader.Parse(stream, handler) ? handler.tokens : 0;
}

}  // namespace tavrin::bench
