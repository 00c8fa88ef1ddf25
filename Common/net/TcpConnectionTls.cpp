#include "Common/net/TcpConnectionTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/ThreadWorker.h"
#include "Common/crypto/X509CertificateNative.h"

namespace tavrin {

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SignalEvent(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void DrainEvent(int fd) {
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

// The event a thread waits on beside a socket: one per thread that ever waits, closed when the
// thread ends. A socket signals the events of the threads waiting on it; a signal that comes late
// only makes the thread's next wait look once more at its flags.
int ThreadWaitEvent() {
  struct Event {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Event() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Event event;
  return event.fd;
}

// Writing to a socket whose peer has gone must fail with EPIPE, not end the process. A program
// that installed its own SIGPIPE handler keeps it.
void IgnoreSigPipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::string ErrnoText(int error) { return std::strerror(error); }

std::string WriteStallText(std::chrono::milliseconds timeout) {
  return "The peer took no data for " + std::to_string(timeout.count() / 1000) + " s.";
}

// The text of a failed TLS call: OpenSSL's reason, else the system error.
std::string SslFailureText(int sslError, int savedErrno) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    LoadOpenSslErrorTexts();
    const char* reason = ERR_reason_error_string(code);
    if (reason) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  if (!text.empty()) return text;
  if (sslError == SSL_ERROR_SYSCALL) {
    return savedErrno != 0 ? ErrnoText(savedErrno) : std::string("The connection was closed during the TLS exchange.");
  }
  return "TLS error " + std::to_string(sslError);
}

bool ConfigureContext(SSL_CTX* ctx, std::string& error) {
  // TLS 1.2 at least, whatever the system's OpenSSL configuration allows. No renegotiation (a
  // writer never has to read), and a peer's plain TCP close counts as the end of the stream. A
  // write completes all its records before it returns (a retry after a wait goes on where it
  // stopped), so one call encrypts a whole frame.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    error = SslFailureText(SSL_ERROR_SSL, 0);
    return false;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

// The certificate a side presents, with its private key, which must match it: on a context (the
// server's, shared by its links) or on one link's SSL object (a client's).
template <typename Target>
bool UseCertificate(Target* target, const X509Certificate& certificate, std::string& error) {
  if (!certificate) {
    error = "No certificate is available.";
    return false;
  }
  if (!NativePrivateKey(certificate)) {
    error = "The certificate has no private key.";
    return false;
  }
  bool used;
  if constexpr (std::is_same_v<Target, SSL_CTX>)
    used = SSL_CTX_use_certificate(target, NativeCertificate(certificate)) == 1 &&
           SSL_CTX_use_PrivateKey(target, NativePrivateKey(certificate)) == 1 && SSL_CTX_check_private_key(target) == 1;
  else
    used = SSL_use_certificate(target, NativeCertificate(certificate)) == 1 &&
           SSL_use_PrivateKey(target, NativePrivateKey(certificate)) == 1 && SSL_check_private_key(target) == 1;
  if (!used) error = SslFailureText(SSL_ERROR_SSL, 0);
  return used;
}

// After the handshake: records reach the socket through a user-space buffer in large writes (one
// per frame, or whenever the buffer fills) instead of one system call per 16 KiB record, and
// OpenSSL reads ahead into a record buffer of the same size, many records per system call and
// without a second copy. Nothing of this is allocated before the handshake is done.
bool AddSocketBuffers(SSL* ssl, int bufferSize) {
  BIO* socketBio = SSL_get_wbio(ssl);
  if (!socketBio) return false;
  BIO* writeBuffer = BIO_new(BIO_f_buffer());
  if (!writeBuffer || BIO_set_write_buffer_size(writeBuffer, bufferSize) <= 0) {
    BIO_free(writeBuffer);
    return false;
  }
  // The write chain holds its own reference to the socket BIO; the SSL object drops its write one.
  BIO_up_ref(socketBio);
  BIO_push(writeBuffer, socketBio);
  SSL_set0_wbio(ssl, writeBuffer);
  SSL_set_default_read_buffer_len(ssl, static_cast<std::size_t>(bufferSize));
  SSL_set_read_ahead(ssl, 1);
  // The handshake's record buffers go; the next read allocates one of the new size. A buffer
  // still holding data stays as it is.
  SSL_free_buffers(ssl);
  return true;
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The subject text of a certificate, in the same form as X509Certificate::Subject.
std::string SubjectText(X509* certificate) {
  if (!certificate) return {};
  X509_up_ref(certificate);
  return MakeX509Certificate(certificate, nullptr).Subject();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TlsSocket::TlsSocket() { IgnoreSigPipeOnce(); }

TlsSocket::~TlsSocket() {
  Stop();
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void TlsSocket::WakeWaiters() {
  std::lock_guard lock(waitersLock_);
  for (int event : waiters_) SignalEvent(event);
}

void TlsSocket::Stop() {
  if (!stopped_.exchange(true)) WakeWaiters();
}

// ---- Corked output ----------------------------------------------------------------------------

int TlsSocket::CorkedWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  for (;;) {
    const ssize_t n = ::send(self->fd_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      self->corkedUnflushed_ = true;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

long TlsSocket::CorkedControl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_WPENDING:
      // Records the kernel may still hold back for more: they go at the next flush.
      return self->corkedUnflushed_ ? 1 : 0;
    case BIO_CTRL_FLUSH: {
      // Setting TCP_NODELAY again sends at once whatever MSG_MORE held back.
      int one = 1;
      if (::setsockopt(self->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return 0;
      self->corkedUnflushed_ = false;
      return 1;
    }
    default:
      return 0;
  }
}

// Under sslLock, right after the handshake.
bool TlsSocket::AddCorkedOutput() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin corked socket output");
    if (m) {
      BIO_meth_set_write(m, &TlsSocket::CorkedWrite);
      BIO_meth_set_ctrl(m, &TlsSocket::CorkedControl);
    }
    return m;
  }();
  BIO* output = method ? BIO_new(method) : nullptr;
  if (!output) return false;
  BIO_set_data(output, this);
  BIO_set_init(output, 1);
  // The SSL object drops its write reference to the socket BIO, which stays for reading.
  SSL_set0_wbio(ssl_, output);
  SSL_set_default_read_buffer_len(ssl_, static_cast<std::size_t>(bufferSize_));
  SSL_set_read_ahead(ssl_, 1);
  SSL_free_buffers(ssl_);
  return true;
}

void TlsSocket::Cancel() {
  cancelled_ = true;
  WakeWaiters();
}

void TlsSocket::SetBufferSize(int bytes) { bufferSize_ = bytes; }

TlsSocket::WaitResult TlsSocket::WaitFor(int fd, short events, std::int64_t deadline, bool watchCancel,
                                         bool watchKick) {
  const int event = ThreadWaitEvent();
  {
    std::lock_guard lock(waitersLock_);
    waiters_.push_back(event);
  }
  struct Unregister {
    TlsSocket* self;
    int event;
    ~Unregister() {
      std::lock_guard lock(self->waitersLock_);
      std::erase(self->waiters_, event);
    }
  } unregister{this, event};
  // Registered first, then the flags: a flag set after this look also signals the event.
  for (;;) {
    if (stopped_.load()) return WaitResult::Stopped;
    if (watchCancel && cancelled_.load()) return WaitResult::Cancelled;
    if (watchKick && kicked_.exchange(false)) return WaitResult::Ready;
    pollfd fds[2] = {{fd, events, 0}, {event, POLLIN, 0}};
    int timeout = -1;
    if (deadline != 0) {
      std::int64_t left = deadline - Now();
      if (left <= 0) return WaitResult::TimedOut;
      timeout = static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, 1000000));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Ready;  // let the caller's next call report the error
    }
    if (fds[1].revents) DrainEvent(event);  // the flags above tell why
    if (fds[0].revents && !stopped_.load()) return WaitResult::Ready;
    if (n == 0 && deadline != 0 && Now() >= deadline) return WaitResult::TimedOut;
  }
}

std::int64_t TlsSocket::WriteDeadline() const {
  const auto timeout = writeStallTimeout_;
  return timeout.count() > 0 ? Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count() : 0;
}

bool TlsSocket::Connect(const std::string& host, int port, std::int64_t deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(::gai_strerror(rc));
    return false;
  }
  error = "No address found for " + host + ".";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = ErrnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int result = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      switch (WaitFor(fd, POLLOUT, deadline, true, false)) {
        case WaitResult::Ready: {
          int soError = 0;
          socklen_t length = sizeof soError;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
          result = soError == 0 ? 0 : -1;
          if (soError != 0) errno = soError;
          break;
        }
        case WaitResult::TimedOut:
          errno = ETIMEDOUT;
          result = -1;
          break;
        case WaitResult::Cancelled:
        case WaitResult::Stopped:
          ::close(fd);
          ::freeaddrinfo(list);
          error = "The operation was canceled.";
          return false;
      }
    }
    if (result == 0) {
      ::freeaddrinfo(list);
      std::lock_guard lock(sslLock_);
      fd_ = fd;
      return true;
    }
    error = ErrnoText(errno);
    ::close(fd);
    if (deadline != 0 && Now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return false;
}

void TlsSocket::Adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(sslLock_);
  fd_ = fd;
}

int TlsSocket::VerifyClientThunk(X509_STORE_CTX* storeContext, void*) {
  // The link being verified: the store context names its SSL object, which names this socket.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TlsSocket*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) {
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  bool accepted = false;
  // The decision logs its own reasons; an error escaping it refuses the certificate and becomes the
  // handshake's error text.
  try {
    accepted = self->verify_ && self->verify_(storeContext);
  } catch (const std::exception& e) {
    self->callbackFailure_ = std::string("The server certificate check failed: ") + e.what();
  } catch (...) {
    self->callbackFailure_ = "The server certificate check failed with an unknown error.";
  }
  if (!accepted) X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
  return accepted ? 1 : 0;
}

int TlsSocket::AcceptAnyClientThunk(X509_STORE_CTX* storeContext, void*) {
  // A client certificate is required, and any presented one passes.
  return X509_STORE_CTX_get0_cert(storeContext) != nullptr ? 1 : 0;
}

int TlsSocket::CertificateRequestedThunk(SSL* ssl, void* arg) {
  auto* self = static_cast<TlsSocket*>(arg);
  // Called before each certificate a client could send: once it has one, nothing more to do.
  if (SSL_get_certificate(ssl) != nullptr || !self->certificateOnRequest_) return 1;
  try {
    std::string error;
    if (UseCertificate(ssl, self->certificateOnRequest_(), error)) return 1;
    self->callbackFailure_ = std::move(error);
    return 0;
  } catch (const std::exception& e) {
    self->callbackFailure_ = std::string("The client certificate could not be read: ") + e.what();
  } catch (...) {
    self->callbackFailure_ = "The client certificate could not be read.";
  }
  return 0;
}

int TlsSocket::NewSessionThunk(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsSocket*>(SSL_get_app_data(ssl));
  if (!self || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION || !SSL_SESSION_is_resumable(session))
    return 0;
  const int length = i2d_SSL_SESSION(session, nullptr);
  if (length <= 0) return 0;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  unsigned char* out = bytes.data();
  if (i2d_SSL_SESSION(session, &out) != length) return 0;
  self->newSession_ = std::move(bytes);  // called under sslLock
  return 0;                              // the session object stays OpenSSL's
}

namespace {

// A session that may be offered: it reads back whole, is of TLS 1.3 and has not expired.
SSL_SESSION* OfferableSession(const unsigned char* bytes, std::size_t size) {
  const unsigned char* p = bytes;
  SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(size));
  ERR_clear_error();
  if (!session) return nullptr;
  const auto now = static_cast<long>(std::time(nullptr));
  const long issued = static_cast<long>(SSL_SESSION_get_time(session));
  const long lifetime = static_cast<long>(SSL_SESSION_get_timeout(session));
  if (p != bytes + size || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION ||
      !SSL_SESSION_is_resumable(session) || issued > now || now - issued >= lifetime) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

// A session's DER split into the session without its peer's certificate and that certificate's
// DER: the session is a SEQUENCE whose element [3] (explicit, constructed) holds the certificate.
// False when it holds none, or its outer structure is not DER of one SEQUENCE filling the bytes.
bool CutPeerCertificate(const std::vector<std::uint8_t>& session, std::vector<std::uint8_t>& rest,
                        std::vector<std::uint8_t>& certificate) {
  if (session.empty() || session.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const unsigned char* p = session.data();
  const unsigned char* const end = session.data() + session.size();
  long length = 0;
  int tag = 0;
  int cls = 0;
  if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - p)) != V_ASN1_CONSTRUCTED ||
      tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL || length != end - p)
    return false;
  const unsigned char* const body = p;
  // The one element [3] among the SEQUENCE's elements, each of definite length within it.
  const unsigned char* cutFrom = nullptr;
  const unsigned char* cutTo = nullptr;
  const unsigned char* held = nullptr;
  while (p < end) {
    const unsigned char* const element = p;
    const int info = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - p));
    if ((info & 0x80) != 0 || (info & 0x01) != 0 || length < 0 || length > end - p) return false;
    if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 3) {
      if (cutFrom || info != V_ASN1_CONSTRUCTED || length == 0) return false;
      cutFrom = element;
      held = p;
      cutTo = p + length;
    }
    p += length;
  }
  if (!cutFrom) return false;
  const auto content = static_cast<int>((cutFrom - body) + (end - cutTo));
  const int total = ASN1_object_size(1, content, V_ASN1_SEQUENCE);
  if (total <= 0) return false;
  rest.assign(static_cast<std::size_t>(total), 0);
  unsigned char* out = rest.data();
  ASN1_put_object(&out, 1, content, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  out = std::copy(body, cutFrom, out);
  out = std::copy(cutTo, end, out);
  if (out != rest.data() + rest.size()) {
    OPENSSL_cleanse(rest.data(), rest.size());
    rest.clear();
    return false;
  }
  certificate.assign(held, cutTo);
  return true;
}

