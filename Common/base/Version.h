// Software version of a program (release name plus major.minor.patch) and the rules by which a
// client and a server may work together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonContract.h"

namespace tavrin {

struct Version {
  std::optional<std::string> ReleaseName;
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Patch = 0;

  // The running program's version (release "Beta", 0.8.7 for this build).
  Version();
  Version(std::optional<std::string> releaseName, std::int32_t major, std::int32_t minor, std::int32_t patch);

  // "Beta.0.8.7"
  std::string ToString() const;

  // The shared current version, made on first use.
  static const Version& Current();

  // False for no version; else (Major, Minor, Patch) >= (major, minor, patch).
  static bool IsVersionAtLeast(const Version* version, std::int32_t major, std::int32_t minor, std::int32_t patch);
  // (Major, Minor, Patch) of a strictly greater than that of b; release names play no part.
  static bool IsVersionNewerThan(const Version& a, const Version& b);
  static bool IsClientCompatibleWithServer(const Version* client, const Version* server);

  // Major, minor and patch from an informational version text ("0.8.7-beta+abc"); falls back
  // to the four-part program version (major, minor, build; a negative build gives 0).
  struct Triple {
    std::int32_t Major, Minor, Patch;
  };
  static Triple ParseInformationalVersion(std::string_view informational, std::int32_t programMajor,
                                          std::int32_t programMinor, std::int32_t programBuild);

  friend bool operator==(const Version&, const Version&) = default;
};

TAVRIN_JSON_CONTRACT(Version);

}  // namespace tavrin
