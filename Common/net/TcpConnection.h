#pragma once
// One end of a network link: frames over TLS over TCP.
//
// A frame is an 8-byte header (payload length and kind, both signed 32-bit little-endian) followed
// by the payload: a command (the UTF-8 JSON of an ObjectWrapper envelope around one record) or raw
// data (the bytes of a file-transfer block). A link's frames are read in order, and its callbacks
// run, by one thread at a time: its own I/O thread (for a server-side link of a listener, one of
// the listener's set-up threads, which the link gives back when its set-up is over), or, for a
// server-side link its owner has admitted (logged in), a thread of its listener's reactor whenever
// input arrives. Any thread may
// send, whole frames at a time under the send lock. The TLS object is only touched under its own
// lock, so reads and writes never overlap.
//
// Memory follows what the peer sent, not what it announced: a payload is read into a buffer that
// grows as its bytes arrive (and is kept for the next frame up to a modest size).
//
// Thread contract: every public member may be called from any thread. Close() clears the callbacks
// and waits for the I/O thread (or the reactor's serve of the link), so once it returns no callback
// of the link runs any more (called from a callback it cannot wait for itself; the callback in
// progress is then the last one).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Common/ThreadWorker.h"
#include "Common/base/LogManager.h"
#include "Common/base/TransportRecords.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/net/TcpSetupThreads.h"

namespace tavrin {

class TcpConnectionReactor;

// Largest payload accepted per kind of frame read by a link (inclusive limits, in bytes).
struct TcpConnectionFrameLimits {
  std::int32_t MaxAuthFrameSize = 512;           // first frame of a server-side link
  std::int32_t MaxCommandFrameSize = 268435456;  // command frames
  std::int32_t MaxRawDataFrameSize = 10485760;   // raw-data frames; 0 refuses them
  // Command frames of a server-side link that has not logged in yet (after its first record);
  // 0 takes MaxCommandFrameSize.
  std::int32_t MaxLoginFrameSize = 0;
  // Bytes of records one command may build when it is read (0: the JSON engine's default).
  std::size_t CommandReadBudget = 0;

  // A shared set of limits (auth frame, command frames, raw-data frames, log-in frames, records
  // of one command read).
  static std::shared_ptr<const TcpConnectionFrameLimits> Make(std::int32_t auth, std::int32_t command, std::int32_t raw,
                                                              std::int32_t login = 0,
                                                              std::size_t commandReadBudget = 0);
  // The shared presets.
  static const std::shared_ptr<const TcpConnectionFrameLimits>& ServerListener();        // 512 B / 256 MiB / refused
  static const std::shared_ptr<const TcpConnectionFrameLimits>& FileServerListener();    // 512 B / 256 MiB / 10 MiB
  static const std::shared_ptr<const TcpConnectionFrameLimits>& ServerConnection();      // 512 B / 512 MiB / refused
  static const std::shared_ptr<const TcpConnectionFrameLimits>& FileServerConnection();  // 512 B / 512 MiB / 10 MiB
};

// Deadlines of the server-side set-up steps, and of what a peer must keep doing afterwards.
struct TcpConnectionTimeouts {
  std::chrono::nanoseconds TlsHandshakeTimeout = std::chrono::seconds(15);               // from acceptance
  std::chrono::nanoseconds ApplicationAuthenticationTimeout = std::chrono::seconds(15);  // from the handshake's end
  // From the acceptance of the first record to the owner's Admit (the peer has logged in); the
  // owner may move it (ExtendLoginDeadline). 0: a link is admitted with its first record.
  std::chrono::nanoseconds LoginTimeout{0};
  // A frame whose first byte has arrived must be whole within FrameTimeout, plus one second for
  // every FrameMinimumRate bytes of its length. 0: no limit.
  std::chrono::nanoseconds FrameTimeout{0};
  std::int64_t FrameMinimumRate = 16384;
  // A write that waits this long without the peer taking a byte fails the link. 0: no limit.
  std::chrono::milliseconds SendStallTimeout{0};

