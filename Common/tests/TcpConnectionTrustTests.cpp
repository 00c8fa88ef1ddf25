// Certificate trust at connection set-up, against real OpenSSL peers: our client against
// `openssl s_server` (pins, chain trust, host names, usages, dates) and `openssl s_client`
// against our listener (client certificate required, any accepted).
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "Common/tests/TransportTestSupport.h"

namespace tavrin {
namespace {

using namespace transporttest;
using namespace std::chrono_literals;

// The argument is taken by value, so the caller's string stays as it is. The lambda takes unsigned
// char because std::tolower is undefined for negative values, which a plain char can hold.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One `openssl s_server` presenting a certificate and requiring a client certificate.
class OpenSslServer {
 public:
  // The port is chosen in the initialiser list because the command line is built from it, and the
  // output path is set before the child starts because the child writes there. The stem picks the
  // certificate and key written by SetUpTestSuite, so a new stem needs a WritePem call first. With
  // "-Verify" s_server demands a client certificate but goes on when it cannot verify it, which is
  // why the self-signed client_ gets through.
  OpenSslServer(const fs::path& dir, const std::string& stem, std::vector<std::string> extra = {}) : port_(FreePort()) {
    output_ = dir / (stem + "-s_server.out");
    std::vector<std::string> argv{"openssl", "s_server",
                                  "-accept", "127.0.0.1:" + std::to_string(port_),
                                  "-cert",   (dir / (stem + ".pem")).string(),
                                  "-key",    (dir / (stem + ".key")).string(),
                                  "-Verify", "1"};
    // Extra options follow the fixed ones, so a test can add a protocol limit or a chain file
    // without restating the address, certificate and key.
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<transporttest::ChildProcess>(argv, output_);
    // s_server prints ACCEPT once it is listening, so connecting earlier could be refused. If the
    // word does not appear within 10 seconds ready_ becomes false and the constructor still
    // returns; tests must therefore assert Ready() before they connect, and they print Output() to
    // show why it failed.
    ready_ = WaitUntil([&] { return ReadFile(output_).find("ACCEPT") != std::string::npos; }, 10000ms);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Output() const { return ReadFile(output_); }

 private:
  int port_;
  fs::path output_;
  std::unique_ptr<transporttest::ChildProcess> child_;
  bool ready_ = false;
};

// The certificates are costly to set up and read-only to the tests, so they are static and shared
// by a whole suite. ListenerInteropTest derives from this class and is a suite of its own, so
// gtest runs the set-up and tear-down again for it, with a fresh directory and fresh certificates.
class TrustTest : public ::testing::Test {
 protected:
  // Order matters here: ca_ must exist before any certificate that names it as issuer, because the
  // pointer is read when MakeCertificate is called. The directory must exist before the WritePem
  // calls at the end.
  static void SetUpTestSuite() {
    json::RegisterJsonEngineTypes();
    TestLog::Instance();
    dir_ = new fs::path(MakeTempDir("trust"));
    ca_ = new X509Certificate(MakeCertificate(
        {.commonName = "Tavrin Test CA", .isAuthority = true, .extendedUsages = {}, .subjectAltNames = ""}));
    // Signed by the CA, for server authentication, naming 127.0.0.1 and localhost.
    server_ = new X509Certificate(MakeCertificate({.commonName = "trusted-server", .issuer = ca_}));
    // Signed by the CA but naming another host only.
    otherHost_ = new X509Certificate(
        MakeCertificate({.commonName = "other-host", .subjectAltNames = "DNS:elsewhere.example", .issuer = ca_}));
    // Self-signed for client authentication only.
    clientOnly_ = new X509Certificate(MakeCertificate({.commonName = "client-only", .extendedUsages = {"clientAuth"}}));
    // Signed by the CA and naming 127.0.0.1, but for client authentication only.
    caClientOnly_ = new X509Certificate(
        MakeCertificate({.commonName = "ca-client-only", .extendedUsages = {"clientAuth"}, .issuer = ca_}));
    // Self-signed and expired a minute ago.
    expired_ = new X509Certificate(
        MakeCertificate({.commonName = "expired", .notBeforeSeconds = -2 * 86400, .notAfterSeconds = -60}));
    // The certificate our side presents in Connect and ConnectResuming. It has no issuer and is
    // therefore self-signed; the openssl s_client tests use its PEM files too.
    client_ = new X509Certificate(MakeCertificate({.commonName = "interop-client", .extendedUsages = {"clientAuth"}}));
    // The stems are looked up again as "<stem>.pem" and "<stem>.key" by OpenSslServer and by the
    // s_client command lines, so renaming one here means renaming it there.
    WritePem(*dir_, "ca", *ca_);
    WritePem(*dir_, "server", *server_);
    WritePem(*dir_, "other", *otherHost_);
    WritePem(*dir_, "clientonly", *clientOnly_);
    WritePem(*dir_, "caclientonly", *caClientOnly_);
    WritePem(*dir_, "expired", *expired_);
    WritePem(*dir_, "client", *client_);
  }
  // Everything is freed and set back to null so that the next suite built on this fixture can fill
  // the same statics again.
  static void TearDownTestSuite() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec instead of throwing, so
    // a leftover file cannot stop the certificates below from being freed.
    fs::remove_all(*dir_, ec);
    // The list holds the addresses of the static pointers, not their values, so that the loop can
    // both delete each certificate and null the static itself. A certificate added to the fixture
    // has to be added here as well.
    for (auto** certificate : {&ca_, &server_, &otherHost_, &clientOnly_, &caClientOnly_, &expired_, &client_}) {
      delete *certificate;
      *certificate = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }

