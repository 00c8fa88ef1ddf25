// Records of the transport and of the encryption envelope: the command envelope ObjectWrapper,
// the first record of a link Auth, the encryption envelope EncryptionObject, PPKObjectWrapper,
// and the keep-alive Ping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"
#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/Version.h"

namespace tavrin {

// Command envelope of every frame: the carried record's type name and its JSON text.
struct ObjectWrapper {
  std::optional<std::string> ObjectType;  // "TavrinSCM.Ping, TavrinSCM"
  std::optional<std::string> ObjectJson;  // the record's compact JSON

  // Envelope of a registered record (its run-time type). Throws json::JsonException when the
  // type is not an envelope type.
  static ObjectWrapper Wrap(const json::Record& record);
  // The carried record, or nullptr when a member is missing, the type name does not resolve or
  // the JSON is null. Throws json::JsonException when ObjectJson does not read as that type (or
  // needs more memory than the options allow).
  std::unique_ptr<json::Record> Unwrap(const json::ReadOptions& options = {}) const;
};
TAVRIN_JSON_CONTRACT(ObjectWrapper);

// Encryption envelope: same members as ObjectWrapper (ObjectJson holds indented JSON).
struct EncryptionObject {
  std::optional<std::string> ObjectType;
  std::optional<std::string> ObjectJson;
};
TAVRIN_JSON_CONTRACT(EncryptionObject);

// First record of every link; base of the file-server authentication records.
struct Auth : json::Record {
  std::optional<std::string> User;
  std::optional<std::string> Token;  // secret
  std::optional<Version> ClientVersion;
};
TAVRIN_JSON_CONTRACT(Auth);

struct PPKObjectWrapper {
  std::optional<std::string> K;
  std::optional<Bytes> D;  // secret
};
TAVRIN_JSON_CONTRACT(PPKObjectWrapper);

// Keep-alive record; written as {}.
struct Ping : json::Record {};
TAVRIN_JSON_CONTRACT(Ping);

namespace json {
// Registers the envelope records of the transport (Ping, Auth). Idempotent.
void RegisterJsonEngineTypes();
}  // namespace json

}  // namespace tavrin
