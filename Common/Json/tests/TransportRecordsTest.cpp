// Transport and crypto records, the envelope type registry, versions, the identifier hash and the
// JSON text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "Common/Json/JsonUtils.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/base/TransportRecords.h"
#include "Common/base/Version.h"

namespace tavrin::jsontest {

// Has no contract, and the helper test relies on that: writing it has to fail and name the class.
// Giving it one would break that test.
struct Unregistered : json::Record {
  std::int32_t X = 1;
};

// Has a contract, so it can be written and read, but it is not passed to TypeRegistry::Register
// here, and wrapping it in an envelope is refused.
struct Registered : json::Record {
  std::int32_t X = 1;
};
TAVRIN_JSON_CONTRACT(Registered);
TAVRIN_JSON_CONTRACT(Registered) {
  static const auto& info = json::RecordContract<Registered>("Registered").Member("X", &Registered::X).Build();
  return info;
}

// The pure virtual function makes it impossible to create, so its name resolves to a contract that
// cannot make a record.
struct Abstract : json::Record {
  virtual void F() = 0;
};
TAVRIN_JSON_CONTRACT(Abstract);
TAVRIN_JSON_CONTRACT(Abstract) {
  static const auto& info = json::RecordContract<Abstract>("Abstract").Build();
  return info;
}

// Envelope types whose contracts count their builds: a registration alone builds nothing.
std::atomic<int> lazyBuilds{0};
struct LazyRecord : json::Record {
  std::int32_t X = 1;
};
TAVRIN_JSON_CONTRACT(LazyRecord);
TAVRIN_JSON_CONTRACT(LazyRecord) {
  // The lambda runs as the initializer of the static, so the counter goes up once, on the first
  // request for this contract. The written return type passes on a reference, where a deduced one
  // would copy the table.
  static const auto& info = []() -> const json::TypeInfo& {
    ++lazyBuilds;
    return json::RecordContract<LazyRecord>("LazyRecord").Member("X", &LazyRecord::X).Build();
  }();
  return info;
}
struct LazyWritten : json::Record {
  std::int32_t Y = 2;
};
TAVRIN_JSON_CONTRACT(LazyWritten);
TAVRIN_JSON_CONTRACT(LazyWritten) {
  static const auto& info = []() -> const json::TypeInfo& {
    ++lazyBuilds;
    return json::RecordContract<LazyWritten>("LazyWritten").Member("Y", &LazyWritten::Y).Build();
  }();
  return info;
}
// A contract named otherwise than its class: its default envelope name would not be its own.
struct Misnamed : json::Record {};
TAVRIN_JSON_CONTRACT(Misnamed);
TAVRIN_JSON_CONTRACT(Misnamed) {
  static const auto& info = json::RecordContract<Misnamed>("OtherName").Build();
  return info;
}

class Registry : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite. The registry is reached through static calls,
  // so what is registered here is shared by the tests.
  static void SetUpTestSuite() {
    json::RegisterJsonEngineTypes();
    json::TypeRegistry::Register<Abstract>();
  }
};

TEST_F(Registry, PingEnvelope) {
  ObjectWrapper env = ObjectWrapper::Wrap(Ping{});
  EXPECT_EQ(json::Write(env), R"({"ObjectType":"TavrinSCM.Ping, TavrinSCM","ObjectJson":"{}"})");
  EXPECT_EQ(json::Write(Ping{}), "{}");
}

TEST_F(Registry, EnvelopeEscapesTheInnerJson) {
  Auth a;
  a.User = "bob";
  ObjectWrapper env = ObjectWrapper::Wrap(a);
  EXPECT_EQ(json::Write(env),
            R"({"ObjectType":"TavrinSCM.Auth, TavrinSCM","ObjectJson":"{\u0022User\u0022:\u0022bob\u0022}"})");
  auto back = json::Read<ObjectWrapper>(json::Write(env)).Unwrap();
  auto* auth = dynamic_cast<Auth*>(back.get());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->User, "bob");
}