// The session of the bytes to offer, as OfferableSession reads it. The server's certificate it
// holds is taken out first and left undecoded, into cutCertificate (decoding it is most of reading
// a session); a session that does not read so is read whole.
SSL_SESSION* ResumableSession(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& cutCertificate) {
  cutCertificate.clear();
  if (bytes.empty()) return nullptr;
  std::vector<std::uint8_t> rest;
  std::vector<std::uint8_t> certificate;
  if (CutPeerCertificate(bytes, rest, certificate)) {
    SSL_SESSION* session = OfferableSession(rest.data(), rest.size());
    OPENSSL_cleanse(rest.data(), rest.size());
    if (session && SSL_SESSION_get0_peer(session) == nullptr) {
      cutCertificate = std::move(certificate);
      return session;
    }
    if (session) SSL_SESSION_free(session);
  }
  return OfferableSession(bytes.data(), bytes.size());
}

// The client side's context: one for every link of the process, made by the first that needs it
// (or ahead of it, by the OpenSSL warm-up) and only read after that. It holds nothing of a link's:
// the certificate a link presents, its certificate callback and its server name are set on the
// link's SSL object, and the context's callbacks find their link through the SSL object's app
// data (the verification through the SSL object the store context names).
SSL_CTX* ClientContext(int (*verify)(X509_STORE_CTX*, void*), int (*newSession)(SSL*, SSL_SESSION*),
                       std::string& error) {
  static std::mutex lock;
  static SSL_CTX* shared = nullptr;  // kept to the end of the process
  SettleOpenSslTrim();
  std::lock_guard guard(lock);
  if (!shared) {
    KeepOpenSslTlsTextsDeferred();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
      error = SslFailureText(SSL_ERROR_SSL, 0);
      return nullptr;
    }
    if (!ConfigureContext(context, error)) {
      SSL_CTX_free(context);
      return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify, nullptr);
    // Sessions the server sends come to the new-session callback; none is kept by OpenSSL itself.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, newSession);
    shared = context;
  }
  SSL_CTX_up_ref(shared);
  return shared;
}

}  // namespace