  // The outcome of one set-up. The link is kept even when ok is false, because the tests read the
  // fault and validation details from it afterwards.
  struct Attempt {
    bool ok = false;
    TcpConnection::Ptr link;
    std::string logger;
  };

  // Runs one client set-up to its end and returns what happened, successful or not. An empty
  // optional means no pin of that kind; mustTrust asks for chain trust, and trustCa makes the test
  // CA a trusted root for this link alone. A caller that expects failure should check ok rather
  // than assume a usable link.
  Attempt Connect(int port, bool mustTrust, std::optional<std::string> sha256, std::optional<std::string> sha1,
                  bool trustCa = false, const std::string& host = "127.0.0.1") {
    Attempt attempt;
    // A logger name of its own for each attempt keeps the log checks from matching lines that
    // another attempt wrote.
    attempt.logger = UniqueLoggerName("trust-client");
    attempt.link =
        TcpConnection::Create(&LogManager::GetLogger(attempt.logger), TcpConnectionFrameLimits::ServerConnection(),
                              TcpConnectionTimeouts::Default(), false);
    // The roots must be in place before SetUpAsClientSide, since the server's certificate is
    // judged during that call.
    if (trustCa) attempt.link->SetTrustedCertificateAuthorities({*ca_});
    attempt.ok = attempt.link->SetUpAsClientSide(host, port, *client_, mustTrust, std::move(sha256), std::move(sha1));
    return attempt;
  }

  // Looks for one whole line, level included, under the attempt's logger. Without an available
  // TestLog the answer is true, so the log expectations then hold trivially and the tests rest on
  // the link's own state.
  static bool Logged(const Attempt& a, const std::string& line) {
    return !TestLog::Instance().Available() || TestLog::Instance().Has(a.logger, line);
  }
  // For lines whose tail is not fixed, such as a chain status text supplied while the chain is
  // checked.
  static bool LoggedPrefix(const Attempt& a, const std::string& prefix) {
    return !TestLog::Instance().Available() || TestLog::Instance().HasPrefix(a.logger, prefix);
  }
  // Also true without a TestLog: the availability test comes first, so the absence of a line is
  // checked just where lines can be read at all.
  static bool NothingLoggedWith(const Attempt& a, const std::string& prefix) {
    return !TestLog::Instance().Available() || !TestLog::Instance().HasPrefix(a.logger, prefix);
  }