TEST_F(Registry, Resolve) {
  const json::TypeInfo* ping = &json::ContractOf<Ping>();
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.Ping, TavrinSCM"), ping);
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.Ping"), ping);
  // The part before the first comma is what counts, with blanks and tabs around it cut off.
  EXPECT_EQ(json::TypeRegistry::Resolve("  TavrinSCM.Ping\t, Other words, more"), ping);
  EXPECT_EQ(json::TypeRegistry::Resolve("tavrinscm.ping"), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve("Ping"), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve(""), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve("   "), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve(", TavrinSCM"), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.ObjectWrapper, TavrinSCM"), nullptr);
  // A name that resolves to a record that cannot be created still fails when read.
  const json::TypeInfo* abstract = json::TypeRegistry::Resolve("TavrinSCM.Abstract, TavrinSCM");
  ASSERT_NE(abstract, nullptr);
  EXPECT_THROW(json::ReadRecord("{}", *abstract), json::JsonException);
  EXPECT_EQ(Utils::DeserializeFromJsonString(*abstract, "{}"), nullptr);
  // Envelopes that miss a member or name an unknown type carry nothing.
  EXPECT_EQ(json::Read<ObjectWrapper>(R"({"ObjectType":"TavrinSCM.Ping, TavrinSCM"})").Unwrap(), nullptr);
  EXPECT_EQ(json::Read<ObjectWrapper>(R"({"ObjectType":"TavrinSCM.Nope","ObjectJson":"{}"})").Unwrap(), nullptr);
  // Broken inner text is an error, while a missing member, an unknown type or an inner "null"
  // gives an empty result, so a caller has to handle both.
  EXPECT_THROW(json::Read<ObjectWrapper>(R"({"ObjectType":"TavrinSCM.Ping","ObjectJson":"{"})").Unwrap(),
               json::JsonException);
  EXPECT_EQ(json::Read<ObjectWrapper>(R"({"ObjectType":"TavrinSCM.Ping","ObjectJson":"null"})").Unwrap(), nullptr);
  EXPECT_THROW(ObjectWrapper::Wrap(Registered{}), json::JsonException);  // not an envelope type
}

// Built contracts last as long as the process, so the counts hold only while no earlier test has
// touched LazyRecord or LazyWritten. The checks build on each other and have to keep their order.
TEST(TypeRegistryBuilds, ContractsAreBuiltOnFirstUse) {
  EXPECT_EQ(json::detail::ClassNameOf<LazyRecord>(), "LazyRecord");
  EXPECT_EQ(json::detail::ClassNameOf<ObjectWrapper>(), "ObjectWrapper");
  json::TypeRegistry::Register<LazyRecord>();
  json::TypeRegistry::Register<LazyWritten>();
  json::TypeRegistry::Register<Misnamed>();
  EXPECT_EQ(lazyBuilds.load(), 0);
  // The names are known without the contracts.
  EXPECT_EQ(json::TypeRegistry::EnvelopeName(typeid(LazyRecord)), "TavrinSCM.LazyRecord, TavrinSCM");
  // binary_search needs the names in sorted order; they are listed without the part after the
  // comma.
  const auto names = json::TypeRegistry::Names();
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "TavrinSCM.LazyWritten"));
  EXPECT_EQ(lazyBuilds.load(), 0);
  // A name that resolves builds that contract once, and only it.
  const json::TypeInfo* lazy = json::TypeRegistry::Resolve("TavrinSCM.LazyRecord, TavrinSCM");
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(lazy, &json::ContractOf<LazyRecord>());
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.LazyRecord"), lazy);
  // One and not two: LazyWritten is registered as well, but its contract has not been asked for
  // yet.
  EXPECT_EQ(lazyBuilds.load(), 1);
  // A record written through its dynamic type builds its contract then.
  const LazyWritten written;
  // Through this reference Wrap sees just a json::Record, so it has to find the contract by the
  // object's dynamic type.
  const json::Record& record = written;
  ObjectWrapper envelope = ObjectWrapper::Wrap(record);
  EXPECT_EQ(json::Write(envelope),
            R"({"ObjectType":"TavrinSCM.LazyWritten, TavrinSCM","ObjectJson":"{\u0022Y\u0022:2}"})");
  EXPECT_EQ(lazyBuilds.load(), 2);
  auto back = json::Read<ObjectWrapper>(json::Write(envelope)).Unwrap();
  ASSERT_NE(dynamic_cast<LazyWritten*>(back.get()), nullptr);
  EXPECT_EQ(lazyBuilds.load(), 2);
  // A contract that does not carry its class's name is a fault of the program, told when it is built.
  EXPECT_THROW(json::TypeRegistry::Resolve("TavrinSCM.Misnamed, TavrinSCM"), std::logic_error);
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.OtherName, TavrinSCM"), nullptr);
}