void PrepareTlsClientContext() {
  std::string error;
  if (SSL_CTX* context = TlsSocket::SharedClientContext(error)) SSL_CTX_free(context);
  ERR_clear_error();
}

SSL_CTX* TlsSocket::SharedClientContext(std::string& error) {
  return ClientContext(&TlsSocket::VerifyClientThunk, &TlsSocket::NewSessionThunk, error);
}

bool TlsSocket::StartClient(const ClientOptions& options, std::string& error) {
  std::lock_guard lock(sslLock_);
  ERR_clear_error();
  ctx_ = SharedClientContext(error);
  if (!ctx_) return false;
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    error = SslFailureText(SSL_ERROR_SSL, 0);
    return false;
  }
  // The context's callbacks find this socket through it.
  SSL_set_app_data(ssl_, this);
  verify_ = options.verify;
  if (options.certificate || !options.certificateOnRequest) {
    if (!UseCertificate(ssl_, options.certificate, error)) return false;
  } else {
    certificateOnRequest_ = options.certificateOnRequest;
    SSL_set_cert_cb(ssl_, &TlsSocket::CertificateRequestedThunk, this);
  }
  if (!options.serverName.empty() && !IsIpLiteral(options.serverName)) {
    SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
  }
  if (SSL_SESSION* session = ResumableSession(options.session, offeredCertificate_)) {
    SSL_set_session(ssl_, session);
    SSL_SESSION_free(session);
  }
  SSL_set_connect_state(ssl_);
  return true;
}

