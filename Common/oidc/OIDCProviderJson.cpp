/*
 * Keeps a provider's JSON as a tree of OIDCJsonValue nodes and plugs that type into the JSON
 * engine, which calls the handlers below for scalars, objects and arrays. A read function first
 * sets a ValueBudget for the current thread; the engine then fills the tree through Slot and
 * Append, and a child is charged to the budget before it is made. Afterwards the accessors answer
 * a value of an unexpected kind with nothing instead of an error.
 */
#include "Common/oidc/OIDCProviderJson.h"

#include "Common/Json/Json.h"

namespace tavrin {
namespace {

// Values the current read may still create; null outside the read functions below, where an
// object or an array is refused.
thread_local std::size_t* tValuesLeft = nullptr;

// Needs a budget in force, since the pointer is used unchecked; StartObject and StartArray see to
// that by refusing containers when there is none. With a budget of 2, the third value throws.
void SpendValue() {
  if (*tValuesLeft == 0) throw json::JsonException("The JSON text holds more values than the sign-in reads.");
  --*tValuesLeft;
}

// Sets the value budget of the reads made while it lives.
class ValueBudget {
 public:
  // Publishes the address of its own member, so the object must stay where it is, which is why
  // copying is deleted. The former pointer is kept so that the end of a nested budget puts the
  // outer one back in force.
  explicit ValueBudget(std::size_t values) : left_(values), previous_(tValuesLeft) { tValuesLeft = &left_; }
  ~ValueBudget() { tValuesLeft = previous_; }
  ValueBudget(const ValueBudget&) = delete;
  ValueBudget& operator=(const ValueBudget&) = delete;

 private:
  std::size_t left_;
  std::size_t* previous_;
};

}  // namespace

namespace json {

template <>
struct JsonValue<OIDCJsonValue> {
  static constexpr const char* Expected = "a string, a number, a boolean or null";

  // A member sent as null is present and therefore not the default; only a member missing from the
  // text is.
  static bool IsDefault(const OIDCJsonValue& v) { return !v.Present; }

  static void Write(JsonWriter& w, const OIDCJsonValue& v) {
    switch (v.Kind) {
      case TokenKind::String:
        w.String(v.Text);
        break;
      case TokenKind::Number:
        // The number goes out exactly as it was read: 1.50 stays 1.50, with no rounding through a
        // floating-point type.
        w.Raw(v.Text);
        break;
      case TokenKind::True:
        w.Raw("true");
        break;
      case TokenKind::False:
        w.Raw("false");
        break;
      case TokenKind::Null:
        w.Null();
        break;
      case TokenKind::StartObject:
        w.StartObject();
        for (const auto& child : v.Children) {
          w.Name(child.Name);
          Write(w, child.Value);
        }
        w.EndObject();
        break;
      case TokenKind::StartArray:
        w.StartArray();
        for (const auto& child : v.Children) Write(w, child.Value);
        w.EndArray();
        break;
    }
  }

  // Clears what an earlier read left, so that a slot read twice holds just the later value.
  static void Begin(OIDCJsonValue& v, TokenKind kind) {
    v.Present = true;
    v.Kind = kind;
    v.Text.clear();
    v.Children.clear();
  }

  static void Scalar(ReadContext&, void* dst, const Token& t) {
    auto& v = *static_cast<OIDCJsonValue*>(dst);
    Begin(v, t.Kind);
    v.Text.assign(t.Text.data(), t.Text.size());
  }
  static void StartObject(ReadContext& ctx, void* dst, bool) {
    // Outside the read functions nothing limits how many children a value may get, so a container
    // is refused before the engine is told to descend into it.
    if (tValuesLeft == nullptr) FailKind(ctx, Expected, TokenKind::StartObject);
    Begin(*static_cast<OIDCJsonValue*>(dst), TokenKind::StartObject);
    ctx.PushMap(Map, dst);
  }
  static void StartArray(ReadContext& ctx, void* dst, bool) {
    if (tValuesLeft == nullptr) FailKind(ctx, Expected, TokenKind::StartArray);
    Begin(*static_cast<OIDCJsonValue*>(dst), TokenKind::StartArray);
    ctx.PushList(List, dst);
  }
  // The slot of the next member or element stays valid until its value is read: the parent
  // grows only when its next child begins.
  static void* NewChild(void* parent, std::string_view name) {
    // Charged before the child exists, so an exhausted budget adds nothing. {"a":[1,2]} costs
    // three: the member a and its two elements. The outermost value is not charged.
    SpendValue();
    auto& children = static_cast<OIDCJsonValue*>(parent)->Children;
    children.push_back(OIDCJsonValue::Child{std::string(name), OIDCJsonValue()});
    return &children.back().Value;
  }
  static void* Slot(ReadContext&, void* parent, std::string_view name) { return NewChild(parent, name); }
  static void* Append(void* parent) { return NewChild(parent, {}); }