TEST(TransportRecords, Auth) {
  Auth a;
  a.User = "u";
  EXPECT_EQ(json::Write(a), R"({"User":"u"})");
  a.Token = "secret-token";
  a.ClientVersion = Version("Beta", 0, 9, 0);
  EXPECT_EQ(
      json::Write(a),
      R"({"User":"u","Token":"secret-token","ClientVersion":{"ReleaseName":"Beta","Major":0,"Minor":9,"Patch":0}})");
  // The log form masks the token's value but keeps the member, so a log still shows that one was
  // set.
  EXPECT_EQ(json::WriteForLog(a),
            R"({"User":"u","Token":"***","ClientVersion":{"ReleaseName":"Beta","Major":0,"Minor":9,"Patch":0}})");
  Auth back = json::Read<Auth>(R"({"user":"v","clientversion":{"major":2}})");
  EXPECT_EQ(back.User, "v");
  ASSERT_TRUE(back.ClientVersion);
  // A version read without some members keeps the reader's own for them.
  EXPECT_EQ(*back.ClientVersion, Version("Beta", 2, Version::Current().Minor, Version::Current().Patch));
}

TEST(TransportRecords, EncryptionObjectAndPPK) {
  EncryptionObject e;
  EXPECT_EQ(json::Write(e), "{}");
  e.ObjectType = "TavrinSCM.TavrinKey, TavrinSCM";
  e.ObjectJson = "{\n  \"a\": 1\n}";
  EXPECT_EQ(json::Write(e),
            R"({"ObjectType":"TavrinSCM.TavrinKey, TavrinSCM","ObjectJson":"{\n  \u0022a\u0022: 1\n}"})");
  EXPECT_EQ(json::Read<EncryptionObject>(json::Write(e)).ObjectJson, e.ObjectJson);
  PPKObjectWrapper p;
  p.K = "k";
  // The bytes 01 02 03 split into the six-bit values 0, 16, 8 and 3, which Base64 writes as
  // "AQID". In the log form this member is masked and K is not.
  p.D = Bytes{1, 2, 3};
  EXPECT_EQ(json::Write(p), R"({"K":"k","D":"AQID"})");
  EXPECT_EQ(json::WriteForLog(p), R"({"K":"k","D":"***"})");
}

TEST(Versions, CurrentAndJson) {
  Version v;
  // Pins the version that a default-constructed object carries, so a change of those defaults has
  // to be made here as well.
  EXPECT_EQ(v.ToString(), "Beta.0.8.7");
  EXPECT_EQ(json::Write(Version("Beta", 0, 9, 0)), R"({"ReleaseName":"Beta","Major":0,"Minor":9,"Patch":0})");
  EXPECT_EQ(json::Write(Version(std::nullopt, 0, 0, 0)), R"({"Major":0,"Minor":0,"Patch":0})");
  Version r = json::Read<Version>(R"({"Major":1,"Minor":2,"Patch":3})");
  EXPECT_EQ(r, Version("Beta", 1, 2, 3));
  Version n = json::Read<Version>(R"({"ReleaseName":null,"Major":1,"Minor":2,"Patch":3})");
  EXPECT_FALSE(n.ReleaseName);
}

