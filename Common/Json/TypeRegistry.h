// The envelope type registry: which record types may travel in an envelope, under which name.
// The envelope type name is "<full name>, <library>", e.g. "TavrinSCM.Ping, TavrinSCM"; the
// receiver resolves the text before the first comma, trimmed, case-sensitively.
//
// A registration records the type's name and how to build its contract, not the contract itself:
// a contract is built the first time a name resolves to it or its type is written, so a process
// that moves a handful of the record types builds only theirs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "Common/Json/JsonContract.h"

namespace tavrin::json {

namespace detail {
// The unqualified name of a class as the compiler spells it ("Ping" for tavrin::Ping), known at
// compile time: a type registered under its default name is named without building its contract.
template <class T>
constexpr std::string_view ClassNameOf() {
  std::string_view text = __PRETTY_FUNCTION__;
  const auto start = text.find("T = ");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start + 4);
  text = text.substr(0, text.find_first_of(";]"));
  if (const auto colons = text.rfind("::"); colons != std::string_view::npos) text.remove_prefix(colons + 2);
  return text;
}
}  // namespace detail

class TypeRegistry {
 public:
  using ContractFunction = const TypeInfo& (*)();

  // Registers a record type (must derive from json::Record). fullName defaults to
  // "TavrinSCM." + contract name, library to "TavrinSCM". A later registration under the same
  // name replaces the earlier one. Thread-safe; call from the library's Register...() function.
  // The contract of a type under its default name must carry the class's own name: it is checked
  // when the contract is built.
  template <class T>
  static void Register(std::string_view fullName = {}, std::string_view library = "TavrinSCM") {
    static_assert(std::is_base_of_v<Record, T>, "envelope types derive from tavrin::json::Record");
    constexpr std::string_view className = detail::ClassNameOf<T>();
    static_assert(!className.empty() && className.find_first_of("<> ") == std::string_view::npos,
                  "an envelope type is a plain class");
    Register(typeid(T), &ContractOf<T>, fullName, library, className);
  }
  // An empty fullName gives the default name, "TavrinSCM." + className, and then the built
  // contract must be named className.
  static void Register(std::type_index type, ContractFunction contract, std::string_view fullName,
                       std::string_view library, std::string_view className);

  // The record type named by an envelope's ObjectType text, or nullptr (blank text, unknown
  // name, other letter case).
  static const TypeInfo* Resolve(std::string_view objectType);

  // "TavrinSCM.Ping, TavrinSCM" for a registered type; nullopt otherwise.
  static std::optional<std::string> EnvelopeName(std::type_index type);

  // The contract of a registered type, built now if it was not yet; nullptr for a type not
  // registered.
  static const TypeInfo* ContractOfRegistered(std::type_index type);

  // Every registered full name ("TavrinSCM.Ping"), sorted.
  static std::vector<std::string> Names();
};

}  // namespace tavrin::json