  static const std::shared_ptr<const TcpConnectionTimeouts>& Default();  // 15 s and 15 s, nothing else
};

// Memory that the reads of many links may hold together (their frames and the records read from
// them). A read that would need more ends its link. Shared by the links of a listener.
class TcpReadMemoryBudget {
 public:
  explicit TcpReadMemoryBudget(std::size_t bytes) : limit_(bytes) {}
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t InUse() const { return used_.load(); }
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  using Ptr = std::shared_ptr<TcpConnection>;
  using ObjectWrapper = tavrin::ObjectWrapper;

  enum class SetupState : std::int32_t {
    Created = 0,
    TlsHandshake = 1,
    ApplicationAuthentication = 2,
    Established = 3,
    Failed = 4,
  };

  enum class FrameKind : std::int32_t { Command = 0, RawData = 1 };
  static constexpr std::size_t kHeaderSize = 8;

  // A callback slot that any thread may set, clear or read.
  template <class Signature>
  class Callback {
   public:
    using Function = std::function<Signature>;
    void Set(Function f) {
      std::lock_guard lock(mutex_);
      function_ = std::move(f);
    }
    void Clear() { Set(nullptr); }
    Function Get() const {
      std::lock_guard lock(mutex_);
      return function_;
    }
    Function Exchange(Function f) {
      std::lock_guard lock(mutex_);
      std::swap(function_, f);
      return f;
    }
    explicit operator bool() const { return static_cast<bool>(Get()); }

   private:
    mutable std::mutex mutex_;
    Function function_;
  };

  // Several handlers that all run, in the order added.
  template <class... Args>
  class Event {
   public:
    using Function = std::function<void(Args...)>;
    void Add(Function f) {
      std::lock_guard lock(mutex_);
      handlers_.push_back(std::move(f));
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      handlers_.clear();
    }
    std::vector<Function> Handlers() const {
      std::lock_guard lock(mutex_);
      return handlers_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<Function> handlers_;
  };

  // A new link, neither ready nor terminated. Throws std::invalid_argument naming "frameLimits" or
  // "connectionTimeouts" when either is missing.
  static Ptr Create(const LogManager::AotLog* logger, std::shared_ptr<const TcpConnectionFrameLimits> frameLimits,
                    std::shared_ptr<const TcpConnectionTimeouts> connectionTimeouts, bool useWorkerThread);
  ~TcpConnection();

  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // ---- Set-up -------------------------------------------------------------------------------

  // Connects to host:port, runs the TLS handshake as client presenting the client certificate (the
  // process's own self-signed one, made once, when none is given) and decides whether to trust the server's
  // certificate: by the pinned thumbprint (SHA-256, else SHA-1), and/or, when mustTrust is set, by a chain to a trusted
  // root that also names the host. A certificate that is neither pinned nor required to be trusted is refused (see
  // ProbeServerCertificate for trust on first use). A port outside 0-65535 fails the set-up. True when the link is
  // ready; false when it failed (the link is then faulted and closed).
  bool SetUpAsClientSide(const std::string& host, int port, X509Certificate clientCertificate,
                         bool serverMustProvideTrustedCertificate,
                         std::optional<std::string> expectedServerSha256Thumbprint,
                         std::optional<std::string> expectedServerSha1Thumbprint, std::stop_token cancellation = {});

  // Trust on first use: connects and completes a handshake with a new self-signed client
  // certificate, accepting whatever certificate the server presents, and returns that certificate
  // (empty on failure). The link never becomes ready and is closed before this returns; nothing is
  // sent over it. The caller asks the user about the thumbprint and reconnects pinned to it.
  X509Certificate ProbeServerCertificate(const std::string& host, int port, std::stop_token cancellation = {});

