#pragma once
// Test support for the transport: a small PKI made with OpenSSL (CA, server and client
// certificates with chosen usages, names and dates), a raw TLS peer that writes crafted bytes, and
// frames; with the test-support library's waits, folders, log reader, ports and child processes
// under the names the tests knew them by.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/crypto/X509CertificateNative.h"
#include "TestSupport/Ports.h"
#include "TestSupport/Process.h"
#include "TestSupport/TestFolders.h"
#include "TestSupport/TestLog.h"
#include "TestSupport/Waiting.h"

namespace tavrin::transporttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ConnectTcp;
using testsupport::MakeTempDir;
using testsupport::ReadFile;
using testsupport::TestLog;
using testsupport::UniqueLoggerName;
using testsupport::WaitForPort;
using testsupport::WaitUntil;
// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() { return testsupport::FreeLoopbackPort(); }

// ---- PKI -------------------------------------------------------------------------------------

struct CertOptions {
  std::string commonName = "localhost";
  bool isAuthority = false;
  std::vector<std::string> extendedUsages = {"serverAuth", "clientAuth"};  // empty: no extension
  std::string subjectAltNames = "IP:127.0.0.1,DNS:localhost";              // empty: no extension
  long notBeforeSeconds = -3600;                                           // relative to now
  long notAfterSeconds = 30L * 24 * 3600;
  const X509Certificate* issuer = nullptr;  // null: self-signed
};

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate with a new P-256 key (quick to make), signed by the issuer or by itself.
inline X509Certificate MakeCertificate(const CertOptions& options) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tavrin Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509* issuerCert = options.issuer ? NativeCertificate(*options.issuer) : cert;
  EVP_PKEY* issuerKey = options.issuer ? NativePrivateKey(*options.issuer) : key;
  X509_set_issuer_name(cert, options.issuer ? X509_get_subject_name(issuerCert) : name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterSeconds);
  X509_set_pubkey(cert, key);
  AddExtension(cert, issuerCert, NID_basic_constraints, options.isAuthority ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert, issuerCert, NID_key_usage,
               options.isAuthority ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
  if (!options.extendedUsages.empty()) {
    std::string list;
    for (const auto& usage : options.extendedUsages) list += (list.empty() ? "" : ",") + usage;
    AddExtension(cert, issuerCert, NID_ext_key_usage, list);
  }
  if (!options.subjectAltNames.empty()) AddExtension(cert, issuerCert, NID_subject_alt_name, options.subjectAltNames);
  AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (options.issuer) AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  return MakeX509Certificate(cert, key);
}

inline std::string PrivateKeyPem(const X509Certificate& certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, NativePrivateKey(certificate), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Writes <dir>/<stem>.pem and <dir>/<stem>.key.
inline void WritePem(const fs::path& dir, const std::string& stem, const X509Certificate& certificate) {
  std::ofstream(dir / (stem + ".pem")) << certificate.GetPem();
  std::ofstream(dir / (stem + ".key")) << PrivateKeyPem(certificate);
}

// ---- Memory ----------------------------------------------------------------------------------

// Resident memory of the process, in bytes.
inline std::int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// ---- Frames ----------------------------------------------------------------------------------

inline std::string FrameBytes(std::int32_t length, std::int32_t kind, const std::string& payload) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint32_t>(length) >> (8 * i)) & 0xFF);
    bytes[4 + i] = static_cast<char>((static_cast<std::uint32_t>(kind) >> (8 * i)) & 0xFF);
  }
  return bytes + payload;
}
inline std::string CommandFrame(const std::string& json) {
  return FrameBytes(static_cast<std::int32_t>(json.size()), 0, json);
}

// ---- Raw TLS peer ----------------------------------------------------------------------------

// A blocking TLS client that writes whatever bytes a test crafts.
class RawTlsClient {
 public:
  RawTlsClient() = default;
  ~RawTlsClient() { Close(); }

  // Connects and completes the handshake, presenting the certificate when given; a maximum
  // protocol version (e.g. TLS1_1_VERSION) offers nothing newer and allows old ciphers.
  bool Connect(int port, const X509Certificate& certificate, int maxVersion = 0, const char* source = nullptr) {
    fd_ = ConnectTcp(port, source);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (maxVersion != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, maxVersion);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
    }
    if (certificate) {
      SSL_CTX_use_certificate(ctx_, NativeCertificate(certificate));
      SSL_CTX_use_PrivateKey(ctx_, NativePrivateKey(certificate));
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(const std::string& bytes) {
    std::size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  // Reads one frame (header and payload); false on end of stream or time-out.
  bool ReadFrame(std::int32_t& kind, std::string& payload) {
    std::string header;
    if (!ReadExactly(8, header)) return false;
    auto word = [&](int at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(header[at + i]);
      return static_cast<std::int32_t>(v);
    };
    kind = word(4);
    return ReadExactly(static_cast<std::size_t>(word(0)), payload);
  }
  bool ReadExactly(std::size_t size, std::string& out) {
    out.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, out.data() + done, size - done, &got) != 1) return false;
      done += got;
    }
    return true;
  }
  // True when the peer ended the stream (or reset it) within the wait.
  bool PeerClosed() {
    char byte;
    std::size_t got = 0;
    return SSL_read_ex(ssl_, &byte, 1, &got) != 1;
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// ---- Child processes -------------------------------------------------------------------------

// A child process started with an argument vector; standard output and error go to a file.
// Standard input is a pipe the test may write to (and close). Ended (SIGTERM, then SIGKILL) when
// the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const fs::path& outputFile)
      : process_([&] {
          testsupport::ProcessStart start;
          start.Arguments = argv;
          start.Input = testsupport::Redirect::Pipe();
          start.Output = testsupport::Redirect::File(outputFile);
          start.Errors = testsupport::Redirect::Output();
          return start;
        }()) {
    if (!process_.Started()) throw std::runtime_error(process_.Error());
  }
  ~ChildProcess() {
    process_.CloseInput();
    if (!process_.Ended()) process_.Stop();
  }
  void Write(const std::string& bytes) { process_.Write(bytes); }
  void CloseInput() { process_.CloseInput(); }
  // Waits for the child to end; its exit code, or -1 when it is still running.
  int Wait(std::chrono::milliseconds limit) { return process_.Wait(limit).value_or(-1); }

 private:
  testsupport::Process process_;
};

// Runs a program to its end and returns its output.
inline std::string RunToEnd(const std::vector<std::string>& argv, const fs::path& outputFile, int* exitCode = nullptr) {
  ChildProcess child(argv, outputFile);
  child.CloseInput();
  int code = child.Wait(20000ms);
  if (exitCode) *exitCode = code;
  return ReadFile(outputFile);
}

// "SHA256 Fingerprint=AB:CD:..." from openssl x509: the text after "=".
inline std::string OpenSslFingerprint(const fs::path& pem, const std::string& digest, const fs::path& scratch) {
  std::string out = RunToEnd({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-" + digest}, scratch);
  auto eq = out.find('=');
  if (eq == std::string::npos) return {};
  std::string value = out.substr(eq + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

}  // namespace tavrin::transporttest
