/*
 * Determines the version of the running program and decides which client and server versions may
 * work together. The informational version text is parsed once, with the kProgram numbers as the
 * fallback when it does not parse, and the result feeds Current, which the default constructor
 * copies. The release name and the informational text can be set by the build; the values defined
 * here apply otherwise. The compatibility rule is built on the two ordering helpers, which compare
 * major, then minor, then patch.
 */
#include "Common/base/Version.h"

#include <vector>

#ifndef TAVRIN_RELEASE_NAME
#define TAVRIN_RELEASE_NAME "Beta"
#endif
#ifndef TAVRIN_INFORMATIONAL_VERSION
#define TAVRIN_INFORMATIONAL_VERSION "0.8.7"
#endif

namespace tavrin {

namespace {

// Program version of this build (major, minor, build, revision).
constexpr std::int32_t kProgramMajor = 0, kProgramMinor = 8, kProgramBuild = 7;

bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A 32-bit signed integer with white space around it and an optional leading sign.
bool ParseInt32(std::string_view s, std::int32_t& value) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v far from 64-bit overflow however long the input is. The
    // limit is one above INT32_MAX so that -2147483648 still gets through; the range check below
    // rejects the positive value.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

struct BuildInfo {
  std::string releaseName;
  Version::Triple version;
};

const BuildInfo& Build() {
  static const BuildInfo info{
      TAVRIN_RELEASE_NAME,
      Version::ParseInformationalVersion(TAVRIN_INFORMATIONAL_VERSION, kProgramMajor, kProgramMinor, kProgramBuild)};
  return info;
}

}  // namespace

Version::Triple Version::ParseInformationalVersion(std::string_view text, std::int32_t programMajor,
                                                   std::int32_t programMinor, std::int32_t programBuild) {
  bool blank = true;
  for (char c : text)
    if (!IsWhite(c)) blank = false;
  if (!blank) {
    // Cuts the suffixes before splitting: "0.8.7-beta+abc" becomes "0.8.7". Without a match, find
    // returns npos and substr keeps the whole text.
    std::string_view s = text.substr(0, text.find('-'));
    s = s.substr(0, s.find('+'));
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = s.find('.', start);
      parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    Triple t{};
    if (parts.size() >= 3 && ParseInt32(parts[0], t.Major) && ParseInt32(parts[1], t.Minor) &&
        ParseInt32(parts[2], t.Patch))
      return t;
  }
  return Triple{programMajor, programMinor, programBuild >= 0 ? programBuild : 0};
}

// A default-constructed Version carries the running program's version, not the zeros of the field
// initializers.
Version::Version() : Version(Current()) {}

Version::Version(std::optional<std::string> releaseName, std::int32_t major, std::int32_t minor, std::int32_t patch)
    : ReleaseName(std::move(releaseName)), Major(major), Minor(minor), Patch(patch) {}

const Version& Version::Current() {
  // This must use the four-argument constructor: the default one calls Current and would re-enter
  // this initialization.
  static const Version current(Build().releaseName, Build().version.Major, Build().version.Minor,
                               Build().version.Patch);
  return current;
}

std::string Version::ToString() const {
  // A null release name prints as empty, leaving a leading dot, as in ".0.8.7".
  return ReleaseName.value_or("") + "." + std::to_string(Major) + "." + std::to_string(Minor) + "." +
         std::to_string(Patch);
}

bool Version::IsVersionAtLeast(const Version* v, std::int32_t major, std::int32_t minor, std::int32_t patch) {
  if (!v) return false;
  // The first differing part decides: 1.0.0 is at least 0.9.5 because the majors differ, whatever
  // the rest holds.
  if (v->Major != major) return v->Major > major;
  if (v->Minor != minor) return v->Minor > minor;
  return v->Patch >= patch;
}

bool Version::IsVersionNewerThan(const Version& a, const Version& b) {
  if (a.Major != b.Major) return a.Major > b.Major;
  if (a.Minor != b.Minor) return a.Minor > b.Minor;
  return a.Patch > b.Patch;
}

bool Version::IsClientCompatibleWithServer(const Version* client, const Version* server) {
  if (!client || !server) return false;
  if (IsVersionAtLeast(server, 0, 9, 0) && !IsVersionAtLeast(client, 0, 9, 0)) return false;
  if (client->Major != server->Major) return false;
  // A client with a higher minor passes this check; a lower one is refused.
  if (client->Minor < server->Minor) return false;
  if (client->ReleaseName != server->ReleaseName) return false;
  // A Beta server also refuses newer clients: with server 0.8.7, client 0.8.6 is accepted and
  // 0.8.8 refused. Under another release name, both would be accepted.
  if (server->ReleaseName == "Beta") return !IsVersionNewerThan(*client, *server);
  return true;
}

TAVRIN_JSON_CONTRACT(Version) {
  static const auto& info = json::RecordContract<Version>("Version")
                                .Member("ReleaseName", &Version::ReleaseName)
                                .Member("Major", &Version::Major, json::AlwaysWrite)
                                .Member("Minor", &Version::Minor, json::AlwaysWrite)
                                .Member("Patch", &Version::Patch, json::AlwaysWrite)
                                .Build();
  return info;
}

}  // namespace tavrin