  // Takes an accepted TCP socket (ownership passes to the link) and starts the server handshake
  // on the link's I/O thread; the set-up continues there. The handshake must end within the
  // time-outs' TlsHandshakeTimeout of the link's creation, or within handshakeTimeout when one is
  // given (a listener short of room gives less). Returns true.
  bool SetUpAsServerSide(int acceptedSocket, X509Certificate serverCertificate,
                         std::optional<std::chrono::nanoseconds> handshakeTimeout = std::nullopt);

  // Server side: faults a link whose current set-up step is past its deadline. True when it did.
  bool ExpireServerSetupIfTimedOut();
  // Moves a live link to Failed with no deadline; false when already terminated or failed.
  bool TryMarkServerSetupFailure();
  // After an accepted first record: Established when in time; false otherwise. A link whose
  // time-outs have a LoginTimeout then waits for Admit; any other is admitted at once (false when
  // its listener holds its most links).
  bool CompleteApplicationAuthentication();

  // ---- Log-in (server side) -----------------------------------------------------------------

  // The owner's word that the peer has logged in. Until then a server-side link sends only small
  // frames (MaxLoginFrameSize) and must log in before its log-in deadline. countsAsClient is
  // false for a peer that serves the server (a file server): its listener does not count it among
  // the client links. False when the listener holds its most client links already; the link is
  // then left as it was.
  bool Admit(bool countsAsClient = true);
  bool Admitted() const;
  // Moves the log-in deadline to now + span (a challenge that takes its user through a browser).
  void ExtendLoginDeadline(std::chrono::nanoseconds span);
  // Server side: faults a link whose log-in deadline has passed, or whose frame in progress is
  // overdue (TcpConnectionTimeouts::FrameTimeout). True when it did. Called by the listener's sweep.
  bool ExpireOverdueLoginOrFrame();

  // Set by the listener before the set-up: what Admit asks it (room for the link), the reactor
  // that serves the link's reading once it is admitted (none: a thread of its own), the threads
  // that run its set-up (none: a thread started for the link), and the budget of memory its reads
  // share.
  void SetAdmissionHandler(std::function<bool(bool countsAsClient)> handler);
  // What the link tells its listener when it ends on its own (its peer closed, or it faulted), so
  // the listener removes it then rather than at its next sweep. Called on the thread that saw the
  // end, with none of the link's locks held; it must not close the link.
  void SetEndedHandler(std::function<void()> handler);
  void SetReactor(std::shared_ptr<TcpConnectionReactor> reactor);
  void SetSetupThreads(std::shared_ptr<TcpSetupThreads> threads);
  void SetReadMemoryBudget(std::shared_ptr<TcpReadMemoryBudget> budget);

  // The span in steady-clock ticks (rounded up) added to the base; a base of 0 means now.
  static std::int64_t GetTimeoutDeadlineTimestamp(std::chrono::nanoseconds span, std::int64_t baseTimestamp);
  // Current steady-clock timestamp in nanoseconds (never 0).
  static std::int64_t CurrentTimestamp();

  // ---- Frames -------------------------------------------------------------------------------

  // Sends one command frame. False when the link is not ready or sending failed (then faulted).
  bool SendCommand(const std::shared_ptr<const json::Record>& record);
  // Sends a command and returns the next non-ping command received, or null on time-out or fault
  // (the time-out restarts whenever bytes arrive). When the send fails: a TavrinResult with code
  // Failed. The reply does not reach OnCommandReceived. Requests of several threads on one link
  // take turns: each waits until the one before has its answer.
  std::shared_ptr<json::Record> SendRequest(const std::shared_ptr<const json::Record>& record,
                                            std::int32_t timeoutMilliseconds);
  // Sends the first length bytes of data as one raw-data frame. A length of 0 is sent as a 4-byte
  // frame (the reader refuses empty frames) holding the first bytes of data, zero-filled past its
  // end. Nothing is sent when the link is not ready; false when nothing was sent.
  bool SendRawData(std::span<const std::uint8_t> data, std::int64_t length);
  bool SendRawData(std::span<const std::uint8_t> data) {
    return SendRawData(data, static_cast<std::int64_t>(data.size()));
  }