  // The reads that make objects and arrays of these values bound them by count (tValuesLeft), so
  // the tables name only the operations.
  static constexpr MapOps MakeMap() {
    MapOps map{};
    map.Slot = &Slot;
    // Points back to the operations of this same type, which is what lets members hold further
    // objects and arrays.
    map.Value = &Ops;
    return map;
  }
  static constexpr ListOps MakeList() {
    ListOps list{};
    list.Append = &Append;
    list.Element = &Ops;
    return list;
  }

  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
  static const MapOps Map;
  static const ListOps List;
};

// Defined after the class because MakeMap and MakeList cannot be used in a constant expression
// until the class is complete.
const MapOps JsonValue<OIDCJsonValue>::Map = JsonValue<OIDCJsonValue>::MakeMap();
const ListOps JsonValue<OIDCJsonValue>::List = JsonValue<OIDCJsonValue>::MakeList();

}  // namespace json

std::optional<std::string> OIDCJsonValue::String() const {
  if (!Present || Kind != json::TokenKind::String) return std::nullopt;
  return Text;
}

std::optional<std::int64_t> OIDCJsonValue::Int64() const {
  std::int64_t value = 0;
  // The kind is tested first, so a quoted number gives nothing: 3600 is read, "3600" is not.
  if (!Present || Kind != json::TokenKind::Number || !json::ParseInt64(Text, value)) return std::nullopt;
  return value;
}

std::string OIDCJsonValue::ClaimText() const {
  // Strings bypass the writer, which would add quotes and escapes. A claim of 42 gives the text
  // 42, a list gives its JSON text.
  if (Kind == json::TokenKind::String) return Text;
  std::string out;
  json::JsonWriter writer(out);
  json::JsonValue<OIDCJsonValue>::Write(writer, *this);
  return out;
}

const OIDCJsonValue* OIDCJsonValue::Member(std::string_view name) const {
  if (!Present || Kind != json::TokenKind::StartObject) return nullptr;
  // Children keep each repetition of a name, so the search runs from the end: in {"a":1,"a":2} the
  // member a is 2.
  for (auto it = Children.rbegin(); it != Children.rend(); ++it)
    if (it->Name == name) return &it->Value;
  return nullptr;
}

OIDCJsonValue OIDCJsonValue::ReadObject(std::string_view text, std::size_t maxValues) {
  const ValueBudget budget(maxValues);
  OIDCJsonValue value;
  json::ReadInto(text, value);
  // The kind is known only after the read, so a top-level array is parsed in full, within the
  // budget, before it is refused.
  if (value.Kind != json::TokenKind::StartObject) throw json::JsonException("The JSON text is not an object.");
  return value;
}

// The description is built on the first call and shared by later ones. Names match by exact case,
// so "Issuer" does not fill issuer.
TAVRIN_JSON_CONTRACT(OIDCDiscoveryDocument) {
  static const json::TypeInfo& info =
      json::RecordContract<OIDCDiscoveryDocument>("OIDCDiscoveryDocument")
          .Member("authorization_endpoint", &OIDCDiscoveryDocument::AuthorizationEndpoint)
          .Member("token_endpoint", &OIDCDiscoveryDocument::TokenEndpoint)
          .Member("issuer", &OIDCDiscoveryDocument::Issuer)
          .Member("jwks_uri", &OIDCDiscoveryDocument::JwksUri)
          .CaseSensitiveNames()
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(OIDCJsonWebKeySet) {
  static const json::TypeInfo& info = json::RecordContract<OIDCJsonWebKeySet>("OIDCJsonWebKeySet")
                                          .Member("keys", &OIDCJsonWebKeySet::Keys)
                                          .CaseSensitiveNames()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(OIDCTokenResponse) {
  static const json::TypeInfo& info = json::RecordContract<OIDCTokenResponse>("OIDCTokenResponse")
                                          .Member("id_token", &OIDCTokenResponse::IdToken, json::Secret)
                                          .Member("access_token", &OIDCTokenResponse::AccessToken, json::Secret)
                                          .Member("refresh_token", &OIDCTokenResponse::RefreshToken, json::Secret)
                                          .Member("expires_in", &OIDCTokenResponse::ExpiresIn)
                                          .Member("error", &OIDCTokenResponse::Error)
                                          .Member("error_description", &OIDCTokenResponse::ErrorDescription)
                                          .CaseSensitiveNames()
                                          .Build();
  return info;
}

OIDCDiscoveryDocument ReadOIDCDiscoveryDocument(std::string_view text) {
  // Must live until Read returns. Without a budget, an object or array in one of these members
  // would fail the whole document instead of merely counting as absent.
  const ValueBudget budget(kOIDCMaxJsonValues);
  return json::Read<OIDCDiscoveryDocument>(text);
}

OIDCTokenResponse ReadOIDCTokenResponse(std::string_view text) {
  const ValueBudget budget(kOIDCMaxJsonValues);
  return json::Read<OIDCTokenResponse>(text);
}

OIDCJsonWebKeySet ReadOIDCJsonWebKeySet(std::string_view text) {
  // Here the budget decides whether the text can be read at all: the keys come as an array, which
  // is refused when no budget is set.
  const ValueBudget budget(kOIDCMaxJsonValues);
  return json::Read<OIDCJsonWebKeySet>(text);
}

}  // namespace tavrin