  static fs::path* dir_;
  static X509Certificate* ca_;
  static X509Certificate* server_;
  static X509Certificate* otherHost_;
  static X509Certificate* clientOnly_;
  static X509Certificate* caClientOnly_;
  static X509Certificate* expired_;
  static X509Certificate* client_;
};

// Static members that are not inline need a definition outside the class. They start as null and
// hold objects only between SetUpTestSuite and TearDownTestSuite.
fs::path* TrustTest::dir_ = nullptr;
X509Certificate* TrustTest::ca_ = nullptr;
X509Certificate* TrustTest::server_ = nullptr;
X509Certificate* TrustTest::otherHost_ = nullptr;
X509Certificate* TrustTest::clientOnly_ = nullptr;
X509Certificate* TrustTest::caClientOnly_ = nullptr;
X509Certificate* TrustTest::expired_ = nullptr;
X509Certificate* TrustTest::client_ = nullptr;

// Log lines are matched as level, bar and message, with the level filling five characters: "ERROR"
// fits exactly, while " WARN" and " INFO" carry a leading blank. Dropping that blank in an
// expectation makes it miss the line.
const char* const kRejected =
    "ERROR|Client-side SSL authentication failed. The remote certificate was rejected by the provided "
    "RemoteCertificateValidationCallback.";

TEST_F(TrustTest, PinsTakenFromOpenSslFingerprintsMatchAndMismatchesAreExplained) {
  OpenSslServer peer(*dir_, "server");
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  // The pins come from the openssl tool rather than from X509Certificate, so a mistake in our own
  // thumbprint code could not cancel itself out.
  const std::string sha256 = OpenSslFingerprint(*dir_ / "server.pem", "sha256", *dir_ / "fp256.out");
  const std::string sha1 = OpenSslFingerprint(*dir_ / "server.pem", "sha1", *dir_ / "fp1.out");
  ASSERT_EQ(sha256.size(), 95u) << sha256;  // 32 pairs with colons
  // SHA-1 has 20 bytes, printed as 40 hex digits and 19 colons, which makes 59 characters.
  ASSERT_EQ(sha1.size(), 59u) << sha1;

  {  // SHA-256 pin in lower case with ":" separators.
    // Trust is not required here, so the pin alone vouches for the server although its CA is
    // unknown to this link. Case and separators must not matter when the pin is compared.
    auto a = Connect(peer.Port(), false, Lower(sha256), std::nullopt);
    EXPECT_TRUE(a.ok) << a.link->FaultReason();
    EXPECT_TRUE(a.link->Ready());
    EXPECT_FALSE(a.link->ServerCertificateValidationFailed());
    EXPECT_TRUE(NothingLoggedWith(a, " WARN|"));
    // s_server serves one connection at a time, so a link that stayed open would keep the next
    // block's connection waiting.
    a.link->Close();
  }
  {  // SHA-1 pin (honoured by this version).
    auto a = Connect(peer.Port(), false, std::nullopt, sha1);
    EXPECT_TRUE(a.ok) << a.link->FaultReason();
    a.link->Close();
  }
  {  // Both pins: only the SHA-256 one counts, and its mismatch is named.
    // 64 hex digits have the right length for SHA-256, so this is a well-formed pin that simply
    // does not match. The SHA-1 pin beside it is correct, so a set-up that fell back to it would
    // succeed and fail the test.
    const std::string wrong = std::string(64, 'A');
    auto a = Connect(peer.Port(), false, wrong, sha1);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
    EXPECT_EQ(a.link->ServerCertificateValidationError(), "Server certificate SHA-256 thumbprint mismatch. Expected '" +
                                                              wrong + "', received '" + server_->Sha256Thumbprint() +
                                                              "'.");
    EXPECT_TRUE(a.link->Faulted());
    EXPECT_TRUE(a.link->Terminated());
    EXPECT_TRUE(Logged(a, " WARN|Server certificate chain is invalid. Subject=" + server_->Subject()));
    EXPECT_TRUE(Logged(a, kRejected));
  }
  {  // SHA-1 mismatch is named as such.
    // The pin is far too short for SHA-1 and is still reported as a mismatch. The message must
    // quote it as given, with its colon, while the received value is the plain thumbprint.
    auto a = Connect(peer.Port(), false, std::nullopt, "00:11");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.link->ServerCertificateValidationError(),
              "Server certificate SHA-1 thumbprint mismatch. Expected '00:11', "
              "received '" +
                  server_->Sha1Thumbprint() + "'.");
  }
}

TEST_F(TrustTest, ChainTrustNeedsATrustedRootAndTheHostName) {
  OpenSslServer peer(*dir_, "server");
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  {  // The test CA is trusted and the certificate names 127.0.0.1.
    auto a = Connect(peer.Port(), true, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(a.ok) << a.link->FaultReason();
    EXPECT_TRUE(
        Logged(a, " INFO|Server certificate validated: Subject=" + server_->Subject() + ", Issuer=" + ca_->Subject()));
    a.link->Close();
  }
  {  // By host name: it names localhost too.
    // The host passed to the set-up is the name that is checked: "localhost" has to match a DNS
    // name in the certificate, whereas the block above matched an IP address.
    auto a = Connect(peer.Port(), true, std::nullopt, std::nullopt, true, "localhost");
    EXPECT_TRUE(a.ok) << a.link->FaultReason();
    a.link->Close();
  }
  {  // Without the CA the chain does not build: one warning, then one per chain status.
    auto a = Connect(peer.Port(), true, std::nullopt, std::nullopt, false);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
    // The error text describes a pin that did not match or a missing basis for trust. A chain that
    // fails leaves it empty and gives its reasons in the log, so callers have to test the failure
    // flag and not the text.
    EXPECT_FALSE(a.link->ServerCertificateValidationError().has_value());
    EXPECT_TRUE(Logged(a, " WARN|Server certificate chain is invalid. Subject=" + server_->Subject()));
    // The status wording depends on how the chain fails, so the line is checked up to "Status="
    // and no further.
    EXPECT_TRUE(LoggedPrefix(a, " WARN|   Chain element: Subject=" + server_->Subject() + ", Status="));
    EXPECT_TRUE(Logged(a, kRejected));
  }
  {  // A pin and chain trust: both must pass.
    auto a = Connect(peer.Port(), true, server_->Sha256Thumbprint(), std::nullopt, true);
    EXPECT_TRUE(a.ok) << a.link->FaultReason();
    a.link->Close();
  }
}

TEST_F(TrustTest, ChainTrustWithoutAPinChecksTheAddress) {
  OpenSslServer peer(*dir_, "other");
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  {  // Trusted chain, but the certificate names elsewhere.example, not 127.0.0.1.
    auto a = Connect(peer.Port(), true, std::nullopt, std::nullopt, true);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
    // The host is an IP address and is compared with the certificate's IP entries, hence this
    // status. The certificate has a DNS entry for another host and no entry for 127.0.0.1.
    EXPECT_TRUE(
        LoggedPrefix(a, " WARN|   Chain element: Subject=" + otherHost_->Subject() + ", Status=IP address mismatch"));
  }
  {  // Pinned: the pin identifies the server, the chain is still checked, the name is not.
    // The same server and the same address as above; the matching pin is the one difference, and
    // it turns the refusal into success.
    auto a = Connect(peer.Port(), true, otherHost_->Sha256Thumbprint(), std::nullopt, true);
    EXPECT_TRUE(a.ok) << a.link->FaultReason();
    a.link->Close();
  }
}

TEST_F(TrustTest, PinnedCertificateMustAllowServerAuthenticationAndBeInDate) {
  {
    OpenSslServer peer(*dir_, "clientonly");
    ASSERT_TRUE(peer.Ready()) << peer.Output();
    // The pin matches and chain trust is not asked for, so the usage is the one thing left to
    // refuse. This shows that a pin does not switch that check off, and because the pin itself is
    // right no mismatch text is set.
    auto a = Connect(peer.Port(), false, clientOnly_->Sha256Thumbprint(), std::nullopt);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
    EXPECT_FALSE(a.link->ServerCertificateValidationError().has_value());
    EXPECT_TRUE(Logged(a, " WARN|Server certificate chain is invalid. Subject=" + clientOnly_->Subject()));
  }
  {
    OpenSslServer peer(*dir_, "expired");
    ASSERT_TRUE(peer.Ready()) << peer.Output();
    // This certificate has the default usages, the ones the trusted server has too, so its end
    // date a minute ago is what makes a matching pin insufficient.
    auto a = Connect(peer.Port(), false, expired_->Sha256Thumbprint(), std::nullopt);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
    EXPECT_TRUE(Logged(a, " WARN|Server certificate chain is invalid. Subject=" + expired_->Subject()));
  }
}

TEST_F(TrustTest, TrustedChainMustAlsoAllowServerAuthentication) {
  OpenSslServer peer(*dir_, "caclientonly");
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  auto a = Connect(peer.Port(), true, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
  EXPECT_TRUE(Logged(a, " WARN|Server certificate chain is invalid. Subject=" + caClientOnly_->Subject()));
  EXPECT_TRUE(NothingLoggedWith(a, " INFO|Server certificate validated"));
}

TEST_F(TrustTest, EveryCertificateOfATrustedChainMustAllowServerAuthentication) {
  // An intermediate authority restricted to client authentication vouches for no server, even a
  // leaf of its own that names server authentication (as "openssl verify -purpose sslserver" says).
  const X509Certificate intermediate = MakeCertificate({.commonName = "client-only-authority",
                                                        .isAuthority = true,
                                                        .extendedUsages = {"clientAuth"},
                                                        .subjectAltNames = "",
                                                        .issuer = ca_});
  const X509Certificate leaf =
      MakeCertificate({.commonName = "leaf-of-client-only", .extendedUsages = {"serverAuth"}, .issuer = &intermediate});
  WritePem(*dir_, "clientonlyauthority", intermediate);
  WritePem(*dir_, "leafofclientonly", leaf);
  // The server sends the intermediate along with the leaf, which lets the client build leaf,
  // intermediate and CA. Without it the chain would break for want of an issuer, and the refusal
  // would say nothing about usages.
  OpenSslServer peer(*dir_, "leafofclientonly", {"-cert_chain", (*dir_ / "clientonlyauthority.pem").string()});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  auto a = Connect(peer.Port(), true, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
  EXPECT_TRUE(NothingLoggedWith(a, " INFO|Server certificate validated"));
}

TEST_F(TrustTest, ServerOfferingOnlyOldProtocolsIsRefused) {
  // OpenSSL 3 does not negotiate TLS 1.1 at its default security level, so the server's level is
  // lowered to 0. Otherwise the server itself would fail, and not our client's refusal of the old
  // protocol.
  OpenSslServer peer(*dir_, "server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  auto a = Connect(peer.Port(), false, server_->Sha256Thumbprint(), std::nullopt);
  EXPECT_FALSE(a.ok);
  // The pin is correct and the failure comes from the protocol, before any certificate is judged,
  // so it must not be reported as a certificate problem.
  EXPECT_FALSE(a.link->ServerCertificateValidationFailed());
  EXPECT_TRUE(LoggedPrefix(a, "ERROR|Client-side SSL authentication failed. "));
}

TEST_F(TrustTest, UncheckedServerIsRefusedButCanBeProbedForTrustOnFirstUse) {
  OpenSslServer peer(*dir_, "server");
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  {  // No pin and no trust requirement: nothing vouches for the server.
    // The SHA-1 pin consists of blanks and has to count as no pin. If it were compared, the error
    // would speak of a mismatch and not say that the server cannot be verified.
    auto a = Connect(peer.Port(), false, std::nullopt, "  ");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.link->ServerCertificateValidationFailed());
    ASSERT_TRUE(a.link->ServerCertificateValidationError().has_value());
    EXPECT_NE(a.link->ServerCertificateValidationError()->find("cannot be verified"), std::string::npos);
    EXPECT_TRUE(Logged(a, kRejected));
  }
  {  // The probe reads the certificate and never makes the link ready.
    const std::string logger = UniqueLoggerName("probe");
    auto link = TcpConnection::Create(&LogManager::GetLogger(logger), TcpConnectionFrameLimits::ServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
    // The probe gets a link of its own and uses it up: afterwards the link is terminated and
    // refuses commands, so the real connection further down needs a new one. The certificate
    // returned has not been verified; it is there for somebody to approve.
    X509Certificate presented = link->ProbeServerCertificate("127.0.0.1", peer.Port());
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented.Sha256Thumbprint(), server_->Sha256Thumbprint());
    EXPECT_FALSE(link->Ready());
    EXPECT_TRUE(link->Terminated());
    EXPECT_FALSE(link->SendCommand(std::make_shared<Ping>()));
    if (TestLog::Instance().Available()) {
      EXPECT_TRUE(TestLog::Instance().Has(logger, " INFO|Server certificate was automatically accepted: Subject=" +
                                                      server_->Subject() + ", Issuer=" + ca_->Subject()));
    }
    // Then the approved thumbprint is pinned.
    auto a = Connect(peer.Port(), false, presented.Sha256Thumbprint(), std::nullopt);
    EXPECT_TRUE(a.ok);
    a.link->Close();
  }
}

TEST_F(TrustTest, ConnectFailuresAreReported) {
  // FreePort returns a port that is not in use, so the connection fails at the TCP level. No
  // certificate is seen, and the validation flag below must stay false.
  const int port = FreePort();  // nobody listens there
  auto a = Connect(port, false, server_->Sha256Thumbprint(), std::nullopt);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.link->Faulted());
  EXPECT_FALSE(a.link->FaultReason().empty());
  EXPECT_FALSE(a.link->ServerCertificateValidationFailed());
  EXPECT_TRUE(Logged(a, "ERROR|Client-side connection to server failed."));

  // A listener that never answers the handshake: the set-up gives up after its time-out, and a
  // cancellation ends it at once.
  int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which makes bind choose a free port; getsockname
  // reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept. The kernel still completes TCP connections into the backlog of 4,
  // enough for the two links below, so connecting works and the client is left waiting in the TLS
  // handshake.
  ASSERT_EQ(::listen(listening, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  const int silentPort = ntohs(address.sin_port);
  {
    auto link = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
    // Set before the set-up starts, so that the attempt ends after 200 ms and not after the
    // default time-out.
    link->SetClientSetupTimeout(200ms);
    EXPECT_FALSE(
        link->SetUpAsClientSide("127.0.0.1", silentPort, *client_, false, server_->Sha256Thumbprint(), std::nullopt));
    EXPECT_TRUE(link->Faulted());
  }
  {
    auto link = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
    // This link keeps the default time-out, so the fault reason checked at the end tells a
    // cancellation from a time-out. The request comes after 100 ms, to reach a set-up that is
    // already waiting.
    std::stop_source cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel.request_stop();
    });
    EXPECT_FALSE(link->SetUpAsClientSide("127.0.0.1", silentPort, *client_, false, server_->Sha256Thumbprint(),
                                         std::nullopt, cancel.get_token()));
    // A std::thread that is still joinable when destroyed ends the process. The check above is an
    // EXPECT for that reason: an ASSERT would return from the test before this line.
    canceller.join();
    EXPECT_EQ(link->FaultReason(), "The operation was canceled.");
  }
  ::close(listening);
}

// ---------------------------------------------------------------------------------------------
// `openssl s_client` against our listener.

class ListenerInteropTest : public TrustTest {
 protected:
  // Starts a listener on a free loopback port before each test. The address, interval and handlers
  // are set before Start, so no connection can arrive ahead of them; Port() is read afterwards,
  // since port 0 leaves the choice to the system.
  void SetUp() override {
    name_ = UniqueLoggerName("interop-listener");
    listener_ = std::make_unique<TcpConnectionListener>(name_, 0, *server_, TcpConnectionFrameLimits::ServerListener());
    listener_->SetBindAddress("127.0.0.1");
    listener_->SetSweepInterval(50ms);
    // Records who logged in and accepts everybody; a missing record or user name becomes an empty
    // string. The handler runs while the test thread is polling, so users_ is touched only under
    // the mutex.
    listener_->AuthenticateConnection.Set([this](const TcpConnection::Ptr& link) {
      std::lock_guard lock(mutex_);
      auto auth = link->ReceivedAuth();
      users_.push_back(auth && auth->User ? *auth->User : "");
      return true;
    });
    // Keeps each lost link, so that a test can still read its fault state and name after the
    // listener has finished with it.
    listener_->OnConnectionLost.Set([this](const TcpConnection::Ptr& link) {
      std::lock_guard lock(mutex_);
      lost_.push_back(link);
    });
    ASSERT_TRUE(listener_->Start());
  }
  // The handlers use mutex_, users_ and lost_, which are declared after listener_ and so are
  // destroyed before it. Stopping here does it while all of them still exist.
  void TearDown() override { listener_->Stop(); }

  // Returns a copy made under the lock, so that a test can examine it while the handlers go on
  // adding entries.
  std::vector<std::string> Users() {
    std::lock_guard lock(mutex_);
    return users_;
  }
  std::vector<TcpConnection::Ptr> Lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

  // Our client to the listener, pinned to a certificate, offering a kept session (none if empty).
  Attempt ConnectResuming(std::vector<std::uint8_t> session, const X509Certificate& pinned, const char* logger) {
    Attempt attempt;
    attempt.logger = UniqueLoggerName(logger);
    attempt.link =
        TcpConnection::Create(&LogManager::GetLogger(attempt.logger), TcpConnectionFrameLimits::ServerConnection(),
                              TcpConnectionTimeouts::Default(), false);
    // The session has to be handed over before the set-up, because it is offered in the first
    // message of the handshake.
    attempt.link->SetSessionToResume(std::move(session));
    attempt.ok = attempt.link->SetUpAsClientSide("127.0.0.1", listener_->Port(), *client_, false,
                                                 pinned.Sha256Thumbprint(), std::nullopt);
    return attempt;
  }

  std::string name_;
  std::unique_ptr<TcpConnectionListener> listener_;
  std::mutex mutex_;
  std::vector<std::string> users_;
  std::vector<TcpConnection::Ptr> lost_;
};

TEST_F(ListenerInteropTest, OpenSslClientWithCertificateAuthenticates) {
  // "-quiet" silences the session details but also makes s_client ignore the end of its input.
  // "-no_ign_eof" undoes that second effect, so CloseInput below really ends the connection.
  transporttest::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener_->Port()), "-cert",
       (*dir_ / "client.pem").string(), "-key", (*dir_ / "client.key").string(), "-quiet", "-no_ign_eof"},
      *dir_ / "s_client-ok.out");
  // The command is JSON within JSON: ObjectJson is a string that holds the serialised object,
  // hence the escaped quotes. CommandFrame then turns the text into the bytes that are sent.
  const std::string json =
      R"({"ObjectType":"TavrinSCM.Auth, TavrinSCM","ObjectJson":"{\"User\":\"interop\",\"Token\":\"Token\"}"})";
  client.Write(CommandFrame(json));
  ASSERT_TRUE(WaitUntil([&] { return Users().size() == 1; }, 10000ms)) << ReadFile(*dir_ / "s_client-ok.out");
  EXPECT_EQ(Users().front(), "interop");
  auto links = listener_->Connections();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links.front()->RemoteCertificate().Sha256Thumbprint(), client_->Sha256Thumbprint());
  EXPECT_EQ(links.front()->GetSetupState(), TcpConnection::SetupState::Established);
  // Taken while the link is still listed; the log lines checked at the end contain this name.
  const std::string name = links.front()->Name();
  client.CloseInput();  // s_client ends the session
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 1; }, 10000ms));
  // A peer that closes the session in order counts as a terminated connection, not as a fault.
  EXPECT_FALSE(Lost().front()->Faulted());
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().Has(name_, " INFO|Server-side SSL authentication successful on " + name +
                                                   ". Client cert=" + client_->Sha256Thumbprint()));
    EXPECT_TRUE(TestLog::Instance().Has(name_, " INFO|Client terminated connection: " + name));
  }
}