namespace {

// The server keeps its sessions in its memory (the ticket it sends names one): only TLS 1.3 ones,
// whose resumption runs a new key exchange; a session of an older protocol is dropped as soon as
// it is made, so such a link never resumes.
int KeepOnlyTls13Sessions(SSL* ssl, SSL_SESSION* session) {
  if (SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION)
    SSL_CTX_remove_session(SSL_get_SSL_CTX(ssl), session);
  return 0;  // the cache holds its own reference
}

// The server side's context of a certificate: made once and shared by every link that presents
// it (a context is only read once made), so that an accepted link does not build its own. A few
// certificates are kept (the server's and its file server's, a test's listeners); each entry holds
// its certificate, so an entry's native objects cannot give their addresses to another.
SSL_CTX* ServerContext(const X509Certificate& certificate, int (*acceptClient)(X509_STORE_CTX*, void*),
                       std::string& error) {
  struct Entry {
    X509Certificate certificate;
    SSL_CTX* context;
  };
  static std::mutex lock;
  static auto& entries = *new std::vector<Entry>();  // kept to the end of the process
  constexpr std::size_t kMostEntries = 8;
  SettleOpenSslTrim();
  std::lock_guard guard(lock);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (NativeCertificate(it->certificate) == NativeCertificate(certificate) &&
        NativePrivateKey(it->certificate) == NativePrivateKey(certificate)) {
      SSL_CTX_up_ref(it->context);
      return it->context;
    }
  }
  KeepOpenSslTlsTextsDeferred();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) {
    error = SslFailureText(SSL_ERROR_SSL, 0);
    return nullptr;
  }
  if (!ConfigureContext(context, error) || !UseCertificate(context, certificate, error)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(context, acceptClient, nullptr);
  // TLS 1.3 resumption: one ticket after a handshake, naming a session this process keeps in its
  // memory only (no ticket sealed with the session in it), at most kMostSessions of them, each for
  // two hours. The kept session holds the client's certificate as read at its first handshake,
  // which a resumed link reports as its peer's: a sealed ticket would carry the certificate, to be
  // read again at each resumption, most of a resumed handshake's cost. A resumption runs a new key
  // exchange; sessions of older protocols are not kept (KeepOnlyTls13Sessions).
  constexpr long kMostSessions = 2048;
  constexpr long kSessionSeconds = 2 * 60 * 60;
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(context, 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(context, kMostSessions);
  SSL_CTX_set_timeout(context, kSessionSeconds);
  SSL_CTX_sess_set_new_cb(context, &KeepOnlyTls13Sessions);
  unsigned char contextId[SHA256_DIGEST_LENGTH];
  unsigned int contextIdLength = 0;
  if (X509_digest(NativeCertificate(certificate), EVP_sha256(), contextId, &contextIdLength) != 1 ||
      SSL_CTX_set_session_id_context(context, contextId, contextIdLength) != 1) {
    error = SslFailureText(SSL_ERROR_SSL, 0);
    SSL_CTX_free(context);
    return nullptr;
  }
  if (entries.size() >= kMostEntries) {
    SSL_CTX_free(entries.front().context);
    entries.erase(entries.begin());
  }
  entries.push_back({certificate, context});
  SSL_CTX_up_ref(context);
  return context;
}

}  // namespace

