/*
 * Checks how "host:port" texts are parsed, combined and resolved, and how certificates are matched
 * by thumbprint, by pin and by allowed usage. The parsing tests work on plain strings, while the
 * resolution test asks the resolver and writes to a hostname cache kept behind static calls, so
 * its steps depend on their order. The certificate tests generate fresh certificates on each run
 * and take the expected thumbprints from them instead of from fixed text. The usage test also
 * starts the openssl program to get certificates with chosen extensions.
 */
#include <gtest/gtest.h>

#include "Common/crypto/Crypto.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

TEST(EndpointTest, ParseEndpointCases) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // Blanks are accepted around the port but kept in the host, so " host:+12" gives " host" and 12.
  // A sign is accepted too and the port is not range-checked here: "-5" parses as -5. A second
  // colon is refused, which rules out bare IPv6 addresses such as "::1", and so is a number too
  // large for an int.
  const Case cases[] = {
      {"server:8666", true, "server", 8666},
      {":8666", true, "", 8666},
      {"host: 8667 ", true, "host", 8667},
      {" host:+12", true, " host", 12},
      {"host:-5", true, "host", -5},
      {"host", false, "invalid", -1},
      {"a:b:8666", false, "invalid", -1},
      {"::1", false, "invalid", -1},
      {"host:", false, "invalid", -1},
      {"host:86x", false, "invalid", -1},
      {"host:99999999999", false, "invalid", -1},
  };
  for (const auto& c : cases) {
    // Both start at values no row expects, so a failed parse passes only if it overwrites them
    // with "invalid" and -1.
    std::string host = "x";
    int port = 0;
    EXPECT_EQ(Utils::ParseEndpoint(c.text, host, port), c.ok) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(EndpointTest, FileServerEndpointsFromServerHost) {
  std::string result;
  // The host comes from the first endpoint and the port from the second; the blanks around the
  // first do not reach the result.
  EXPECT_TRUE(Utils::TryBuildEndpointFromServerHost(" scm.example:8666 ", "127.0.0.1:8667", result));
  EXPECT_EQ(result, "scm.example:8667");
  // Each refusal has its own cause: port 0, an empty host, an empty server endpoint, and a second
  // endpoint that does not parse.
  EXPECT_FALSE(Utils::TryBuildEndpointFromServerHost("scm.example:8666", "127.0.0.1:0", result));
  EXPECT_FALSE(Utils::TryBuildEndpointFromServerHost(":8666", "127.0.0.1:8667", result));
  EXPECT_FALSE(Utils::TryBuildEndpointFromServerHost("", "127.0.0.1:8667", result));
  EXPECT_FALSE(Utils::TryBuildEndpointFromServerHost("scm:8666", "nonsense", result));

  // Only the ports of this list count: "x:8669" makes 8669 known whatever its host, and the
  // malformed entry does not spoil the lookup.
  const std::vector<std::string> known = {"10.0.0.5:8667", "garbage", "x:8669"};
  // Host names compare without regard to case. The next two calls break one condition each:
  // another host with a known port, then the right host with the unlisted port 9000.
  EXPECT_TRUE(Utils::IsEndpointUsingServerHostAndKnownFsPort("SCM.example:8666", "scm.EXAMPLE:8669", &known));
  EXPECT_FALSE(Utils::IsEndpointUsingServerHostAndKnownFsPort("scm:8666", "other:8669", &known));
  EXPECT_FALSE(Utils::IsEndpointUsingServerHostAndKnownFsPort("scm:8666", "scm:9000", &known));
  const std::vector<std::string> none;
  // An empty list and a null one both mean that no port is known, so even an equal host is
  // refused.
  EXPECT_FALSE(Utils::IsEndpointUsingServerHostAndKnownFsPort("scm:8666", "scm:8669", &none));
  EXPECT_FALSE(Utils::IsEndpointUsingServerHostAndKnownFsPort("scm:8666", "scm:8669", nullptr));
}

TEST(EndpointTest, ResolutionUsesTheCache) {
  // Entries left by earlier lookups in this process would otherwise decide the results below.
  Utils::InvalidateHostnameIPCache();
  std::string address;
  int port = 0;
  auto r = Utils::ResolveEndpoint(std::string("localhost:8666"), address, port);
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, 8666);
  std::string cached;
  EXPECT_TRUE(Utils::FetchHostnameIPFromCache("localhost", cached));
  // Cache keys are case-sensitive, unlike the host comparison in the endpoint check above.
  EXPECT_FALSE(Utils::FetchHostnameIPFromCache("LOCALHOST", cached));

  // A cached host is not asked of the resolver again (this name would not resolve).
  Utils::StoreHostnameIPToCache("cached.invalid", "10.9.8.7");
  r = Utils::ResolveEndpoint(std::string("cached.invalid:1"), address, port);
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(address, "10.9.8.7");
  // Dropping the entry and asking for the same name again shows that the address above came from
  // the cache.
  Utils::InvalidateHostnameIPCache();
  r = Utils::ResolveEndpoint(std::string("cached.invalid:1"), address, port);
  EXPECT_EQ(r.Code, 0x83000004u);
  EXPECT_TRUE(r.Message.has_value());
  EXPECT_EQ(address, "invalid");

  // The same failure through the wrapper, which reports a ResultCode in place of the raw number.
  const TavrinResult result = Utils::ResolveEndpointToIPAddress(std::string("cached.invalid:1"), address, port);
  EXPECT_EQ(result.Code, ResultCode::CannotResolveHost);
  EXPECT_TRUE(result.Msg.has_value());
  EXPECT_EQ(Utils::ResolveEndpointToIPAddress(std::string("localhost:2"), address, port).Code, ResultCode::Ok);
  EXPECT_EQ(Utils::GetErrorCodeDescription(ResultCode::CannotResolveHost), "Failed to resolve host name");

  // A missing endpoint gives the same code as a failed lookup but carries no message, so callers
  // cannot count on a text being there.
  r = Utils::ResolveEndpoint(std::nullopt, address, port);
  EXPECT_EQ(r.Code, 0x83000004u);
  EXPECT_FALSE(r.Message.has_value());
  EXPECT_EQ(port, -1);
  EXPECT_EQ(Utils::ResolveEndpoint(std::string("no-port"), address, port).Code, 0x83000004u);
  // An IPv6-only answer holds no IPv4 address.
  if (std::string(testing::ReadFile("/etc/hosts")).find("ip6-localhost") != std::string::npos) {
    // The name resolves, so the code differs from the 0x83000004 of a failed lookup. The check
    // runs only where the hosts file defines the name.
    EXPECT_EQ(Utils::ResolveEndpoint(std::string("ip6-localhost:1"), address, port).Code, 0xFFFFFFFFu);
  }
}