TEST_F(ListenerInteropTest, OpenSslClientWithoutCertificateIsRefused) {
  transporttest::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener_->Port()), "-quiet", "-no_ign_eof"},
      *dir_ / "s_client-nocert.out");
  // Under TLS 1.3 a client completes its side of the handshake before the server rejects the
  // missing certificate, so the refusal is observed at the listener. A link that fails its
  // handshake is reported as lost too, although no user was ever authenticated on it.
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 1; }, 10000ms));
  auto link = Lost().front();
  EXPECT_TRUE(link->Faulted());
  EXPECT_FALSE(link->Ready());
  EXPECT_TRUE(Users().empty());
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().Has(name_, "ERROR|Server-side SSL authentication failed: " + link->FaultReason()));
    EXPECT_TRUE(
        TestLog::Instance().Has(name_, " INFO|Client faulted: " + link->Name() + " (" + link->FaultReason() + ")"));
  }
  client.CloseInput();
  EXPECT_GE(client.Wait(10000ms), 0);
}

// A TLS 1.2 link is never resumed: OpenSSL's client reconnects with its session five times, and
// each link is a new one.
TEST_F(ListenerInteropTest, ATls12SessionIsNotResumed) {
  // "-quiet" is left out here because the count below depends on the session lines s_client prints
  // for each connection.
  const std::string output = transporttest::RunToEnd(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener_->Port()), "-tls1_2", "-reconnect",
       "-cert", (*dir_ / "client.pem").string(), "-key", (*dir_ / "client.key").string()},
      *dir_ / "s_client-tls12.out");
  std::size_t links = 0;
  // The leading line break ties the match to the start of a line, and the search resumes one
  // character after each hit. One first connection and five reconnects give 1 + 5 = 6 "New" lines.
  for (std::size_t at = output.find("\nNew, TLSv1.2"); at != std::string::npos;
       at = output.find("\nNew, TLSv1.2", at + 1))
    ++links;
  EXPECT_EQ(links, 6u) << output;
  EXPECT_EQ(output.find("\nReused,"), std::string::npos) << output;
}

