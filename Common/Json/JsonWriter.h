// Compact JSON writer appending to one std::string. Strings are escaped the way every JSON text of
// the system is escaped: control characters, U+007F, " & ' + < > \ ` and everything from U+0080 as
// \uXXXX (upper-case hex; \b \t \n \f \r and \\ in short form), so the output is plain ASCII.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/Json/JsonTypes.h"

namespace tavrin::json {

// Every read and write failure of the JSON engine: malformed text, a value of the wrong kind,
// an out-of-range number, nesting beyond 64 levels, a value that cannot be written.
class JsonException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int MaxDepth = 64;

// Appends the escaped form of a UTF-8 text (without quotes). Throws JsonException for invalid
// UTF-8 (which includes encoded unpaired surrogates) and for texts beyond 166666666 characters.
void AppendEscaped(std::string& out, std::string_view utf8);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool maskSecrets = false) : out_(out), mask_(maskSecrets) {}

  std::string& Out() { return out_; }
  // True while writing a log form: secret members are written as "***".
  bool MaskSecrets() const { return mask_; }

  void StartObject() {
    Open();
    out_ += '{';
  }
  void EndObject() {
    --depth_;
    out_ += '}';
    comma_ = true;
  }
  void StartArray() {
    Open();
    out_ += '[';
  }
  void EndArray() {
    --depth_;
    out_ += ']';
    comma_ = true;
  }

  // A member name already encoded as "\"Name\":" (record tables keep them ready).
  void EncodedName(std::string_view quotedNameAndColon) {
    if (comma_) out_ += ',';
    out_.append(quotedNameAndColon);
    comma_ = false;
  }
  // A member name given as plain text (map keys); escaped like any string.
  void Name(std::string_view name) {
    if (comma_) out_ += ',';
    out_ += '"';
    AppendEscaped(out_, name);
    out_ += "\":";
    comma_ = false;
  }

  void Null() { Raw("null"); }
  void Bool(bool v) { Raw(v ? "true" : "false"); }
  void Int64(std::int64_t v);
  void UInt64(std::uint64_t v);
  void UInt128(tavrin::UInt128 v);
  void Float(float v);    // shortest round-trip text; NaN and infinities throw
  void Double(double v);  // idem
  void String(std::string_view utf8) {
    Value();
    out_ += '"';
    AppendEscaped(out_, utf8);
    out_ += '"';
  }
  // A string whose characters never need escaping in the compact form (Base64, GUIDs,
  // date-times, decimal digits); written as it is between quotes.
  void RawString(std::string_view text) {
    Value();
    out_ += '"';
    out_.append(text);
    out_ += '"';
  }
  // Any already-formed JSON token (a number text, true, null).
  void Raw(std::string_view token) {
    Value();
    out_.append(token);
  }

  int Depth() const { return depth_; }

 private:
  void Value() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  void Open() {
    if (comma_) out_ += ',';
    if (++depth_ > MaxDepth) throw JsonException("The maximum configured depth of 64 has been exceeded while writing.");
    comma_ = false;
  }

  std::string& out_;
  int depth_ = 0;
  bool comma_ = false;
  bool mask_ = false;
};

}  // namespace tavrin::json