bool TlsSocket::StartServer(const X509Certificate& certificate, std::string& error) {
  std::lock_guard lock(sslLock_);
  ERR_clear_error();
  ctx_ = ServerContext(certificate, &TlsSocket::AcceptAnyClientThunk, error);
  if (!ctx_) return false;
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    error = SslFailureText(SSL_ERROR_SSL, 0);
    return false;
  }
  SSL_set_accept_state(ssl_);
  return true;
}

bool TlsSocket::Handshake(bool server, std::int64_t deadline, std::string& error,
                          const std::function<void()>& whileWaiting) {
  bool waited = false;
  for (;;) {
    int sslError;
    int fd;
    {
      std::lock_guard lock(sslLock_);
      if (!ssl_) {
        error = "Cannot access a disposed object.";
        return false;
      }
      ERR_clear_error();
      errno = 0;
      int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
      if (rc == 1) {
        // Without read-ahead OpenSSL has taken no byte past the handshake from the socket, so the
        // buffers can come in now.
        if (corkedOutput_ ? !AddCorkedOutput() : !AddSocketBuffers(ssl_, bufferSize_)) {
          fatal_ = true;
          error = SslFailureText(SSL_ERROR_SSL, 0);
          if (error.rfind("TLS error", 0) == 0) error = "Out of memory for the socket buffers.";
          return false;
        }
        return true;
      }
      sslError = SSL_get_error(ssl_, rc);
      int savedErrno = errno;
      fd = fd_;
      if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
        fatal_ = true;
        error = SslFailureText(sslError, savedErrno);
        if (sslError == SSL_ERROR_ZERO_RETURN) error = "The peer closed the connection during the TLS handshake.";
        if (!callbackFailure_.empty()) error = callbackFailure_;
        return false;
      }
    }
    if (!waited) {
      waited = true;
      if (whileWaiting) whileWaiting();
    }
    switch (WaitFor(fd, sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, !server, false)) {
      case WaitResult::Ready:
        break;
      case WaitResult::TimedOut:
        error = "The TLS handshake timed out.";
        return false;
      case WaitResult::Cancelled:
      case WaitResult::Stopped:
        error = "The operation was canceled.";
        return false;
    }
  }
}

