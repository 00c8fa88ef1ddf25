#pragma once
// The TLS socket under a TcpConnection, and the certificate checks of its set-up. Internal to the
// transport's sources: it brings in OpenSSL, so keep it out of public headers.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/crypto/X509Certificate.h"

namespace tavrin {

// A non-blocking TCP socket and its SSL object. The SSL object is used only under sslLock, one
// call at a time, so the reading thread and any sending thread never overlap inside OpenSSL;
// waits for the socket (poll) happen outside the lock. Stop() wakes every wait for good. A socket
// holds no descriptor besides its own: a thread that waits polls the socket together with an
// event of its own thread, which Stop, Cancel and the writer's kick signal.
// TLS 1.2 is the oldest protocol either side accepts. The user-space socket buffers are added only
// once the handshake is done, so a connection that never completes it holds no more than OpenSSL's
// own record buffers.
class TlsSocket {
 public:
  // WouldBlock: nothing to read now (ReadAvailable only).
  enum class IoStatus { Ok, PeerClosed, Stopped, Failed, WouldBlock };
  struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t bytes = 0;
    std::string error;
  };
  struct ClientOptions {
    // The certificate presented when the server asks for one; without it, the one certificateOnRequest
    // answers, asked only then (a resumed link is not asked, so it never reads the certificate).
    X509Certificate certificate;
    std::function<X509Certificate()> certificateOnRequest;
    std::string serverName;                       // sent as SNI when it is a host name
    std::function<bool(X509_STORE_CTX*)> verify;  // the trust decision on the server's certificate
    // A TLS 1.3 session of an earlier link to the same server (NewSession's bytes), offered for
    // resumption; an unreadable, older-protocol or expired one is not offered.
    std::vector<std::uint8_t> session;
  };

  TlsSocket();
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  // Ends every wait now and later (fault, close, expiry).
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // Ends the waits of the set-up in progress (the caller's cancellation).
  void Cancel();

  // Size of OpenSSL's read-ahead buffer and (without corked output) of the write buffer, added
  // after the handshake; set before StartClient/StartServer.
  void SetBufferSize(int bytes);
  // After the handshake every record goes straight to the socket, marked as followed by more
  // (MSG_MORE), so that the kernel packs records into large segments without a copy of ours; a
  // flush lets the last of them go. Without it, records gather in a user-space buffer of the
  // buffer size and go in one system call. For links that carry bulk data; set before
  // StartClient/StartServer.
  void SetCorkedOutput(bool enabled) { corkedOutput_ = enabled; }

  // Client: resolves and connects, waiting until the deadline (steady timestamp, ns).
  bool Connect(const std::string& host, int port, std::int64_t deadline, std::string& error);
  // Server: takes an accepted socket.
  void Adopt(int fd);

  bool StartClient(const ClientOptions& options, std::string& error);
  // The context every client link of the process is made from (a reference of the caller's), or
  // null with the error.
  static SSL_CTX* SharedClientContext(std::string& error);
  bool StartServer(const X509Certificate& certificate, std::string& error);
  // Runs the handshake to its end; deadline 0 waits until stopped. whileWaiting, when given, runs
  // once on this thread as the handshake first waits for the peer (outside the socket's lock).
  bool Handshake(bool server, std::int64_t deadline, std::string& error,
                 const std::function<void()>& whileWaiting = {});

  // Reads what has arrived, up to size bytes, without waiting: Ok with at least one byte, or
  // WouldBlock when nothing is there (wait with WaitForInput, or for the descriptor to be
  // readable), PeerClosed, Failed or Stopped. Records are taken many at a time under one hold of
  // the lock while they are available. Every byte read is also added to Received().
  IoResult ReadAvailable(std::uint8_t* data, std::size_t size);
  // Waits until input may have arrived, or Kick; false once the socket is stopped.
  bool WaitForInput();
  // Ends the reader's wait in WaitForInput once (it then looks at the link's state again).
  void Kick();
  // The socket's descriptor, for a reactor that watches it (-1 when none).
  int Descriptor();
  // Frees OpenSSL's record buffers while the link is idle (they come back with the next record);
  // nothing when they hold data.
  void ReleaseIdleBuffers();
  // How long a write may wait without the peer taking a byte before it fails (0: no limit).
  void SetWriteStallTimeout(std::chrono::milliseconds timeout) { writeStallTimeout_ = timeout; }
  // Every byte of plaintext read so far (written by the reading thread only).
  std::int64_t Received() const { return received_.load(std::memory_order_relaxed); }
  // Writes all bytes, waiting as needed; they may stay buffered until Flush.
  IoResult Write(const std::uint8_t* data, std::size_t size);
  // Sends whatever is buffered, waiting as needed.
  IoResult Flush();