  // ---- State --------------------------------------------------------------------------------

  void SetTimeout(bool enabled, std::int32_t seconds);
  bool TimeoutEnabled() const { return timeoutEnabled_.load(); }
  std::int32_t TimeoutSeconds() const { return timeoutSeconds_.load(); }

  void SetFaulted(const std::string& reason);
  void SetFaultedAfterCallbackException(const std::string& callbackName, const std::string& error);
  // Ends the link: clears the callbacks, releases the TLS stream and socket, waits for the I/O
  // thread (unless called on it) and stops the worker. Harmless twice. Must not be called from the
  // link's worker thread, nor while holding a lock that a callback of the link may wait for.
  void Close();

  bool Ready() const;
  bool Terminated() const;
  bool Faulted() const;
  std::string FaultReason() const;
  SetupState GetSetupState() const;
  std::int64_t SetupDeadline() const;
  std::int64_t CreationTimestamp() const { return creationTimestamp_; }

  std::string Name() const;
  void SetName(std::string name);
  const LogManager::AotLog* Logger() const { return logger_; }
  const TcpConnectionFrameLimits& FrameLimits() const { return *frameLimits_; }
  const TcpConnectionTimeouts& Timeouts() const { return *timeouts_; }
  bool UseWorkerThread() const { return useWorkerThread_; }
  std::shared_ptr<ThreadWorker> Worker() const;

  std::int64_t TotalBytesReceived() const;
  std::int64_t TotalBytesSent() const { return totalBytesSent_.load(std::memory_order_relaxed); }
  // The command and raw-data frames this side began to send, all threads together: a caller that
  // reads the same count twice knows that nothing went out on the link in between.
  std::uint64_t FramesSent() const { return framesSent_.load(std::memory_order_acquire); }

  // The negotiated TLS session, e.g. "TLSv1.3", "TLS_AES_256_GCM_SHA384" and OpenSSL's name of its
  // bulk cipher, "id-aes256-GCM"; empty texts before the handshake and after close.
  struct TlsSession {
    std::string Protocol;
    std::string CipherSuite;
    std::string Cipher;
  };
  TlsSession NegotiatedSession() const;

  // This end's certificate, and the one the peer presented (empty until the handshake is done). A
  // client link given no certificate uses the process's own, read when the server asks for it or
  // when this asks. A resumed client link's peer certificate is the one its session was made with,
  // read from the session's bytes when first asked for.
  X509Certificate Certificate() const;
  X509Certificate RemoteCertificate() const;

  // Server side: the link must deliver an accepted first record (set by the listener).
  bool RequiresApplicationAuthentication() const;
  void SetRequiresApplicationAuthentication(bool value);
  std::shared_ptr<Auth> ReceivedAuth() const;

  // Client side trust settings and outcome.
  bool ServerMustProvideTrustedCertificate() const;
  bool ServerCertificateValidationFailed() const;
  std::optional<std::string> ServerCertificateValidationError() const;
  // Extra trust anchors for the chain check, beside the system's trusted roots.
  void SetTrustedCertificateAuthorities(std::vector<X509Certificate> authorities);
  // Client side: how long connecting and the handshake may each take (15 s by default).
  void SetClientSetupTimeout(std::chrono::milliseconds timeout);
  // Client side, before SetUpAsClientSide: a TLS 1.3 session of an earlier link to the server
  // (ResumableSession's bytes) to offer. The server may resume it, or run a full handshake. A
  // resumed link's certificate (the one of the session's first link) is checked by the same rules
  // as a presented one; a session cannot resume where a trusted chain is required.
  void SetSessionToResume(std::vector<std::uint8_t> session);
  // Client side: the handshake resumed the offered session.
  bool ResumedSession() const;
  // Client side: the latest session the server sent on this link, for a later link to resume
  // (empty until the first reply has been read, and when it sent none).
  std::vector<std::uint8_t> ResumableSession() const;

