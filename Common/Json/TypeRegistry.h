// The envelope type registry: which record types may travel in an envelope, under which name.
// The envelope type name is "<full name>, <library>", e.g. "TavrinSCM.Ping, TavrinSCM"; the
// receiver resolves the text before the first comma, trimmed, case-sensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "Common/Json/JsonContract.h"

namespace tavrin::json {

class TypeRegistry {
 public:
  // Registers a record type (must derive from json::Record). fullName defaults to
  // "TavrinSCM." + contract name, library to "TavrinSCM". A later registration under the same
  // name replaces the earlier one. Thread-safe; call from the library's Register...() function.
  template <class T>
  static void Register(std::string fullName = {}, std::string library = "TavrinSCM") {
    static_assert(std::is_base_of_v<Record, T>, "envelope types derive from tavrin::json::Record");
    const TypeInfo& info = ContractOf<T>();
    if (fullName.empty()) fullName = "TavrinSCM." + info.Name;
    Register(info, std::move(fullName), std::move(library));
  }
  static void Register(const TypeInfo& info, std::string fullName, std::string library);

  // The record type named by an envelope's ObjectType text, or nullptr (blank text, unknown
  // name, other letter case).
  static const TypeInfo* Resolve(std::string_view objectType);

  // "TavrinSCM.Ping, TavrinSCM" for a registered type; nullopt otherwise.
  static std::optional<std::string> EnvelopeName(std::type_index type);

  // Every registered full name ("TavrinSCM.Ping"), sorted.
  static std::vector<std::string> Names();
};

}  // namespace tavrin::json