TlsSocket::IoResult TlsSocket::ReadAvailable(std::uint8_t* data, std::size_t size) {
  // Bytes taken per hold of the lock at most, so that a sender on the same link is not held off
  // for the whole of a very large frame.
  constexpr std::size_t kMaxPerHold = 8 * 1024 * 1024;
  std::lock_guard lock(sslLock_);
  if (stopped_.load(std::memory_order_relaxed)) return {IoStatus::Stopped, 0, {}};
  if (!ssl_) return {IoStatus::Failed, 0, "Cannot access a disposed object."};
  ERR_clear_error();
  std::size_t done = 0;
  int sslError = SSL_ERROR_NONE;
  int savedErrno = 0;
  while (done < size && done < kMaxPerHold) {
    errno = 0;
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, data + done, size - done, &got) != 1) {
      sslError = SSL_get_error(ssl_, 0);
      savedErrno = errno;
      break;
    }
    done += got;
    received_.fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
    if (stopped_.load(std::memory_order_relaxed)) break;
  }
  // Reading may have produced output of its own (an alert, a key update); send it without ever
  // waiting for the socket here.
  bool outputPending = false;
  BIO* wbio = SSL_get_wbio(ssl_);
  if (BIO_wpending(wbio) > 0) {
    BIO_flush(wbio);
    outputPending = BIO_wpending(wbio) > 0;
  }
  if (done > 0) return {IoStatus::Ok, done, {}};
  if (sslError == SSL_ERROR_ZERO_RETURN) return {IoStatus::PeerClosed, 0, {}};
  if (sslError == SSL_ERROR_SYSCALL && savedErrno == 0 && ERR_peek_error() == 0) return {IoStatus::PeerClosed, 0, {}};
  if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
    fatal_ = true;
    return {IoStatus::Failed, 0, SslFailureText(sslError, savedErrno)};
  }
  readWaitEvents_ =
      static_cast<short>((sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) | (outputPending ? POLLOUT : 0));
  return {IoStatus::WouldBlock, 0, {}};
}

bool TlsSocket::WaitForInput() {
  int fd;
  {
    std::lock_guard lock(sslLock_);
    fd = fd_;
  }
  return WaitFor(fd, readWaitEvents_, 0, false, true) != WaitResult::Stopped;
}

void TlsSocket::Kick() {
  kicked_ = true;
  WakeWaiters();
}

int TlsSocket::Descriptor() {
  std::lock_guard lock(sslLock_);
  return fd_;
}

void TlsSocket::ReleaseIdleBuffers() {
  std::lock_guard lock(sslLock_);
  if (ssl_ && SSL_pending(ssl_) == 0) SSL_free_buffers(ssl_);
}

