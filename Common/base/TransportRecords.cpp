/*
 * Declares the JSON shape of the transport records and moves records in and out of the command
 * envelope. Wrap turns a record's run-time type into a registered name and its contents into JSON
 * text; Unwrap resolves that name through the same registry and reads the text back. Both
 * therefore depend on the type being registered first, which RegisterJsonEngineTypes does for Auth
 * and Ping.
 */
#include "Common/base/TransportRecords.h"

#include <mutex>

#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(ObjectWrapper) {
  // The type decides what the receiver does: an envelope naming it twice is refused.
  static const auto& info = json::RecordContract<ObjectWrapper>("ObjectWrapper")
                                .Member("ObjectType", &ObjectWrapper::ObjectType)
                                .Member("ObjectJson", &ObjectWrapper::ObjectJson)
                                .UniqueMembers()
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(EncryptionObject) {
  static const auto& info = json::RecordContract<EncryptionObject>("EncryptionObject")
                                .Member("ObjectType", &EncryptionObject::ObjectType)
                                .Member("ObjectJson", &EncryptionObject::ObjectJson)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(Auth) {
  static const auto& info = json::RecordContract<Auth>("Auth")
                                .Member("User", &Auth::User)
                                .Member("Token", &Auth::Token, json::Secret)
                                .Member("ClientVersion", &Auth::ClientVersion)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(PPKObjectWrapper) {
  static const auto& info = json::RecordContract<PPKObjectWrapper>("PPKObjectWrapper")
                                .Member("K", &PPKObjectWrapper::K)
                                .Member("D", &PPKObjectWrapper::D, json::Secret)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(Ping) {
  static const auto& info = json::RecordContract<Ping>("Ping").Build();
  return info;
}

ObjectWrapper ObjectWrapper::Wrap(const json::Record& record) {
  // The lookup uses the dynamic type, so a record passed as a base reference travels under its
  // derived type's name.
  auto name = json::TypeRegistry::EnvelopeName(typeid(record));
  if (!name)
    throw json::JsonException("The type '" + json::TypeDisplayName(typeid(record)) + "' cannot travel in an envelope.");
  ObjectWrapper w;
  w.ObjectType = std::move(*name);
  // The optional must hold a string before AppendDynamic can append to it.
  w.ObjectJson.emplace();
  json::AppendDynamic(*w.ObjectJson, record);
  return w;
}

std::unique_ptr<json::Record> ObjectWrapper::Unwrap(const json::ReadOptions& options) const {
  // A missing member or an unknown name gives nullptr, while malformed JSON for a known type
  // throws, so callers have both outcomes to handle.
  if (!ObjectType || !ObjectJson) return nullptr;
  const json::TypeInfo* info = json::TypeRegistry::Resolve(*ObjectType);
  if (!info) return nullptr;
  return json::ReadRecord(*ObjectJson, *info, options);
}

namespace json {
void RegisterJsonEngineTypes() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so on return both types are
  // registered.
  std::call_once(once, [] {
    TypeRegistry::Register<Auth>();
    TypeRegistry::Register<Ping>();
  });
}
}  // namespace json

}  // namespace tavrin
