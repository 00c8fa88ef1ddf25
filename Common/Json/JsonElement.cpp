// JSON values of any shape: reading through the engine's frames, writing, lookups.
#include "Common/Json/JsonElement.h"

namespace tavrin::json {

namespace {

// The slot of a member being read: a repeated name takes the place it had first.
void* MemberSlot(ReadContext&, void* object, std::string_view name) {
  auto& element = *static_cast<Element*>(object);
  // Reading {"a":1,"b":2,"a":3} finds the first "a" again, clears its 1 and hands back the same
  // slot, so the result is a=3, b=2 in that order. The search is linear in the members read so
  // far.
  if (Element* existing = element.Find(name)) {
    *existing = Element();
    return existing;
  }
  element.Members().push_back(Element::Member{std::string(name), Element()});
  // The pointer holds only until this vector grows. That is enough, because the reader finishes a
  // value, nested ones included, before it asks the same object for its next slot.
  return &element.Members().back().Value;
}

void* AppendItem(void* array) {
  auto& element = *static_cast<Element*>(array);
  element.Items().emplace_back();
  return &element.Items().back();
}

// Each entry is charged to the read's budget before its slot is taken: one Member plus one copy of
// its name. A repeated name is charged again.
constexpr MapOps kMembers{&MemberSlot, &JsonValue<Element>::Ops, sizeof(Element::Member), 1};
constexpr ListOps kItems{&AppendItem, nullptr, &JsonValue<Element>::Ops, sizeof(Element)};

}  // namespace

Element Element::Integer(std::int64_t value) {
  Element element(Kind::Number);
  // The same text a read would keep, so Integer(5) equals the element parsed from "5".
  element.text_ = std::to_string(value);
  return element;
}

Element Element::String(std::string value) {
  Element element(Kind::String);
  element.text_ = std::move(value);
  return element;
}

std::optional<Element> Element::Number(std::string_view text) {
  auto parsed = TryParse(text);
  // A valid document of another kind, such as true or "12" in quotes, is turned down too.
  if (!parsed || !parsed->IsNumber()) return std::nullopt;
  return parsed;
}

const Element* Element::Find(std::string_view name) const {
  for (const auto& member : members_)
    if (member.Name == name) return &member.Value;
  return nullptr;
}

Element* Element::Find(std::string_view name) {
  // Casting const away is sound here because this overload is only called on a non-const element.
  return const_cast<Element*>(static_cast<const Element*>(this)->Find(name));
}

const Element* Element::FindIgnoreCase(std::string_view name) const {
  for (const auto& member : members_)
    if (EqualsIgnoreCase(member.Name, name)) return &member.Value;
  return nullptr;
}

Element& Element::Set(std::string name, Element value) {
  // Whatever a non-object held is dropped. The value was passed by value, so it survives even when
  // copied from this element.
  if (kind_ != Kind::Object) *this = Object();
  if (Element* existing = Find(name)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.push_back(Member{std::move(name), std::move(value)});
  return members_.back().Value;
}

Element& Element::Add(Element value) {
  if (kind_ != Kind::Array) *this = Array();
  items_.push_back(std::move(value));
  // The reference is good until the next Add that makes the vector reallocate.
  return items_.back();
}

std::string Element::ToJson() const { return Write(*this); }

Element Element::Parse(std::string_view text, const ReadOptions& options) { return Read<Element>(text, options); }

std::optional<Element> Element::TryParse(std::string_view text, const ReadOptions& options) noexcept {
  return TryRead<Element>(text, options);
}

bool operator==(const Element& a, const Element& b) {
  // Numbers compare by text, so 1 and 1.0 differ, and objects with the same members in another
  // order are unequal.
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.items_ == b.items_ && a.members_ == b.members_;
}

void JsonValue<Element>::Write(JsonWriter& w, const Element& v) {
  switch (v.kind_) {
    case Element::Kind::Null:
      w.Null();
      return;
    case Element::Kind::False:
      w.Bool(false);
      return;
    case Element::Kind::True:
      w.Bool(true);
      return;
    case Element::Kind::Number:
      w.Raw(v.text_);
      return;
    case Element::Kind::String:
      w.String(v.text_);
      return;
    case Element::Kind::Array:
      w.StartArray();
      for (const auto& item : v.items_) Write(w, item);
      w.EndArray();
      return;
    case Element::Kind::Object:
      w.StartObject();
      for (const auto& member : v.members_) {
        w.Name(member.Name);
        Write(w, member.Value);
      }
      w.EndObject();
      return;
  }
}

void JsonValue<Element>::Scalar(ReadContext&, void* dst, const Token& t) {
  auto& element = *static_cast<Element*>(dst);
  // Clears all that an earlier value left in the slot; for null nothing more is needed.
  element = Element();
  switch (t.Kind) {
    case TokenKind::Null:
      return;
    case TokenKind::True:
      element.kind_ = Element::Kind::True;
      return;
    case TokenKind::False:
      element.kind_ = Element::Kind::False;
      return;
    case TokenKind::Number:
      element.kind_ = Element::Kind::Number;
      // The token only views the parse buffer, so the text must be copied to outlive the read.
      element.text_.assign(t.Text.data(), t.Text.size());
      return;
    case TokenKind::String:
      element.kind_ = Element::Kind::String;
      element.text_.assign(t.Text.data(), t.Text.size());
      return;
    default:
      return;
  }
}

void JsonValue<Element>::StartObject(ReadContext& ctx, void* dst, bool) {
  *static_cast<Element*>(dst) = Element::Object();
  // From here each name in the object goes through MemberSlot, until the object's end pops the
  // frame.
  ctx.PushMap(kMembers, dst);
}

void JsonValue<Element>::StartArray(ReadContext& ctx, void* dst, bool) {
  *static_cast<Element*>(dst) = Element::Array();
  ctx.PushList(kItems, dst);
}

}  // namespace tavrin::json
