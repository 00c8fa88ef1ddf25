#pragma once
// Functions taken from a shared library opened at run time (dlopen) instead of linked: a program
// that never needs the library starts without it and the libraries it pulls in.
//
// A caller describes the library once, as a struct of function pointers:
//
//   struct CurlFunctions {
//     static constexpr std::string_view kLibrary = "libcurl";              // named in errors
//     static constexpr std::array<const char*, 1> kFileNames{"libcurl.so.4"};  // tried in turn
//     decltype(&curl_easy_init) easy_init = nullptr;
//     auto Symbols() { return std::array{LibrarySymbol("curl_easy_init", easy_init)}; }
//     void OnLoaded() { ... }  // optional: runs once, after every symbol is bound
//   };
//
// and asks for it with SharedLibraryFunctions<CurlFunctions>(): the library is opened at the first
// call and kept open for the life of the process. Either every function is bound and Error is
// empty, or none is and Error says which library or which symbol is missing.
//
// Thread contract: BindSharedLibrary and SharedLibraryFunctions may be called from any thread; the
// first caller of SharedLibraryFunctions loads, concurrent callers wait for it, later ones read the
// table as it was left.
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin {

// One function to bind: its symbol's name and the pointer that receives its address.
class LibrarySymbol {
 public:
  template <typename Function>
  requires std::is_function_v<Function> LibrarySymbol(const char* name, Function*& slot)
      : name_(name),
        slot_(&slot),
        assign_([](void* to, void* address) { *static_cast<Function**>(to) = reinterpret_cast<Function*>(address); }) {}

  const char* Name() const { return name_; }
  // Sets the pointer to the address (null clears it).
  void Assign(void* address) const { assign_(slot_, address); }

 private:
  const char* name_;
  void* slot_;
  void (*assign_)(void* to, void* address);
};

// Opens the first of the file names the dynamic loader can open and binds each symbol; the library
// then stays open for the life of the process. An empty text when every symbol is bound; otherwise
// every pointer is null and the text names the library and what is missing:
//   "<library> could not be loaded: <the loader's reason for each file name>"
//   "<library> (<file name>) has no <symbol>"
std::string BindSharedLibrary(std::string_view library, std::span<const char* const> fileNames,
                              std::span<const LibrarySymbol> symbols);

template <typename Functions>
struct LoadedSharedLibrary : Functions {
  std::string Error;  // why the library could not be loaded; empty once every function is bound
  bool Loaded() const { return Error.empty(); }
};

// The library's functions, loaded once per process at the first call (see the opening comment).
template <typename Functions>
const LoadedSharedLibrary<Functions>& SharedLibraryFunctions() {
  static const LoadedSharedLibrary<Functions> library = [] {
    LoadedSharedLibrary<Functions> loaded;
    const auto symbols = static_cast<Functions&>(loaded).Symbols();
    loaded.Error = BindSharedLibrary(Functions::kLibrary, Functions::kFileNames, symbols);
    if constexpr (requires(Functions & f) { f.OnLoaded(); }) {
      if (loaded.Error.empty()) static_cast<Functions&>(loaded).OnLoaded();
    }
    return loaded;
  }();
  return library;
}

}  // namespace tavrin