TEST(Versions, Compatibility) {
  // The first argument is the client, the second the server. Taking them by value gives the lambda
  // objects whose addresses are valid for the call.
  auto ok = [](Version c, Version s) { return Version::IsClientCompatibleWithServer(&c, &s); };
  // With major 0 the minor numbers must be equal, whichever side is ahead, and the server may be
  // ahead in patch but not behind.
  EXPECT_TRUE(ok({"Beta", 0, 8, 7}, {"Beta", 0, 8, 7}));
  EXPECT_TRUE(ok({"Beta", 0, 8, 7}, {"Beta", 0, 8, 9}));
  EXPECT_FALSE(ok({"Beta", 0, 8, 7}, {"Beta", 0, 8, 6}));
  EXPECT_FALSE(ok({"Beta", 0, 9, 0}, {"Beta", 0, 8, 7}));
  EXPECT_FALSE(ok({"Beta", 0, 8, 7}, {"Beta", 0, 9, 0}));
  // With major 1 the minor may differ in one direction: a client at 1.3 works with a server at
  // 1.2, but not with one at 1.4.
  EXPECT_TRUE(ok({"Stable", 1, 3, 0}, {"Stable", 1, 2, 9}));
  EXPECT_FALSE(ok({"Stable", 1, 3, 0}, {"Stable", 1, 4, 0}));
  // Release name and major have to match on both sides; two missing names count as a match.
  EXPECT_FALSE(ok({"Stable", 1, 2, 0}, {"Beta", 1, 2, 0}));
  EXPECT_FALSE(ok({"Beta", 1, 2, 0}, {"Beta", 2, 2, 0}));
  EXPECT_TRUE(ok({std::nullopt, 1, 2, 0}, {std::nullopt, 1, 2, 0}));
  Version v("Beta", 0, 8, 7);
  EXPECT_FALSE(Version::IsClientCompatibleWithServer(nullptr, &v));
  EXPECT_FALSE(Version::IsClientCompatibleWithServer(&v, nullptr));
  EXPECT_FALSE(Version::IsVersionAtLeast(nullptr, 0, 0, 0));
  EXPECT_TRUE(Version::IsVersionAtLeast(&v, 0, 8, 7));
  EXPECT_FALSE(Version::IsVersionAtLeast(&v, 0, 8, 8));
  // The release name plays no part: 1.0.0 is newer than 0.9.9 whatever the names, and equal
  // versions are not newer.
  EXPECT_TRUE(Version::IsVersionNewerThan(Version("A", 1, 0, 0), Version("B", 0, 9, 9)));
  EXPECT_FALSE(Version::IsVersionNewerThan(v, v));
}

TEST(Versions, InformationalVersionParsing) {
  // 4, 5 and 6 are the fallback. None of the texts below spells them, so a result of 4.5.6 means
  // that the text was not accepted.
  auto p = [](const char* text) {
    auto t = Version::ParseInformationalVersion(text, 4, 5, 6);
    return std::to_string(t.Major) + "." + std::to_string(t.Minor) + "." + std::to_string(t.Patch);
  };
  EXPECT_EQ(p("0.8.7-beta.20240101.abc+build.5"), "0.8.7");
  EXPECT_EQ(p("1.2.3.4"), "1.2.3");
  EXPECT_EQ(p("1. 2 .3"), "1.2.3");
  // The fallback replaces the whole version and not a single part: "2.0" gives 4.5.6, not 2.0.6.
  EXPECT_EQ(p("2.0"), "4.5.6");
  EXPECT_EQ(p("1.2.x"), "4.5.6");
  EXPECT_EQ(p(""), "4.5.6");
  EXPECT_EQ(p("  "), "4.5.6");
  auto neg = Version::ParseInformationalVersion("", 1, 2, -1);
  EXPECT_EQ(neg.Patch, 0);
}

