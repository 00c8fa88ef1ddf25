// The frame reader of a link, fed by a peer that has completed the TLS handshake: a real
// server-side link reads over one end of a socket pair while a plain OpenSSL client writes the
// input's bytes into the other end and then closes it. The first byte picks the link's set-up:
//   bit 0     the first record must be an accepted Auth (as on a listener's links)
//   bit 1     the authentication callback refuses
//   bits 2-3  frame limits: small (512 B / 64 KiB / 64 KiB), the server's listener preset, the file
//             server's listener preset, tiny (16 B / 64 B / raw refused)
// The rest is the byte stream after the handshake: 8-byte headers and payloads, whole or not.
// Whatever arrives, the link ends (faulted, or terminated by the peer's close) and every command it
// hands on is a record the registry knows.
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Common/Json/TypeRegistry.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/net/TcpConnection.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

namespace {

// A self-signed P-256 certificate with its key: quick handshakes, one per input.
X509Certificate MakeCertificate(const char* commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) fuzz::Fail("cannot make a key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) fuzz::Fail("cannot sign a certificate");
  return MakeX509Certificate(cert, key);
}

std::shared_ptr<const TcpConnectionFrameLimits> LimitsOf(int choice) {
  static const auto small = TcpConnectionFrameLimits::Make(512, 65536, 65536);
  static const auto tiny = TcpConnectionFrameLimits::Make(16, 64, 0);
  switch (choice) {
    case 1:
      return TcpConnectionFrameLimits::ServerListener();
    case 2:
      return TcpConnectionFrameLimits::FileServerListener();
    case 3:
      return tiny;
    default:
      return small;
  }
}

// Waits until the link has ended: it reads on its own thread, and ends on a fault or at the
// peer's close.
void WaitUntilEnded(const TcpConnection& link) {
  for (int round = 0; !link.Terminated(); ++round) {
    if (round < 1000) {
      std::this_thread::yield();
    } else {
      ::poll(nullptr, 0, 1);
    }
  }
}

// The peer: writes all bytes while the link reads them, giving up once the link has ended.
void WriteAll(SSL* ssl, int fd, const std::uint8_t* data, std::size_t size, const TcpConnection& link) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, data + done, size - done, &written) == 1) {
      done += written;
      continue;
    }
    const int error = SSL_get_error(ssl, 0);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return;
    if (link.Terminated()) return;
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const X509Certificate serverCertificate = [] {
    RegisterAllJsonTypes();
    return MakeCertificate("fuzz server");
  }();
  static const X509Certificate clientCertificate = MakeCertificate("fuzz client");
  static SSL_CTX* const clientContext = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate(ctx, NativeCertificate(clientCertificate));
    SSL_CTX_use_PrivateKey(ctx, NativePrivateKey(clientCertificate));
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    return ctx;
  }();

  fuzz::FuzzInput input(data, size);
  const std::uint8_t setup = input.Byte();
  const bool requireAuth = (setup & 1) != 0;
  const bool refuseAuth = (setup & 2) != 0;
  const std::string_view stream = input.Rest();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fuzz::Fail("no socket pair");
  auto link = TcpConnection::Create(&LogManager::GetLogger("fuzz"), LimitsOf((setup >> 2) & 3),
                                    TcpConnectionTimeouts::Default(), false);
  link->SetRequiresApplicationAuthentication(requireAuth);
  link->OnAuthenticate.Set(
      [refuseAuth](const TcpConnection::Ptr& l) { return !refuseAuth && l->ReceivedAuth() != nullptr; });
  link->OnCommandReceived.Set([](const TcpConnection::Ptr&, std::shared_ptr<json::Record> record) {
    if (!record) fuzz::Fail("the link handed on an empty command");
    const json::Record& received = *record;
    if (!json::TypeRegistry::EnvelopeName(typeid(received)))
      fuzz::Fail("the link handed on a command that is not an envelope record");
  });
  link->OnRawDataReceived.Set([](const TcpConnection::Ptr&, std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) fuzz::Fail("the link handed on an empty raw-data frame");
  });
  link->SetUpAsServerSide(pair[0], serverCertificate);

  SSL* ssl = SSL_new(clientContext);
  SSL_set_fd(ssl, pair[1]);
  if (SSL_connect(ssl) == 1) {
    const int flags = ::fcntl(pair[1], F_GETFL, 0);
    ::fcntl(pair[1], F_SETFL, flags | O_NONBLOCK);
    WriteAll(ssl, pair[1], reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), *link);
    SSL_shutdown(ssl);
  }
  ::shutdown(pair[1], SHUT_WR);
  WaitUntilEnded(*link);
  link->Close();
  link.reset();
  SSL_free(ssl);
  ::close(pair[1]);
  return 0;
}
