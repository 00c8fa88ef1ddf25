// JSON writer appending to one std::string, compact or indented. Strings are escaped the way every
// JSON text of the system is escaped: control characters, U+007F, " & ' + < > \ ` and everything
// from U+0080 as \uXXXX (upper-case hex; \b \t \n \f \r and \\ in short form), so the output is
// plain ASCII. The indented form is the layout of Indent (Json.h): two spaces per level, one member
// or element per line, ": " after names, empty containers as {} and [], and every string escaped in
// full (a RawString too), so that it equals Indent of the compact form byte for byte.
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
  explicit JsonWriter(std::string& out, bool maskSecrets = false, bool indented = false)
      : out_(out), mask_(maskSecrets), indented_(indented) {}

  std::string& Out() { return out_; }
  // True while writing a log form: secret members are written as "***".
  bool MaskSecrets() const { return mask_; }

  void StartObject() {
    Open();
    out_ += '{';
  }
  void EndObject() {
    Close();
    out_ += '}';
  }
  void StartArray() {
    Open();
    out_ += '[';
  }
  void EndArray() {
    Close();
    out_ += ']';
  }

  // A member name already encoded as "\"Name\":" (record tables keep them ready, escaped as any
  // string is).
  void EncodedName(std::string_view quotedNameAndColon) {
    BeforeName();
    out_.append(quotedNameAndColon);
    AfterName();
  }
  // A member name given as plain text (map keys); escaped like any string.
  void Name(std::string_view name) {
    BeforeName();
    out_ += '"';
    AppendEscaped(out_, name);
    out_ += "\":";
    AfterName();
  }
  // A member name whose characters never need escaping (the decimal digits of an integer key);
  // written as it is between quotes.
  void PlainName(std::string_view name) {
    BeforeName();
    out_ += '"';
    out_.append(name);
    out_ += "\":";
    AfterName();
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
  // date-times, decimal digits); written as it is between quotes (escaped in the indented form).
  void RawString(std::string_view text) {
    if (indented_) {
      String(text);
      return;
    }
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
  // What goes before a value or a container: its comma, and in the indented form its own line
  // (none right after a member name, nor at the top).
  void BeforeValue() {
    if (afterName_) {
      afterName_ = false;
      return;
    }
    if (comma_) out_ += ',';
    if (indented_ && depth_ > 0) NewLine(depth_);
  }
  void BeforeName() {
    if (comma_) out_ += ',';
    if (indented_) NewLine(depth_);
  }
  void AfterName() {
    if (indented_) {
      out_ += ' ';
      afterName_ = true;
    }
    comma_ = false;
  }
  void Value() {
    BeforeValue();
    comma_ = true;
  }
  void Open() {
    BeforeValue();
    if (++depth_ > MaxDepth) throw JsonException("The maximum configured depth of 64 has been exceeded while writing.");
    comma_ = false;
  }
  // A container that holds something ends on a line of its own.
  void Close() {
    --depth_;
    if (indented_ && comma_) NewLine(depth_);
    comma_ = true;
  }
  void NewLine(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::string& out_;
  int depth_ = 0;
  bool comma_ = false;
  bool mask_ = false;
  bool indented_ = false;
  bool afterName_ = false;  // indented: a member name was written, its value follows on its line
};

}  // namespace tavrin::json