TEST(Hash, ReferenceValues) {
  EXPECT_EQ(TavrinStringExtension::TavrinHashCode(std::u16string_view(u"")), 757602046);
  // The hash is signed, so it is cast before being compared with a value whose top bit is set,
  // such as 0xCDCAB7BD.
  EXPECT_EQ(static_cast<std::uint32_t>(TavrinStringExtension::TavrinHashCode(u"a")), 0xCDCAB7BDu);
  EXPECT_EQ(static_cast<std::uint32_t>(TavrinStringExtension::TavrinHashCode(u"ab")), 0x37ED7A47u);
  EXPECT_EQ(TavrinStringExtension::TavrinHashCode(u"abc"), -320589142);
  EXPECT_EQ(TavrinStringExtension::TavrinHashCode(std::string_view("abc")), -320589142);
  EXPECT_NE(TavrinStringExtension::TavrinHashCode(u"ab"), TavrinStringExtension::TavrinHashCode(u"ba"));
  // Code units, not characters: a surrogate pair hashes as its two units.
  EXPECT_EQ(TavrinStringExtension::TavrinHashCode(std::string_view("\xF0\x9F\x98\x80")),
            TavrinStringExtension::TavrinHashCode(u"\xD83D\xDE00"));
  // C3 A9 is two bytes but one code unit: (0x03 << 6) | 0x29 = 0xE9. UTF-8 text therefore has to
  // hash by its UTF-16 units, not its bytes.
  EXPECT_EQ(TavrinStringExtension::TavrinHashCode(std::string_view("\xC3\xA9")),
            TavrinStringExtension::TavrinHashCode(u"\u00E9"));
}

TEST(JsonHelpers, RaisingAndNonRaising) {
  Unregistered u;
  try {
    Utils::SerializeJson(static_cast<const json::Record&>(u));
    FAIL();
  } catch (const json::JsonException& e) {
    EXPECT_NE(std::string(e.what()).find("tavrin::jsontest::Unregistered"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Utils::SerializeObjectToJsonString(Registered{}), R"({"X":1})");
  // Both broken text and a value of the wrong type give nullptr here, while DeserializeJson throws
  // on the latter.
  EXPECT_EQ(Utils::DeserializeFromJsonString<Registered>(R"({"X":)"), nullptr);
  EXPECT_EQ(Utils::DeserializeFromJsonString<Registered>(R"({"X":"2"})"), nullptr);
  EXPECT_THROW(Utils::DeserializeJson<Registered>(R"({"X":"2"})"), json::JsonException);
  EXPECT_EQ(Utils::DeserializeJson<Registered>(R"({"x":2})")->X, 2);
  Auth a;
  a.User = "J\xC3\xA9r\xC3\xB4me";
  EXPECT_EQ(Utils::SerializeJson(a, true), "{\n  \"User\": \"J\\u00E9r\\u00F4me\"\n}");
}

TEST(JsonHelpers, IndentedLayout) {
  // Two spaces per level and one after each colon, with empty arrays and objects kept closed on
  // one line.
  EXPECT_EQ(json::Indent(R"({"a":[1,{"b":[],"c":{}},"x"],"d":null,"e":true})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": [],\n      \"c\": {}\n    },\n    \"x\"\n  ],\n  \"d\": "
            "null,\n  \"e\": true\n}");
  EXPECT_EQ(json::Indent("{}"), "{}");
  EXPECT_EQ(json::Indent("[]"), "[]");
  EXPECT_EQ(json::Indent("5"), "5");
  EXPECT_THROW(json::Indent("{"), json::JsonException);
}

}  // namespace tavrin::jsontest