// ---- Certificate checks ----

TEST(CertificateChecksTest, ThumbprintMatchingIgnoresSeparatorsAndCase) {
  const X509Certificate cert = Crypto::GenerateSelfSignedCertificate();
  const std::string sha256 = *Utils::GetSha256ThumbprintFromCertificate(cert);
  const std::string sha1 = *Utils::GetSha1ThumbprintFromCertificate(cert);
  // Two hex digits for each byte: 32 bytes of SHA-256 give 64 digits, 20 bytes of SHA-1 give 40.
  EXPECT_EQ(sha256.size(), 64u);
  EXPECT_EQ(sha1.size(), 40u);
  for (char c : sha256) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  EXPECT_FALSE(Utils::GetSha256ThumbprintFromCertificate(X509Certificate()).has_value());

  // Rewrites a thumbprint as separated pairs: "AB12" with ":" and lower set becomes "ab:12".
  auto joined = [](const std::string& hex, const std::string& sep, bool lower) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      if (i) out += sep;
      std::string pair = hex.substr(i, 2);
      if (lower)
        for (char& c : pair) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += pair;
    }
    return out;
  };
  // The no-break space is two bytes in UTF-8, so dropping single ASCII separators would not be
  // enough for that form.
  for (const auto& form : {joined(sha256, ":", false), joined(sha256, "-", true), joined(sha256, " ", true),
                           joined(sha256, "\xC2\xA0", false) /* no-break space */, " " + sha256 + "\t"}) {
    EXPECT_TRUE(Utils::DoesCertificateSha256ThumbprintMatch(cert, form)) << form;
  }
  // One digit short, one digit too many and only blanks: the match needs the full length, never a
  // prefix.
  EXPECT_FALSE(Utils::DoesCertificateSha256ThumbprintMatch(cert, sha256.substr(0, 63)));
  EXPECT_FALSE(Utils::DoesCertificateSha256ThumbprintMatch(cert, sha256 + "0"));
  EXPECT_FALSE(Utils::DoesCertificateSha256ThumbprintMatch(cert, "   "));
  EXPECT_FALSE(Utils::DoesCertificateSha256ThumbprintMatch(X509Certificate(), sha256));
  std::string other = sha256;
  // The replacement always differs from the digit it replaces: 'A' becomes 'B', and anything else
  // becomes 'A'.
  other[10] = other[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Utils::DoesCertificateSha256ThumbprintMatch(cert, other));
  // This version (0.8.7) still honours SHA-1 pins.
  EXPECT_TRUE(Utils::DoesCertificateSha1ThumbprintMatch(cert, joined(sha1, ":", true)));
  EXPECT_FALSE(Utils::DoesCertificateSha1ThumbprintMatch(cert, sha256));
}