  X509Certificate PeerCertificate();
  // Client: the handshake resumed the offered session (the server sent no certificate, so the
  // verification callback did not run; PeerCertificate is the one of the session's first link, or
  // empty when that was taken out of the session: see OfferedSessionCertificate).
  bool SessionReused();
  // Client: the DER of the server's certificate the offered session was made with, when it was
  // taken out of the session before the session was decoded (it is decoded only where it is asked
  // for); empty when the session kept it or none was offered.
  std::vector<std::uint8_t> OfferedSessionCertificate();
  // Client: the latest resumable TLS 1.3 session the server sent on this link (DER), or empty.
  std::vector<std::uint8_t> NewSession();
  // "TLSv1.3", "TLS_AES_256_GCM_SHA384", "id-aes256-GCM" once the handshake is done.
  void SessionInfo(std::string& protocol, std::string& suite, std::string& cipher);
  std::string PeerEndpoint();

  // Frees the SSL object and shuts the socket down (the descriptor itself is closed when the
  // last user lets go of this object). Errors are reported through the two texts.
  void Release(std::string& sslError, std::string& socketError);

 private:
  enum class WaitResult { Ready, Stopped, Cancelled, TimedOut };
  bool AddCorkedOutput();
  static int CorkedWrite(BIO* bio, const char* data, int size);
  static long CorkedControl(BIO* bio, int command, long number, void* pointer);
  WaitResult WaitFor(int fd, short events, std::int64_t deadline, bool watchCancel, bool watchKick);
  // Wakes every thread waiting in WaitFor (its own event is signalled; it then looks at the flags).
  void WakeWaiters();
  // The deadline of a write that waits for the socket now.
  std::int64_t WriteDeadline() const;
  static int VerifyClientThunk(X509_STORE_CTX* storeContext, void* arg);
  static int AcceptAnyClientThunk(X509_STORE_CTX* storeContext, void* arg);
  static int NewSessionThunk(SSL* ssl, SSL_SESSION* session);
  static int CertificateRequestedThunk(SSL* ssl, void* arg);

  std::mutex sslLock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool fatal_ = false;  // a fatal TLS error happened: no close_notify any more
  std::atomic<bool> stopped_{false};
  std::atomic<bool> cancelled_{false};  // the set-up was cancelled
  std::atomic<bool> kicked_{false};     // a writer took socket input on the reader's behalf
  std::mutex waitersLock_;
  std::vector<int> waiters_;  // the events of the threads waiting in WaitFor now
  std::chrono::milliseconds writeStallTimeout_{0};
  short readWaitEvents_ = POLLIN;  // what the last read that found nothing waits for (reader only)
  std::function<bool(X509_STORE_CTX*)> verify_;
  std::function<X509Certificate()> certificateOnRequest_;
  // An error a callback of the handshake met: one that escaped the server certificate check, or
  // our certificate that could not be had when the server asked for it.
  std::string callbackFailure_;
  int bufferSize_ = 32 * 1024;
  std::vector<std::uint8_t> newSession_;          // under sslLock (the callback runs inside OpenSSL's calls)
  std::vector<std::uint8_t> offeredCertificate_;  // under sslLock
  std::atomic<std::int64_t> received_{0};

  // Corked output (SetCorkedOutput); corkedUnflushed_: records sent since the last flush (under
  // sslLock).
  bool corkedOutput_ = false;
  bool corkedUnflushed_ = false;
};

// "address:port" of a socket address ("[address]:port" for IPv6); "" for other families.
std::string SocketEndpointText(const sockaddr_storage& address);
// The address alone ("10.0.0.1", "::1"); "" for other families.
std::string SocketAddressText(const sockaddr_storage& address);

// Outcome of building a server certificate's chain.
struct ChainReport {
  struct Element {
    std::string subject;
    std::vector<std::string> statuses;
  };
  bool valid = false;
  std::vector<Element> elements;  // leaf first
};

// Builds the chain of the certificate being verified against the system's trusted roots (read once
// per process) and the extra authorities, with no revocation check; every certificate of the chain
// must allow server authentication. A non-empty host (name or address) must also be named by the
// certificate.
ChainReport BuildCertificateChain(X509_STORE_CTX* storeContext, const std::vector<X509Certificate>& authorities,
                                  const std::string& host);

}  // namespace tavrin