// Our client against our listener: the session of a first link resumes on the next ones, and a
// resumed link's certificate is still checked against the pin.
TEST_F(ListenerInteropTest, ASessionResumesAndItsCertificateIsStillChecked) {
  auto connect = [&](std::vector<std::uint8_t> session, const X509Certificate& pinned) {
    return ConnectResuming(std::move(session), pinned, "resume-client");
  };
  Attempt first = connect({}, *server_);
  ASSERT_TRUE(first.ok) << first.link->FaultReason();
  EXPECT_FALSE(first.link->ResumedSession());
  // A TLS 1.3 server sends its session tickets after the handshake, so the session may not be
  // there when the set-up returns. It has to be copied before the link is closed.
  ASSERT_TRUE(WaitUntil([&] { return !first.link->ResumableSession().empty(); }, 10000ms));
  const std::vector<std::uint8_t> session = first.link->ResumableSession();
  first.link->Close();

  // Resumed: no certificate travels, and both ends report the ones of the first handshake.
  Attempt resumed = connect(session, *server_);
  ASSERT_TRUE(resumed.ok) << resumed.link->FaultReason();
  EXPECT_TRUE(resumed.link->ResumedSession());
  EXPECT_EQ(resumed.link->RemoteCertificate().Sha256Thumbprint(), server_->Sha256Thumbprint());
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& link : listener_->Connections())
          // A link still in its handshake has none yet.
          if (const X509Certificate remote = link->RemoteCertificate();
              remote && remote.Sha256Thumbprint() == client_->Sha256Thumbprint())
            return true;
        return false;
      },
      10000ms));
  resumed.link->Close();

  // The same session with another pin: the server resumes it, the client refuses the certificate.
  Attempt otherPin = connect(session, *otherHost_);
  EXPECT_FALSE(otherPin.ok);
  EXPECT_TRUE(otherPin.link->ServerCertificateValidationFailed());
  ASSERT_TRUE(otherPin.link->ServerCertificateValidationError().has_value());
  // No certificate was sent on this connection, yet the message must name the server's thumbprint.
  // It can come only from what the session kept, which shows that the pin is compared with that
  // certificate.
  EXPECT_NE(otherPin.link->ServerCertificateValidationError()->find("received '" + server_->Sha256Thumbprint() + "'"),
            std::string::npos)
      << *otherPin.link->ServerCertificateValidationError();

  // Bytes that are no session (cut, or not one at all) are not offered: a full handshake runs.
  for (const auto& bad : {std::vector<std::uint8_t>(session.begin(), session.begin() + session.size() / 2),
                          std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}}) {
    // An unusable session must cost no more than the shortcut: the link still comes up, with the
    // right pin, but not as a resumed one.
    Attempt full = connect(bad, *server_);
    ASSERT_TRUE(full.ok) << full.link->FaultReason();
    EXPECT_FALSE(full.link->ResumedSession());
    full.link->Close();
  }
}

