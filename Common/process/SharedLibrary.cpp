/*
 * Opens a library under the first file name that dlopen accepts and fills the caller's pointers
 * from it, all or none.
 */
#include "Common/process/SharedLibrary.h"

#include <dlfcn.h>

namespace tavrin {

namespace {

// dlerror clears its message when read, so this is called once for each failed dlopen.
std::string LoaderReason() {
  const char* reason = ::dlerror();
  return reason ? reason : "no reason given";
}

void ClearAll(std::span<const LibrarySymbol> symbols) {
  for (const auto& symbol : symbols) symbol.Assign(nullptr);
}

}  // namespace

std::string BindSharedLibrary(std::string_view library, std::span<const char* const> fileNames,
                              std::span<const LibrarySymbol> symbols) {
  ClearAll(symbols);
  void* handle = nullptr;
  const char* opened = nullptr;
  std::string reasons;
  for (const char* fileName : fileNames) {
    // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols out of the lookups of libraries loaded afterwards.
    handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      opened = fileName;
      break;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += LoaderReason();
  }
  if (!handle) {
    if (reasons.empty()) reasons = "no file name to open";
    return std::string(library) + " could not be loaded: " + reasons;
  }
  for (const auto& symbol : symbols) {
    ::dlerror();
    void* address = ::dlsym(handle, symbol.Name());
    if (!address) {
      // Pointers already bound lead into the library, so they are cleared before it is closed.
      ClearAll(symbols);
      ::dlclose(handle);
      return std::string(library) + " (" + opened + ") has no " + symbol.Name();
    }
    symbol.Assign(address);
  }
  return {};
}

}  // namespace tavrin