  // ---- Callbacks ----------------------------------------------------------------------------

  Callback<bool(const Ptr&)> OnAuthenticate;
  Callback<void(const Ptr&, std::shared_ptr<json::Record>)> OnCommandReceived;
  Event<const Ptr&> OnPingReceived;
  Callback<void(const Ptr&, std::vector<std::uint8_t>)> OnRawDataReceived;
  // Raw data without a copy: the bytes live in the link's receive buffer and are valid only during
  // the call. When installed it is called instead of OnRawDataReceived.
  Callback<void(const Ptr&, std::span<const std::uint8_t>)> OnRawDataReceivedView;

  // The receive buffer stays for the next frame up to kKeptCommandBufferBytes, or on a link that
  // accepts raw data up to its raw-data limit (at most kKeptReceiveBufferBytes); a larger one is
  // released once its frame has been handled.
  static constexpr std::size_t kKeptCommandBufferBytes = 256 * 1024;
  static constexpr std::size_t kKeptReceiveBufferBytes = 16 * 1024 * 1024;

  // Kept for the owner; the transport never touches them.
  std::atomic<std::int32_t> Busy{0};
  std::shared_ptr<void> PendingChallenge;

 private:
  struct Transport;
  struct ReadState;
  struct PassKey {};
  // What one round of reading came to: input is needed, the link should yield its thread to
  // other links (input is left above the socket), or the link ended.
  enum class ReadProgress { NeedInput, Yield, Ended };

 public:
  TcpConnection(PassKey, const LogManager::AotLog* logger, std::shared_ptr<const TcpConnectionFrameLimits> frameLimits,
                std::shared_ptr<const TcpConnectionTimeouts> connectionTimeouts, bool useWorkerThread);

 private:
  bool ClientSetUp(const std::string& host, int port, X509Certificate clientCertificate, std::stop_token cancellation,
                   bool probeOnly);
  bool OnServerTlsHandshakeCompleted();
  static void ServerThreadMain(std::weak_ptr<TcpConnection> weak, std::shared_ptr<Transport> transport,
                               std::shared_ptr<ReadState> state);
  // Reads on a thread of the link's own until the link ends, or until it is admitted and its
  // reading is handed to its reactor.
  static void ReadLoop(std::weak_ptr<TcpConnection> weak, std::shared_ptr<Transport> transport,
                       std::shared_ptr<ReadState> state);
  // Reads what has arrived and handles every whole frame; frameBudget frames at most.
  static ReadProgress ReadAvailableFrames(const std::weak_ptr<TcpConnection>& weak, Transport& transport,
                                          ReadState& state, int frameBudget);
  // Hands the link's reading to its reactor; false when it cannot (the thread reads on).
  bool WatchInReactor();
  // Ends the reactor's watch of the link, once no serve of it runs (unless called from one).
  void ForgetReactorWatch();
  // Starts the reading thread (held: it waits until OpenReadGate); false when the link is closed
  // or has one.
  bool StartReading(bool held);
  // Lets a held reading thread read, or end when read is false; nothing when none is held.
  void OpenReadGate(bool read);
  bool HandleHeader(const std::uint8_t* header, std::int32_t& length, std::int32_t& kind);
  bool HandleCommandPayload(std::string_view payload, ReadState& state);
  static std::shared_ptr<ReadState> MakeReadState(const TcpConnectionFrameLimits& limits);
  bool HandleRawPayload(std::span<const std::uint8_t> payload);
  void ClearCallbacks();
  void JoinIoThread();
  void SetTerminatedByPeer();
  void TellEnded();
  void SignalReply();
  bool IsLiveAndReady() const;
  bool WriteFrame(FrameKind kind, std::span<const std::uint8_t> payload, std::int64_t length, std::string& error,
                  bool& ended);
  bool ValidateServerCertificate(void* storeContext);
  // The trust decision on the server's certificate; storeContext is the chain's context of a
  // presented certificate, null for a resumed session's.
  bool CheckServerCertificate(const X509Certificate& certificate, void* storeContext);
  // Accepts the certificate a resumed session was made with from its outline, undecoded, when it
  // passes as CheckServerCertificate would pass it: pinned by SHA-256, within its dates, for server
  // use (the thumbprint is then set). False leaves the decision to CheckServerCertificate.
  bool AcceptsKeptServerCertificate(const std::vector<std::uint8_t>& der, std::string& thumbprint);