// A session's bytes (DER of a SEQUENCE) with the certificate its element [3] holds replaced by
// another one, or left out.
std::vector<std::uint8_t> WithKeptCertificate(const std::vector<std::uint8_t>& session, const X509Certificate* kept) {
  // Appends a DER tag and length to out. ASN1_put_object moves p past what it wrote, so the header
  // is the range from the buffer's start to p; 16 bytes are ample for the one-byte tags and int
  // lengths used here.
  auto header = [](std::vector<std::uint8_t>& out, int constructed, std::size_t length, int tag, int cls) {
    std::vector<std::uint8_t> bytes(16);
    unsigned char* p = bytes.data();
    ASN1_put_object(&p, constructed, static_cast<int>(length), tag, cls);
    out.insert(out.end(), bytes.data(), p);
  };
  const unsigned char* p = session.data();
  const unsigned char* const end = session.data() + session.size();
  long length = 0;
  int tag = 0;
  int cls = 0;
  // The result holds flag bits. Being equal to V_ASN1_CONSTRUCTED means a constructed value with
  // neither the error bit nor the indefinite-length bit set. Afterwards p stands at the first
  // inner element.
  EXPECT_EQ(ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(session.size())), V_ASN1_CONSTRUCTED);
  std::vector<std::uint8_t> body;
  bool replaced = false;
  while (p < end) {
    const unsigned char* const element = p;
    // Moves p from the element's header to its content and fills in length, tag and cls; 0x80 is
    // the error bit. Adding the length then puts p at the next element, while "element" still
    // marks where this one began.
    EXPECT_EQ(ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - p)) & 0x80, 0);
    p += length;
    // The class must be checked as well as the number, since the tag number 3 means something else
    // in the universal class.
    if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 3) {
      replaced = true;
      if (!kept) continue;
      const std::vector<std::uint8_t> der = kept->GetRawData();
      // The [3] is an explicit tag: a constructed wrapper around the complete DER of the
      // certificate, so its length is the size of that DER.
      header(body, 1, der.size(), 3, V_ASN1_CONTEXT_SPECIFIC);
      body.insert(body.end(), der.begin(), der.end());
      continue;
    }
    // Other elements are copied unchanged, header included, so the rest of the session stays byte
    // for byte the same.
    body.insert(body.end(), element, p);
  }
  EXPECT_TRUE(replaced) << "the session keeps no certificate";
  std::vector<std::uint8_t> out;
  // The outer header is written last because its length changes with the certificate. A body of
  // 300 bytes, for example, gets the four bytes 30 82 01 2C, as 300 is 0x012C.
  header(out, 1, body.size(), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The certificate a kept session was made with travels in its bytes, and a resumed link checks
// that one by the pin, its dates and its use, as it checks a presented one (the server resumes
// each of these sessions: what the client keeps beside the session's secret never reaches it). A
// session that keeps none is refused.
TEST_F(ListenerInteropTest, AResumedLinkChecksTheCertificateItsSessionKept) {
  auto connect = [&](std::vector<std::uint8_t> session, const X509Certificate& pinned) {
    return ConnectResuming(std::move(session), pinned, "kept-certificate-client");
  };
  Attempt first = connect({}, *server_);
  ASSERT_TRUE(first.ok) << first.link->FaultReason();
  ASSERT_TRUE(WaitUntil([&] { return !first.link->ResumableSession().empty(); }, 10000ms));
  const std::vector<std::uint8_t> session = first.link->ResumableSession();
  first.link->Close();

  // One altered session: the certificate written into it (null leaves it out), the one the client
  // pins, and whether the link should come up.
  struct Case {
    const char* what;
    const X509Certificate* kept;
    const X509Certificate* pinned;
    bool resumes;
  };
  // The listener presents server_ throughout, so the second row can succeed only if the kept
  // certificate is the one compared with the pin. The expired and client-only rows have matching
  // pins and must fail on date and usage.
  const Case cases[] = {
      {"its own certificate", server_, server_, true},
      {"another server's, pinned", otherHost_, otherHost_, true},
      {"another server's, not pinned", otherHost_, server_, false},
      {"expired, pinned", expired_, expired_, false},
      {"for client use only, pinned", clientOnly_, clientOnly_, false},
      {"none", nullptr, server_, false},
  };
  for (const Case& c : cases) {
    Attempt attempt = connect(WithKeptCertificate(session, c.kept), *c.pinned);
    EXPECT_EQ(attempt.ok, c.resumes) << c.what << ": " << attempt.link->FaultReason();
    if (attempt.ok) {
      EXPECT_TRUE(attempt.link->ResumedSession()) << c.what;
      EXPECT_EQ(attempt.link->RemoteCertificate().Sha256Thumbprint(), c.kept->Sha256Thumbprint()) << c.what;
      EXPECT_TRUE(Logged(attempt, " INFO|Client-side SSL authentication successful on " + attempt.link->Name() +
                                      ". Server cert=" + c.kept->Sha256Thumbprint()))
          << c.what;
    } else {
      // The refusal has to come from the certificate check; a handshake that broke on the altered
      // bytes would leave this flag false.
      EXPECT_TRUE(attempt.link->ServerCertificateValidationFailed()) << c.what;
      EXPECT_TRUE(Logged(attempt, kRejected)) << c.what;
    }
    attempt.link->Close();
  }
}

// The client links of a process are made from one TLS context: each still presents its own
// certificate and checks its own pin, whatever the links open beside it present and pin.
TEST_F(ListenerInteropTest, LinksOpenAtOnceKeepTheirOwnCertificateAndPin) {
  struct Case {
    const X509Certificate* presented;
    const X509Certificate* pinned;
    bool connects;
  };
  // The listener presents server_ and accepts any client certificate, so a row connects exactly
  // when it pins server_. The refused rows sit between the others to show that a wrong pin does
  // not carry over to the next link.
  const Case cases[] = {
      {client_, server_, true},       {clientOnly_, server_, true}, {caClientOnly_, otherHost_, false},
      {caClientOnly_, server_, true}, {client_, expired_, false},
  };
  // Holds the connected links so that they stay open while later rows connect; without it each
  // would go away at the end of its loop pass.
  std::vector<Attempt> open;
  for (const Case& c : cases) {
    Attempt attempt;
    attempt.logger = UniqueLoggerName("shared-context-client");
    attempt.link =
        TcpConnection::Create(&LogManager::GetLogger(attempt.logger), TcpConnectionFrameLimits::ServerConnection(),
                              TcpConnectionTimeouts::Default(), false);
    attempt.ok = attempt.link->SetUpAsClientSide("127.0.0.1", listener_->Port(), *c.presented, false,
                                                 c.pinned->Sha256Thumbprint(), std::nullopt);
    EXPECT_EQ(attempt.ok, c.connects) << c.presented->Subject() << " pinned to " << c.pinned->Subject();
    EXPECT_EQ(attempt.link->ServerCertificateValidationFailed(), !c.connects);
    if (attempt.ok) {
      EXPECT_EQ(attempt.link->RemoteCertificate().Sha256Thumbprint(), server_->Sha256Thumbprint());
      open.push_back(std::move(attempt));
    }
  }
  // The server holds one link per certificate that connected, each with the certificate it sent.
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.connects) expected.push_back(c.presented->Sha256Thumbprint());
  // Both lists are sorted because the order in which the listener returns its connections is not
  // relied on. Three thumbprints are expected, one for each row that connects.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> seen;
  // Polled because the listener may lag behind the client: a refused link can still be listed for
  // a moment, or an accepted one may not have its certificate yet. The lambda runs many times, so
  // it empties the list on each run.
  ASSERT_TRUE(WaitUntil(
      [&] {
        seen.clear();
        for (const auto& link : listener_->Connections())
          if (const X509Certificate presented = link->RemoteCertificate()) seen.push_back(presented.Sha256Thumbprint());
        std::sort(seen.begin(), seen.end());
        return seen == expected;
      },
      10000ms))
      << seen.size() << " links";
  for (const Attempt& attempt : open) {
    EXPECT_TRUE(attempt.link->Ready());
    attempt.link->Close();
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Without an issuer the certificate is self-signed, so both names are equal. The log expectations
// above build on this text form through Subject() and Issuer().
TEST(CertificateNames, ReadMostSpecificFirstWithCommaAndBlank) {
  X509Certificate certificate = transporttest::MakeCertificate({.commonName = "host.example"});
  EXPECT_EQ(certificate.Subject(), "CN=host.example, O=Tavrin Tests");
  EXPECT_EQ(certificate.Issuer(), "CN=host.example, O=Tavrin Tests");
}

}  // namespace
}  // namespace tavrin
