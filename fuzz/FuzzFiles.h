#pragma once
// For the targets that read the files of the application-data folder: the folder set to a
// temporary one, and a protected file written from an input either as stored bytes or as the
// plain text that a writer holding the protection text would have encrypted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "fuzz/FuzzSupport.h"

namespace tavrin::fuzz {

// The application-data folder of the process, set to a temporary folder on first use.
inline const std::string& ApplicationDataFolder(const char* name) {
  static const std::string folder = [name] {
    std::string error;
    if (!Utils::SetApplicationDataPathPathOverride((ProcessTempFolder(name) / "appdata").string(), error))
      Fail("cannot set the application-data folder: " + error);
    return Utils::GetApplicationDataPath();
  }();
  return folder;
}

inline void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path);
}

// The key of protected files under the default protection text, derived once.
inline const TavrinKey& ProtectionKey() {
  static const TavrinKey key = Crypto::GenerateTavrinKey(Utils::GetProtectionText());
  return key;
}

// Writes the protected file at path from the input. Its first byte says how the rest is meant:
//   'j'  the plain text (JSON), encrypted as a save would
//   else the file's bytes as stored (Base64 of IV and ciphertext, damaged or not)
// Answers the first byte.
inline char WriteProtectedFile(const std::string& path, FuzzInput& input) {
  const char mode = static_cast<char>(input.Byte());
  const std::string_view rest = input.Rest();
  std::filesystem::remove(path + ".backup");
  if (mode == 'j') {
    WriteFileBytes(path, Crypto::EncryptString(rest, ProtectionKey()));
  } else {
    WriteFileBytes(path, rest);
  }
  return mode;
}

}  // namespace tavrin::fuzz
