// A JSON value of any shape, for messages whose members are not known in advance (JSON-RPC ids,
// tool arguments, the JSON a command printed). Read by the strict reader (same rules, same memory
// budget) and written by the exact writer; numbers keep the text they were read with, so an id or
// an argument goes back out exactly as it came in. Objects keep their members in the order read; a
// member named twice keeps its first place and takes the last value.
//
// Thread contract: a value type; const members may be used from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/Json/Json.h"

namespace tavrin::json {

class Element {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  struct Member;

  Element() = default;  // null
  static Element Bool(bool value);
  static Element Integer(std::int64_t value);
  static Element String(std::string value);
  static Element Array();
  static Element Object();
  // A number from its JSON text; nothing when the text is not one JSON number.
  static std::optional<Element> Number(std::string_view text);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::True || kind_ == Kind::False; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // The string's value, or the number's JSON text; empty for the other kinds.
  const std::string& Text() const { return text_; }
  bool IsTrue() const { return kind_ == Kind::True; }

  // Elements of an array; members of an object (empty for the other kinds).
  const std::vector<Element>& Items() const { return items_; }
  std::vector<Element>& Items() { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }

  // The member of that exact name, or null (also when this is not an object).
  const Element* Find(std::string_view name) const;
  Element* Find(std::string_view name);
  // The member whose name equals the given one ignoring ASCII case (the first such).
  const Element* FindIgnoreCase(std::string_view name) const;
  // Sets a member: replaces the value of a member of that exact name, or appends one. Turns a
  // non-object into an empty object first. Returns the stored value.
  Element& Set(std::string name, Element value);
  // Appends an element (turns a non-array into an empty array first).
  Element& Add(Element value);

  // Compact JSON text (strings escaped like every text the system writes).
  std::string ToJson() const;
  // The text an option or a comparison takes: a string's value, else the compact JSON text.
  std::string AsText() const { return kind_ == Kind::String ? text_ : ToJson(); }

  // Reads one JSON document of any shape; JsonException when the text is not one.
  static Element Parse(std::string_view text, const ReadOptions& options = {});
  // The same, without raising: nothing for a text that is not one JSON document.
  static std::optional<Element> TryParse(std::string_view text, const ReadOptions& options = {}) noexcept;

  friend bool operator==(const Element& a, const Element& b);

 private:
  explicit Element(Kind kind);
  friend struct JsonValue<Element>;

  Kind kind_ = Kind::Null;
  std::string text_;
  std::vector<Element> items_;
  std::vector<Member> members_;
};

struct Element::Member {
  std::string Name;
  Element Value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: an Element's members are destroyed with it.
inline Element::Element(Kind kind) : kind_(kind) {}
inline Element Element::Bool(bool value) { return Element(value ? Kind::True : Kind::False); }
inline Element Element::Array() { return Element(Kind::Array); }
inline Element Element::Object() { return Element(Kind::Object); }

template <>
struct JsonValue<Element> {
  static bool IsDefault(const Element& v) { return v.IsNull(); }
  static void Write(JsonWriter& w, const Element& v);
  static void Scalar(ReadContext& ctx, void* dst, const Token& t);
  static void StartObject(ReadContext& ctx, void* dst, bool fresh);
  static void StartArray(ReadContext& ctx, void* dst, bool fresh);
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

}  // namespace tavrin::json