// The one pin check every pinned peer goes through: the SHA-256 pin when one is given, else the
// SHA-1 pin; a pin that names another certificate, or no pin at all, never matches.
TEST(CertificateChecksTest, APinIsCheckedByItsSha256ThumbprintElseByItsSha1One) {
  const X509Certificate cert = Crypto::GenerateSelfSignedCertificate();
  const std::string sha256 = cert.Sha256Thumbprint();
  const std::string sha1 = cert.Sha1Thumbprint();
  std::string written;  // the SHA-256 pin as a user may write it: lower case, pairs apart
  // Walks the digits two at a time, with a colon before each pair but the first, so "AB12" becomes
  // "ab:12".
  for (std::size_t i = 0; i < sha256.size(); i += 2)
    written += (i ? ":" : "") + std::string(1, static_cast<char>(std::tolower(sha256[i]))) +
               static_cast<char>(std::tolower(sha256[i + 1]));
  const X509Certificate other = Crypto::GenerateSelfSignedCertificate();
  using Pin = Utils::PinnedThumbprint;
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::optional<std::string> sha256;
    std::optional<std::string> sha1;
    Pin pinned;
    bool matches;
  };
  // The choice of pin depends on which text is not blank, not on its length or on whether it
  // matches. SHA-1 digits in the SHA-256 place therefore count as a SHA-256 pin and fail, and a
  // wrong SHA-256 pin is not rescued by a correct SHA-1 one. A blank SHA-256 pin counts as absent
  // and lets the SHA-1 pin decide.
  const Case cases[] = {
      {"SHA-256 alone", sha256, none, Pin::Sha256, true},
      {"SHA-256 in lower case with colons", written, none, Pin::Sha256, true},
      {"SHA-256 of another certificate", other.Sha256Thumbprint(), none, Pin::Sha256, false},
      {"SHA-256 of another, SHA-1 of this one", other.Sha256Thumbprint(), sha1, Pin::Sha256, false},
      {"SHA-256 of this one, SHA-1 of another", sha256, other.Sha1Thumbprint(), Pin::Sha256, true},
      {"SHA-1 alone (honoured before 0.9.0)", none, sha1, Pin::Sha1, true},
      {"blank SHA-256, SHA-1", std::string(" \t"), sha1, Pin::Sha1, true},
      {"blank SHA-256, SHA-1 of another", std::string(""), other.Sha1Thumbprint(), Pin::Sha1, false},
      {"SHA-1 digits given as SHA-256", sha1, none, Pin::Sha256, false},
      {"no pin", none, none, Pin::None, false},
      {"blank pins", std::string(" "), std::string(""), Pin::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utils::WhichThumbprintIsPinned(c.sha256, c.sha1), c.pinned);
    EXPECT_EQ(Utils::MatchesPinnedThumbprint(cert, c.sha256, c.sha1), c.matches);
    // An empty certificate must fail in each row, including those whose pin matches the real one.
    EXPECT_FALSE(Utils::MatchesPinnedThumbprint(X509Certificate(), c.sha256, c.sha1)) << "no certificate";
  }
}

TEST(CertificateChecksTest, UsagesComeFromTheExtensions) {
  const X509Certificate self = Crypto::GenerateSelfSignedCertificate();
  EXPECT_TRUE(Utils::CanCertificateBeUsedForServerAuth(self));
  // The generated certificate names server authentication alone, so it cannot stand in for a
  // client certificate.
  EXPECT_FALSE(Utils::CanCertificateBeUsedForClientAuth(self));
  EXPECT_EQ(Utils::GetCertificateUsages(self), "KeyEncipherment, DigitalSignature, Server Authentication");
  EXPECT_FALSE(Utils::CanCertificateBeUsedForServerAuth(X509Certificate()));

  testing::TempDir dir;
  // Makes a self-signed certificate with the given extensions and loads its PEM file; the private
  // key stays in the folder and is not loaded. -nodes leaves that key unencrypted, so openssl does
  // not stop for a passphrase. The exit code is checked with EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  auto make = [&](const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"openssl",  "req",
                                     "-x509",    "-newkey",
                                     "rsa:2048", "-nodes",
                                     "-subj",    "/CN=" + name,
                                     "-keyout",  (dir.path() / (name + ".key")).string(),
                                     "-out",     (dir.path() / (name + ".pem")).string(),
                                     "-days",    "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(testing::RunProcess(args).exitCode, 0) << name;
    const std::string pem = testing::ReadFile(dir.path() / (name + ".pem"));
    return X509Certificate::FromEncoded(std::vector<std::uint8_t>(pem.begin(), pem.end()));
  };
  const X509Certificate both = make("both", {"-addext", "extendedKeyUsage=clientAuth,serverAuth", "-addext",
                                             "keyUsage=critical,digitalSignature,keyCertSign,cRLSign"});
  EXPECT_TRUE(Utils::CanCertificateBeUsedForServerAuth(both));
  EXPECT_TRUE(Utils::CanCertificateBeUsedForClientAuth(both));
  // Key usages come first, in a fixed order rather than the one passed to openssl:
  // digitalSignature was given first and is listed last. The extended usages follow in the order
  // given, client before server.
  EXPECT_EQ(Utils::GetCertificateUsages(both),
            "CrlSign, KeyCertSign, DigitalSignature, Client Authentication, Server Authentication");
  // Without the enhanced-key-usage extension neither check passes.
  const X509Certificate plain = make("plain", {"-addext", "keyUsage=digitalSignature"});
  // A key usage of digitalSignature does not make up for the absent extension.
  EXPECT_FALSE(Utils::CanCertificateBeUsedForServerAuth(plain));
  EXPECT_FALSE(Utils::CanCertificateBeUsedForClientAuth(plain));
  EXPECT_EQ(Utils::GetCertificateUsages(plain), "DigitalSignature");
}

}  // namespace
}  // namespace tavrin
