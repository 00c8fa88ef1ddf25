#pragma once
// A 32-byte symmetric key derived from a password text (see Crypto::GenerateTavrinKey).
#include <cstdint>
#include <optional>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"

namespace tavrin {

struct TavrinKey : json::Record {
  static constexpr std::size_t kSize = 32;

  // A new key holds 32 zero bytes; a derived key holds the 32 bytes of the derivation.
  std::optional<Bytes> DerivedBytes = Bytes(kSize, 0);

  friend bool operator==(const TavrinKey& a, const TavrinKey& b) { return a.DerivedBytes == b.DerivedBytes; }
};
// JSON: DerivedBytes as Base64 (secret in logs), left out when null.
TAVRIN_JSON_CONTRACT(TavrinKey);

}  // namespace tavrin