TlsSocket::IoResult TlsSocket::Flush() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(sslLock_);
      if (!ssl_) return {IoStatus::Failed, 0, "Cannot access a disposed object."};
      if (stopped_.load()) return {IoStatus::Stopped, 0, {}};
      BIO* wbio = SSL_get_wbio(ssl_);
      if (BIO_wpending(wbio) <= 0) return {IoStatus::Ok, 0, {}};
      errno = 0;
      if (BIO_flush(wbio) > 0 && BIO_wpending(wbio) <= 0) return {IoStatus::Ok, 0, {}};
      if (!BIO_should_retry(wbio)) {
        int savedErrno = errno;
        fatal_ = true;
        return {IoStatus::Failed, 0, savedErrno != 0 ? ErrnoText(savedErrno) : std::string("Write failed.")};
      }
      fd = fd_;
    }
    switch (WaitFor(fd, POLLOUT, WriteDeadline(), false, false)) {
      case WaitResult::Stopped:
        return {IoStatus::Stopped, 0, {}};
      case WaitResult::TimedOut:
        return {IoStatus::Failed, 0, WriteStallText(writeStallTimeout_)};
      default:
        break;
    }
  }
}

TlsSocket::IoResult TlsSocket::Write(const std::uint8_t* data, std::size_t size) {
  // Bytes encrypted per hold of the lock at most, so that the reader of the same link is not held
  // off for the whole of a very large frame.
  constexpr std::size_t kMaxWritePerCall = 4 * 1024 * 1024;
  std::size_t done = 0;
  while (done < size) {
    int sslError;
    int fd;
    {
      std::lock_guard lock(sslLock_);
      if (!ssl_) return {IoStatus::Failed, done, "Cannot access a disposed object."};
      if (stopped_.load()) return {IoStatus::Stopped, done, {}};
      ERR_clear_error();
      errno = 0;
      std::size_t written = 0;
      // A retry after a wait passes the same piece again, as OpenSSL requires.
      const std::size_t piece = std::min(size - done, kMaxWritePerCall);
      if (SSL_write_ex(ssl_, data + done, piece, &written) == 1) {
        done += written;
        continue;
      }
      sslError = SSL_get_error(ssl_, 0);
      int savedErrno = errno;
      fd = fd_;
      if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
        fatal_ = true;
        return {IoStatus::Failed, done, SslFailureText(sslError, savedErrno)};
      }
    }
    if (sslError == SSL_ERROR_WANT_WRITE) {
      switch (WaitFor(fd, POLLOUT, WriteDeadline(), false, false)) {
        case WaitResult::Stopped:
          return {IoStatus::Stopped, done, {}};
        case WaitResult::TimedOut:
          return {IoStatus::Failed, done, WriteStallText(writeStallTimeout_)};
        default:
          break;
      }
    } else {
      // The write needs input first (not expected without renegotiation): poll briefly, then let
      // the reader know it may have missed input consumed here.
      if (WaitFor(fd, POLLIN, Now() + 10'000'000, false, false) == WaitResult::Stopped) {
        return {IoStatus::Stopped, done, {}};
      }
      Kick();
    }
  }
  return {IoStatus::Ok, done, {}};
}

X509Certificate TlsSocket::PeerCertificate() {
  std::lock_guard lock(sslLock_);
  if (!ssl_) return {};
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return {};
  return MakeX509Certificate(peer, nullptr);
}

bool TlsSocket::SessionReused() {
  std::lock_guard lock(sslLock_);
  return ssl_ && SSL_session_reused(ssl_) == 1;
}

std::vector<std::uint8_t> TlsSocket::OfferedSessionCertificate() {
  std::lock_guard lock(sslLock_);
  return offeredCertificate_;
}

std::vector<std::uint8_t> TlsSocket::NewSession() {
  std::lock_guard lock(sslLock_);
  return newSession_;
}

void TlsSocket::SessionInfo(std::string& protocol, std::string& suite, std::string& cipher) {
  std::lock_guard lock(sslLock_);
  if (!ssl_) return;
  protocol = SSL_get_version(ssl_);
  const SSL_CIPHER* current = SSL_get_current_cipher(ssl_);
  if (!current) return;
  suite = SSL_CIPHER_get_name(current);
  const EVP_CIPHER* algorithm = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(current));
  if (algorithm) cipher = EVP_CIPHER_get0_name(algorithm);
}

std::string SocketAddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string SocketEndpointText(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return SocketAddressText(address) + ":" +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    return "[" + SocketAddressText(address) +
           "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port));
  }
  return {};
}