  const LogManager::AotLog* logger_;
  std::shared_ptr<const TcpConnectionFrameLimits> frameLimits_;
  std::shared_ptr<const TcpConnectionTimeouts> timeouts_;
  const bool useWorkerThread_;
  const std::int64_t creationTimestamp_;

  const std::shared_ptr<Transport> transport_;  // shared with the I/O thread

  // State lock: ready, terminated, faulted, reason, set-up state and deadline, trust outcome.
  mutable std::mutex stateLock_;
  bool ready_ = false;
  bool terminated_ = false;
  bool faulted_ = false;
  std::string faultReason_;
  SetupState setupState_ = SetupState::Created;
  std::int64_t setupDeadline_ = 0;
  bool requiresApplicationAuthentication_ = false;
  std::shared_ptr<Auth> receivedAuth_;
  std::string name_;
  std::shared_ptr<ThreadWorker> worker_;
  X509Certificate certificate_;
  bool usesProcessCertificate_ = false;  // a client link given none: certificate_ stays empty
  // The peer's certificate; on a resumed client link whose session kept it aside, its DER until
  // RemoteCertificate decodes it.
  mutable X509Certificate remoteCertificate_;
  std::vector<std::uint8_t> remoteCertificateDer_;
  bool serverMustProvideTrustedCertificate_ = false;
  std::optional<std::string> expectedSha256_;
  std::optional<std::string> expectedSha1_;
  bool probeOnly_ = false;
  bool serverCertificateValidationFailed_ = false;
  std::optional<std::string> serverCertificateValidationError_;
  std::vector<X509Certificate> trustedAuthorities_;
  std::chrono::milliseconds clientSetupTimeout_{15000};
  std::string connectHost_;
  std::vector<std::uint8_t> sessionToResume_;

  // Send lock: one whole frame per hold.
  std::mutex sendLock_;

  // The wait of SendRequest; requestLock_ lets one request at a time use it.
  std::mutex requestLock_;
  std::mutex replyLock_;
  std::condition_variable replyEvent_;
  bool replySignalled_ = false;
  bool awaitingReply_ = false;  // the next non-ping command goes to the reply slot
  std::shared_ptr<json::Record> replySlot_;

  std::atomic<std::int64_t> totalBytesSent_{0};
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<bool> timeoutEnabled_{true};
  std::atomic<std::int32_t> timeoutSeconds_{60};

  // Log-in (server side), under the state lock.
  bool admitted_ = false;
  std::int64_t loginDeadline_ = 0;  // 0: none
  std::function<bool(bool)> admissionHandler_;
  std::function<void()> endedHandler_;  // under the state lock
  // The frame being read (shared with the thread or the reactor that reads).
  const std::shared_ptr<ReadState> readState_;
  std::shared_ptr<TcpConnectionReactor> reactor_;
  std::uint64_t watchId_ = 0;  // under ioThreadLock_

  // The I/O thread (server handshake, then reading), or the run of a set-up thread doing the same.
  // Once closed_ is set no thread is started.
  std::thread ioThread_;
  std::shared_ptr<TcpSetupThreads> setupThreads_;   // set before the set-up
  std::shared_ptr<TcpSetupThreads::Run> setupRun_;  // under ioThreadLock_
  std::mutex ioThreadLock_;
  bool closed_ = false;
};

}  // namespace tavrin