std::string TlsSocket::PeerEndpoint() {
  int fd;
  {
    std::lock_guard lock(sslLock_);
    fd = fd_;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return SocketEndpointText(address);
}

void TlsSocket::Release(std::string& sslError, std::string& socketError) {
  Stop();
  std::lock_guard lock(sslLock_);
  if (ssl_) {
    if (!fatal_ && SSL_is_init_finished(ssl_)) {
      // Best effort close_notify; the socket is non-blocking, so this never waits.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    // The descriptor stays open until no thread can be polling it; shutting it down wakes any
    // waiter and tells the peer.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) socketError = ErrnoText(errno);
  }
  (void)sslError;
}

// ---------------------------------------------------------------------------------------------
// Chain building

namespace {

struct ChainErrors {
  std::vector<std::pair<int, int>> entries;  // depth, error
};

int CollectChainError(int ok, X509_STORE_CTX* context) {
  if (!ok) {
    auto* errors = static_cast<ChainErrors*>(X509_STORE_CTX_get_app_data(context));
    if (errors)
      errors->entries.emplace_back(X509_STORE_CTX_get_error_depth(context), X509_STORE_CTX_get_error(context));
  }
  return 1;  // keep going, so every problem of every element is reported
}

// The system's trusted roots, read once per process (the bundle is large; reading it for every
// connection cost more than the handshake). OpenSSL locks the store for concurrent lookups.
X509_STORE* SystemTrustStore() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (!s) throw std::runtime_error("Out of memory while reading the trusted roots.");
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// The store a chain is built against: the system's, or a copy of its roots with the extra
// authorities added. Owned by the caller.
X509_STORE* ChainStore(const std::vector<X509Certificate>& authorities) {
  X509_STORE* system = SystemTrustStore();
  if (X509_STORE_up_ref(system) != 1) throw std::runtime_error("The trusted roots cannot be used.");
  if (authorities.empty()) return system;
  X509_STORE_free(system);
  X509_STORE* store = X509_STORE_new();
  if (!store) throw std::runtime_error("Out of memory while building the certificate chain.");
  X509_STORE_lock(system);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (root) X509_STORE_add_cert(store, root);
  }
  X509_STORE_unlock(system);
  for (const auto& authority : authorities) {
    if (authority) X509_STORE_add_cert(store, NativeCertificate(authority));
  }
  ERR_clear_error();  // a root listed twice is reported as an error and is harmless
  return store;
}

}  // namespace

ChainReport BuildCertificateChain(X509_STORE_CTX* storeContext, const std::vector<X509Certificate>& authorities,
                                  const std::string& host) {
  // A chain's signatures may be made with any digest.
  EnsureEveryOpenSslAlgorithm();
  ChainReport report;
  X509* leaf = X509_STORE_CTX_get0_cert(storeContext);
  if (!leaf) return report;
  X509_STORE* store = ChainStore(authorities);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (!context) {
    X509_STORE_free(store);
    throw std::runtime_error("Out of memory while building the certificate chain.");
  }
  ChainErrors errors;
  if (X509_STORE_CTX_init(context, store, leaf, X509_STORE_CTX_get0_untrusted(storeContext)) != 1) {
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    throw std::runtime_error("The certificate chain could not be set up.");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  // Every certificate of the chain must allow server authentication, not only the leaf: an
  // intermediate restricted to client authentication vouches for no server.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!host.empty()) {
    if (IsIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  X509_STORE_CTX_set_app_data(context, &errors);
  X509_STORE_CTX_set_verify_cb(context, &CollectChainError);
  ERR_clear_error();
  int rc = X509_verify_cert(context);
  ERR_clear_error();
  report.valid = rc == 1 && errors.entries.empty();

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  int count = chain ? sk_X509_num(chain) : 0;
  if (count == 0) {
    ChainReport::Element element;
    element.subject = SubjectText(leaf);
    for (const auto& [depth, error] : errors.entries)
      element.statuses.emplace_back(X509_verify_cert_error_string(error));
    report.elements.push_back(std::move(element));
  }
  for (int i = 0; i < count; ++i) {
    ChainReport::Element element;
    element.subject = SubjectText(sk_X509_value(chain, i));
    for (const auto& [depth, error] : errors.entries) {
      if (depth == i || (i == count - 1 && depth >= count)) {
        element.statuses.emplace_back(X509_verify_cert_error_string(error));
      }
    }
    report.elements.push_back(std::move(element));
  }
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return report;
}

}  // namespace tavrin
