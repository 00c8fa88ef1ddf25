/*
 * Runs one TLS link that carries length-prefixed frames of JSON commands or raw bytes, as client
 * or as server. Set-up connects or adopts a socket, shakes hands and judges the peer; then the
 * link's own thread, a set-up thread or a reactor feeds one resumable read state and hands whole
 * frames to callbacks or to a waiting request. Senders write from their own threads, one frame at
 * a time under the send lock. Reading code holds the link weakly between frames, so dropping the
 * last owner ends it. Ending a link marks its state first and then stops the transport, so that
 * whatever wakes up sees the end.
 */
#include "Common/net/TcpConnection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Common/Json/JsonUtils.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/SelfSignedClientCertificate.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/net/TcpConnectionReactor.h"
#include "Common/net/TcpConnectionTls.h"
#include "Common/text/Text.h"

namespace tavrin {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Presets

namespace {

// Frame lengths travel as signed 32-bit numbers, so a limit must stay below 2^31; the largest
// here, 536870912, does.
constexpr std::int32_t k256MiB = 268435456;
constexpr std::int32_t k512MiB = 536870912;
constexpr std::int32_t k10MiB = 10485760;

// Replaces the TLS library's own error text when our check of the server's certificate was what
// refused the link, in a handshake as well as on a resumed session.
const char* const kRejectedCertificateMessage =
    "The remote certificate was rejected by the provided RemoteCertificateValidationCallback.";
// Stands in when a write ended without an error text of its own.
const char* const kEndedMessage = "The connection has ended.";

// Shifts instead of copying memory, so the bytes on the wire do not depend on the machine: 300
// (0x12C) is written as 2C 01 00 00.
void PutInt32Le(std::uint8_t* p, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
// overflow a signed int. Such a value comes out negative, and HandleHeader refuses it as a length.
std::int32_t GetInt32Le(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(v);
}

// The envelope of a command: its JSON text, or false with the fault reason.
bool SerializeCommand(const json::Record& record, std::string& envelope, std::string& fault) {
  ObjectWrapper wrapper = ObjectWrapper::Wrap(record);
  if (!wrapper.ObjectJson || !wrapper.ObjectType) {
    // The name is cut at its first comma: "A.B, C" gives "A.B". Without a comma, find returns npos
    // and substr keeps the whole name. A type that is not registered falls back to its display
    // name.
    auto name = json::TypeRegistry::EnvelopeName(typeid(record));
    std::string fullName = name ? name->substr(0, name->find(',')) : json::TypeDisplayName(typeid(record));
    fault = "Failed to serialize command '" + fullName + "'";
    return false;
  }
  envelope = Utils::SerializeObjectToJsonString(wrapper);
  // An empty envelope counts as a failure here, because a reader refuses a frame whose length is
  // below 1.
  if (envelope.empty()) {
    auto name = json::TypeRegistry::EnvelopeName(typeid(record));
    std::string fullName = name ? name->substr(0, name->find(',')) : json::TypeDisplayName(typeid(record));
    fault = "Failed to serialize command wrapper '" + fullName + "'";
    return false;
  }
  return true;
}

// The record of a command payload, or null (with the reason) for anything but a valid envelope
// of a known type. The record is read within the options' memory budget.
std::shared_ptr<json::Record> DeserializeCommand(std::string_view text, const json::ReadOptions& options,
                                                 std::string& reason) {
  // The caller gives its reserved memory back with a plain statement after this call, so an
  // exception that got out of here would leave that memory taken. Parse errors therefore become a
  // reason and a null record.
  try {
    auto wrapper = Utils::DeserializeFromJsonString<ObjectWrapper>(text);
    if (!wrapper) {
      reason = "the payload is not an envelope";
      return nullptr;
    }
    if (!wrapper->ObjectType || !wrapper->ObjectJson) {
      reason = "the envelope lacks its type or its record";
      return nullptr;
    }
    // The options bound the inner record. The envelope's own copy of the text is accounted for by
    // the caller, which reserves the payload's size as well.
    std::shared_ptr<json::Record> record(wrapper->Unwrap(options));
    // The type name is the peer's text: logged escaped and cut.
    if (!record)
      reason = "the type '" + LogManager::PeerText(*wrapper->ObjectType) + "' is unknown or its record does not read";
    return record;
  } catch (const std::exception& e) {
    reason = e.what();
    return nullptr;
  }
}

// The client certificate of every link that is given none: the user's saved self-signed one (a
// new RSA key for each connection cost more than the rest of the set-up).
const X509Certificate& ProcessClientCertificate() { return SelfSignedClientCertificate::Get(); }

constexpr const char* kPortOutOfRangeMessage =
    "Specified argument was out of the range of valid values. (Parameter 'port')";

// Compares the exact dynamic type, so a record of a type derived from Ping is treated as an
// ordinary command.
bool IsExactlyPing(const json::Record& record) { return typeid(record) == typeid(Ping); }

// What a request answers when its command could not be sent.
std::shared_ptr<json::Record> MakeFailedResult() { return std::make_shared<TavrinResult>(ResultCode::Failed); }

}  // namespace

// Filled while mutable and returned as pointer to const, so that one preset can be shared by many
// links and none of them can change it.
std::shared_ptr<const TcpConnectionFrameLimits> TcpConnectionFrameLimits::Make(std::int32_t auth, std::int32_t command,
                                                                               std::int32_t raw, std::int32_t login,
                                                                               std::size_t commandReadBudget) {
  auto limits = std::make_shared<TcpConnectionFrameLimits>();
  limits->MaxAuthFrameSize = auth;
  limits->MaxCommandFrameSize = command;
  limits->MaxRawDataFrameSize = raw;
  limits->MaxLoginFrameSize = login;
  limits->CommandReadBudget = commandReadBudget;
  return limits;
}

// The auth frame may hold 512 bytes. The last 0 turns raw data off: HandleHeader refuses every raw
// frame when that limit is 0.
const std::shared_ptr<const TcpConnectionFrameLimits>& TcpConnectionFrameLimits::ServerListener() {
  static const auto preset = Make(512, k256MiB, 0);
  return preset;
}
// The raw limit does more than admit raw frames: a value above 0 also selects the larger
// read-ahead and corked output in the constructor, and lets MakeReadState keep a larger receive
// buffer.
const std::shared_ptr<const TcpConnectionFrameLimits>& TcpConnectionFrameLimits::FileServerListener() {
  static const auto preset = Make(512, k256MiB, k10MiB);
  return preset;
}
const std::shared_ptr<const TcpConnectionFrameLimits>& TcpConnectionFrameLimits::ServerConnection() {
  static const auto preset = Make(512, k512MiB, 0);
  return preset;
}
const std::shared_ptr<const TcpConnectionFrameLimits>& TcpConnectionFrameLimits::FileServerConnection() {
  static const auto preset = Make(512, k512MiB, k10MiB);
  return preset;
}
// Built once, on first use, with the initial values of the struct; every caller shares the same
// object.
const std::shared_ptr<const TcpConnectionTimeouts>& TcpConnectionTimeouts::Default() {
  static const auto preset = std::make_shared<const TcpConnectionTimeouts>();
  return preset;
}

// ---------------------------------------------------------------------------------------------
// Timestamps

std::int64_t TcpConnection::CurrentTimestamp() {
  // The steady clock is unaffected by changes of the system time, so deadlines made from it
  // neither jump nor fire early when the clock is set.
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // 0 is reserved: it means "now" as a base timestamp and "not set" in the log-in deadline and in
  // the start of a frame, so a real reading of 0 is moved to 1.
  return ns == 0 ? 1 : ns;
}

// A base of 0 counts from now; any other base counts from that moment. Base 1000 with a span of
// 500 ns gives 1500, even if that is already past.
std::int64_t TcpConnection::GetTimeoutDeadlineTimestamp(std::chrono::nanoseconds span, std::int64_t baseTimestamp) {
  std::int64_t base = baseTimestamp == 0 ? CurrentTimestamp() : baseTimestamp;
  return base + span.count();
}

// ---------------------------------------------------------------------------------------------
// The TLS stream: a non-blocking socket and its SSL object, touched only under sslLock.

struct TcpConnection::Transport : TlsSocket {};

namespace {

// The payload buffer of a link's reader: uninitialised bytes (nothing is zero-filled), grown as a
// payload's bytes arrive and kept for the next frame up to a size. With a budget, every byte it
// holds is taken from the budget first.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  ~ReceiveBuffer() { Release(); }
  // The buffer owns a malloc block and its share of the budget; a copy would free and give back
  // both twice.
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  // A pointer from here is good until the next growth or release, since growing may move the
  // block.
  std::uint8_t* Data() { return data_; }
  std::size_t Capacity() const { return capacity_; }
  // To be called before the first growth: Release gives the whole capacity back to whichever
  // budget is set at that time.
  void SetBudget(std::shared_ptr<TcpReadMemoryBudget> budget) { budget_ = std::move(budget); }

  // Room for at least the next step of a payload of the given length, of which filled bytes are
  // in: the capacity doubles (from 64 KiB), never past the length. Keeps the filled bytes. False
  // when the budget has no room for the growth.
  bool GrowFor(std::size_t filled, std::size_t length) {
    constexpr std::size_t kFirstStep = 64 * 1024;
    // A buffer kept from an earlier frame may already have room, and may even be larger than this
    // payload.
    if (capacity_ > filled) return true;
    // For a payload of 200 KiB the capacity goes 64, 128, 200 KiB, each step taken when the
    // previous one is full. A peer that merely announces a huge length thus costs memory only as
    // its bytes arrive.
    std::size_t wanted = std::max(capacity_ * 2, filled + kFirstStep);
    wanted = std::min(wanted, length);
    // Only the difference is taken, as the present capacity was paid for earlier. It is above
    // zero: the buffer is full here, and the payload is longer than what has been filled.
    if (budget_ && !budget_->TryTake(wanted - capacity_)) return false;
    // When realloc fails the old block is still valid and still owned, so data_ and capacity_
    // change only after success and just the new share is given back.
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, wanted));
    if (!grown) {
      if (budget_) budget_->Give(wanted - capacity_);
      throw std::bad_alloc();
    }
    data_ = grown;
    capacity_ = wanted;
    return true;
  }

  // Frees the whole block rather than shrinking it; the next payload then grows from the first
  // step again.
  void ReleaseIfLarger(std::size_t kept) {
    if (capacity_ > kept) Release();
  }
  // The budget gets its bytes back before capacity_ is cleared, as that is the only record of how
  // many were taken. A second call frees null and gives back 0.
  void Release() {
    std::free(data_);
    if (budget_) budget_->Give(capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::shared_ptr<TcpReadMemoryBudget> budget_;
};

// Frames one serve of a reactor handles at most before other links get their turn.
constexpr int kFramesPerServe = 32;

}  // namespace

// Lock-free: a failed exchange loads the current count into used, and the limit is tested again
// with it, so threads taking at the same time cannot exceed the limit together.
bool TcpReadMemoryBudget::TryTake(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    // Testing bytes against the limit first keeps the subtraction from wrapping, and used + bytes
    // is not formed until it is known to fit. With a limit of 100 and 90 used, a request for 20
    // fails because 90 > 80.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

// Give back exactly what TryTake granted: the counter is unsigned, and returning more would wrap
// it to a huge value.
void TcpReadMemoryBudget::Give(std::size_t bytes) { used_.fetch_sub(bytes); }

// The frame being read, kept between rounds of reading (by the link's thread, or by its reactor's
// threads, one at a time).
struct TcpConnection::ReadState {
  // A header can arrive in pieces, so its bytes and their count survive between calls; inPayload
  // tells which part of the frame the next bytes belong to.
  std::array<std::uint8_t, kHeaderSize> header{};
  std::size_t headerFilled = 0;
  bool inPayload = false;
  std::int32_t length = 0;
  std::int32_t kind = 0;
  std::size_t filled = 0;
  ReceiveBuffer payload;
  std::size_t kept = kKeptCommandBufferBytes;  // buffer kept for the next frame
  // The same budget the payload buffer draws on, held here as well because parsing a command
  // reserves memory beyond the buffer.
  std::shared_ptr<TcpReadMemoryBudget> budget;
  // For the sweep: when the frame's first byte came (0 between frames) and its length (0 while
  // its header is incomplete).
  std::atomic<std::int64_t> frameStart{0};
  // Atomic, like frameStart, because the sweep reads them from another thread while a frame is
  // coming in.
  std::atomic<std::int32_t> frameLength{0};
  // A client link's reading thread is started while its handshake waits for the server, and waits
  // here until the link is ready (kOpen) or ends first (kAbandoned).
  enum Gate { kHeld, kOpen, kAbandoned };
  std::mutex gateLock;
  std::condition_variable gateChanged;
  // Open by default, so that only a thread started as held ever waits; OpenReadGate leaves a gate
  // that is not held alone.
  Gate gate = kOpen;
};

// ---------------------------------------------------------------------------------------------
// Construction

TcpConnection::Ptr TcpConnection::Create(const LogManager::AotLog* logger,
                                         std::shared_ptr<const TcpConnectionFrameLimits> frameLimits,
                                         std::shared_ptr<const TcpConnectionTimeouts> connectionTimeouts,
                                         bool useWorkerThread) {
  // Checked before construction, because the constructor already dereferences the frame limits to
  // make the read state.
  if (!frameLimits) throw std::invalid_argument("frameLimits");
  if (!connectionTimeouts) throw std::invalid_argument("connectionTimeouts");
  // The link must be owned by a shared_ptr: its threads start from weak_from_this, and the frame
  // handlers pass shared_from_this to the callbacks.
  return std::make_shared<TcpConnection>(PassKey{}, std::move(logger), std::move(frameLimits),
                                         std::move(connectionTimeouts), useWorkerThread);
}

// MakeReadState is given the member, since the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so frameLimits_ has to stay declared before
// readState_.
TcpConnection::TcpConnection(PassKey, const LogManager::AotLog* logger,
                             std::shared_ptr<const TcpConnectionFrameLimits> frameLimits,
                             std::shared_ptr<const TcpConnectionTimeouts> connectionTimeouts, bool useWorkerThread)
    : logger_(std::move(logger)),
      frameLimits_(std::move(frameLimits)),
      timeouts_(std::move(connectionTimeouts)),
      useWorkerThread_(useWorkerThread),
      creationTimestamp_(CurrentTimestamp()),
      transport_(std::make_shared<Transport>()),
      readState_(MakeReadState(*frameLimits_)) {
  // Links that carry file blocks read ahead 64 KiB at a time: many records per system call, yet
  // small enough to stay in the core's cache while they are decrypted and copied out (a 256 KiB or
  // 1 MiB buffer costs more CPU per GiB). Command links keep 32 KiB.
  transport_->SetBufferSize(frameLimits_->MaxRawDataFrameSize > 0 ? 64 * 1024 : 32 * 1024);
  transport_->SetCorkedOutput(frameLimits_->MaxRawDataFrameSize > 0);
}

TcpConnection::~TcpConnection() {
  // Stopping comes before any join: it wakes a thread blocked on the socket, which would otherwise
  // keep the join below waiting.
  transport_->Stop();
  // A reader still held at the gate waits on a condition and not on the socket, so stopping the
  // transport does not wake it; it has to be told to leave.
  OpenReadGate(false);
  ForgetReactorWatch();
  // The I/O thread reaches the link only through a weak reference, so it may end on its own when
  // the last owner lets go there.
  if (ioThread_.joinable()) {
    // A thread cannot join itself. This case arises when the reading thread's temporary reference
    // turns out to be the last one.
    if (std::this_thread::get_id() == ioThread_.get_id()) {
      // The detached thread can still finish its way out, because it holds its own shared
      // references to the transport and the read state.
      ioThread_.detach();
    } else {
      ioThread_.join();
    }
  }
  // The same for a set-up thread's run (not waited for on its own thread).
  if (setupRun_) setupRun_->Wait();
  std::shared_ptr<ThreadWorker> worker;
  {
    std::lock_guard lock(stateLock_);
    worker = std::move(worker_);
  }
  if (worker) worker->RequestStop();
}

// ---------------------------------------------------------------------------------------------
// State

bool TcpConnection::Ready() const {
  std::lock_guard lock(stateLock_);
  return ready_;
}
bool TcpConnection::Terminated() const {
  std::lock_guard lock(stateLock_);
  return terminated_;
}
bool TcpConnection::Faulted() const {
  std::lock_guard lock(stateLock_);
  return faulted_;
}
std::string TcpConnection::FaultReason() const {
  std::lock_guard lock(stateLock_);
  return faultReason_;
}
TcpConnection::SetupState TcpConnection::GetSetupState() const {
  std::lock_guard lock(stateLock_);
  return setupState_;
}
std::int64_t TcpConnection::SetupDeadline() const {
  std::lock_guard lock(stateLock_);
  return setupDeadline_;
}
// Both flags are needed: a peer that closes sets terminated_ but leaves ready_ as it was.
bool TcpConnection::IsLiveAndReady() const {
  std::lock_guard lock(stateLock_);
  return ready_ && !terminated_;
}
std::string TcpConnection::Name() const {
  std::lock_guard lock(stateLock_);
  return name_;
}
void TcpConnection::SetName(std::string name) {
  std::lock_guard lock(stateLock_);
  name_ = std::move(name);
}
std::shared_ptr<ThreadWorker> TcpConnection::Worker() const {
  std::lock_guard lock(stateLock_);
  return worker_;
}
X509Certificate TcpConnection::Certificate() const {
  {
    std::lock_guard lock(stateLock_);
    if (!usesProcessCertificate_) return certificate_;
  }
  // Fetched after the lock is released, so that threads reading the link's state do not wait while
  // the certificate is obtained.
  return ProcessClientCertificate();
}
// A resumed link may hold its server certificate only as encoded bytes. The first caller decodes
// them and stores the result for later ones.
X509Certificate TcpConnection::RemoteCertificate() const {
  std::vector<std::uint8_t> der;
  {
    std::lock_guard lock(stateLock_);
    if (remoteCertificate_ || remoteCertificateDer_.empty()) return remoteCertificate_;
    der = remoteCertificateDer_;
  }
  // Decoded outside the lock; the bytes passed the resumption's checks, so they read.
  X509Certificate decoded;
  // A failure leaves the result empty, and an empty certificate is returned; the bytes remain, so
  // the next call tries again.
  try {
    decoded = X509Certificate::FromEncoded(der);
  } catch (const std::exception&) {
  }
  std::lock_guard lock(stateLock_);
  // Another thread may have stored its own decoded copy in the meantime; the first one stays.
  if (!remoteCertificate_) remoteCertificate_ = std::move(decoded);
  return remoteCertificate_;
}
TcpConnection::TlsSession TcpConnection::NegotiatedSession() const {
  TlsSession session;
  transport_->SessionInfo(session.Protocol, session.CipherSuite, session.Cipher);
  return session;
}
bool TcpConnection::RequiresApplicationAuthentication() const {
  std::lock_guard lock(stateLock_);
  return requiresApplicationAuthentication_;
}
void TcpConnection::SetRequiresApplicationAuthentication(bool value) {
  std::lock_guard lock(stateLock_);
  requiresApplicationAuthentication_ = value;
}
std::shared_ptr<Auth> TcpConnection::ReceivedAuth() const {
  std::lock_guard lock(stateLock_);
  return receivedAuth_;
}
bool TcpConnection::ServerMustProvideTrustedCertificate() const {
  std::lock_guard lock(stateLock_);
  return serverMustProvideTrustedCertificate_;
}
bool TcpConnection::ServerCertificateValidationFailed() const {
  std::lock_guard lock(stateLock_);
  return serverCertificateValidationFailed_;
}
std::optional<std::string> TcpConnection::ServerCertificateValidationError() const {
  std::lock_guard lock(stateLock_);
  return serverCertificateValidationError_;
}
// Must be set before the set-up, since the certificate check copies the list during the handshake.
void TcpConnection::SetTrustedCertificateAuthorities(std::vector<X509Certificate> authorities) {
  std::lock_guard lock(stateLock_);
  trustedAuthorities_ = std::move(authorities);
}
// Must precede the client set-up. The session is not offered for a probe or where a trusted chain
// is required, so setting one does not ensure a resumption.
void TcpConnection::SetSessionToResume(std::vector<std::uint8_t> session) {
  std::lock_guard lock(stateLock_);
  sessionToResume_ = std::move(session);
}

bool TcpConnection::ResumedSession() const { return transport_->SessionReused(); }

std::vector<std::uint8_t> TcpConnection::ResumableSession() const { return transport_->NewSession(); }

// Applies to each step and not to the whole: with 10 s, connecting may take 10 s and the handshake
// another 10 s.
void TcpConnection::SetClientSetupTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(stateLock_);
  clientSetupTimeout_ = timeout;
}

void TcpConnection::SetTimeout(bool enabled, std::int32_t seconds) {
  timeoutEnabled_ = enabled;
  timeoutSeconds_ = seconds;
}

// The flag changes under the lock the waiting request tests it with, so the signal cannot slip in
// between its test and its wait. With no record in the slot, the request reads the wake-up as the
// end of the link.
void TcpConnection::SignalReply() {
  {
    std::lock_guard lock(replyLock_);
    replySignalled_ = true;
  }
  replyEvent_.notify_all();
}

// Marks the link ended, records why and wakes everything that waits on it. A later call overwrites
// the reason, which is why the send methods look at Faulted first. The ended handler runs on each
// call, so it must bear being called more than once. The caller must not hold stateLock_.
void TcpConnection::SetFaulted(const std::string& reason) {
  {
    std::lock_guard lock(stateLock_);
    ready_ = false;
    terminated_ = true;
    faulted_ = true;
    faultReason_ = reason;
    setupState_ = SetupState::Failed;
    setupDeadline_ = 0;
  }
  // Reading and waiting writers stop; the owner closes the transport.
  transport_->Stop();
  SignalReply();
  TellEnded();
}

// An orderly end: neither ready_ nor faulted_ changes and no reason is recorded, so code that asks
// whether the link is usable has to look at terminated_ too.
void TcpConnection::SetTerminatedByPeer() {
  {
    std::lock_guard lock(stateLock_);
    terminated_ = true;
  }
  transport_->Stop();
  SignalReply();
  TellEnded();
}

// The handler is copied and then called outside the lock, so that it may use methods of the link
// that take stateLock_ themselves.
void TcpConnection::TellEnded() {
  std::function<void()> handler;
  {
    std::lock_guard lock(stateLock_);
    handler = endedHandler_;
  }
  if (handler) handler();
}

std::int64_t TcpConnection::TotalBytesReceived() const { return transport_->Received(); }

// A handler that a reader has already fetched still runs to its end; Close waits for that in
// JoinIoThread. The ended and admission handlers are not among those cleared.
void TcpConnection::ClearCallbacks() {
  OnAuthenticate.Clear();
  OnCommandReceived.Clear();
  OnPingReceived.Clear();
  OnRawDataReceived.Clear();
  OnRawDataReceivedView.Clear();
}

// Stops new reading threads from starting and waits for the present one. The joining is done
// without ioThreadLock_, because the thread may need that lock in WatchInReactor before it can
// leave.
void TcpConnection::JoinIoThread() {
  std::thread ioThread;
  std::shared_ptr<TcpSetupThreads::Run> run;
  {
    std::lock_guard lock(ioThreadLock_);
    closed_ = true;
    // When Close is called from a callback on the I/O thread, the thread cannot wait for itself:
    // it stays in ioThread_ and the destructor deals with it.
    if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread = std::move(ioThread_);
    run = setupRun_;
  }
  // No thread starts after closed_: a held one ends.
  OpenReadGate(false);
  // A callback in progress finishes first; the thread then sees the link ended and leaves.
  if (ioThread.joinable()) ioThread.join();
  if (run) run->Wait();
}

// The exception's text goes to the log alone; the fault reason names just the callback, as in "The
// Command callback failed".
void TcpConnection::SetFaultedAfterCallbackException(const std::string& callbackName, const std::string& error) {
  if (logger_) {
    logger_->ErrorFormat("The {0} callback failed on connection '{1}': {2}", callbackName, Name(), error);
  }
  SetFaulted("The " + callbackName + " callback failed");
}

// The order matters. The flags come first so that loops see the end, then Stop wakes blocked reads
// and writes, and only then is sendLock_ taken, since a blocked writer holds it. The caller must
// not hold sendLock_ itself, which is why the client set-up unlocks before it calls this. A fault
// reason recorded earlier is kept.
void TcpConnection::Close() {
  {
    std::lock_guard lock(stateLock_);
    terminated_ = true;
    setupState_ = SetupState::Failed;
    setupDeadline_ = 0;
  }
  ClearCallbacks();
  transport_->Stop();
  SignalReply();
  {
    // Writers leave once stopped. The socket threads end here; the I/O thread only polls the
    // socket, which stays open (shut down) until the last user of the transport has gone.
    std::lock_guard sendGuard(sendLock_);
    std::string sslError, socketError;
    transport_->Release(sslError, socketError);
    if (!sslError.empty())
      DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_FailedToCloseSslStream, FormatArg(sslError));
    if (!socketError.empty())
      DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_FailedToCloseTcpClient, FormatArg(socketError));
  }
  JoinIoThread();
  // Comes after JoinIoThread has set closed_: from then on no new watch can be registered, so the
  // id taken here is the last one.
  ForgetReactorWatch();
  std::shared_ptr<ThreadWorker> worker;
  {
    std::lock_guard lock(stateLock_);
    worker = std::move(worker_);
  }
  if (worker) worker->Stop();
}

// The two locks are taken one after the other, not nested, and the reactor is called with neither
// held, since the serve it waits for may need both.
void TcpConnection::ForgetReactorWatch() {
  std::uint64_t watch = 0;
  {
    std::lock_guard lock(ioThreadLock_);
    // Swapping in 0 lets one caller take the watch; a later call, such as the destructor's after
    // Close, finds nothing to forget.
    std::swap(watch, watchId_);
  }
  std::shared_ptr<TcpConnectionReactor> reactor;
  {
    std::lock_guard lock(stateLock_);
    reactor = reactor_;
  }
  // Waits for a serve of the link in progress (unless this is it): no callback runs afterwards.
  if (watch != 0 && reactor) reactor->Forget(watch);
}

// ---------------------------------------------------------------------------------------------
// Server-side set-up states

bool TcpConnection::ExpireServerSetupIfTimedOut() {
  std::string reason;
  {
    std::lock_guard lock(stateLock_);
    // These two states are the ones with a set-up deadline; an established or failed link is left
    // alone.
    if (setupState_ != SetupState::TlsHandshake && setupState_ != SetupState::ApplicationAuthentication) return false;
    if (CurrentTimestamp() < setupDeadline_) return false;
    reason =
        setupState_ == SetupState::TlsHandshake ? "TLS handshake timed out" : "Application authentication timed out";
    // Marked failed under the same lock as the test, so a handshake that completes at this very
    // moment finds the state changed and cannot establish the link as well.
    setupState_ = SetupState::Failed;
    setupDeadline_ = 0;
  }
  SetFaulted(reason);
  return true;
}

// Lets one party claim the failure. It returns false when the sweep or Close was first, and the
// handshake thread then neither logs nor replaces the reason.
bool TcpConnection::TryMarkServerSetupFailure() {
  std::lock_guard lock(stateLock_);
  if (terminated_ || setupState_ == SetupState::Failed) return false;
  setupState_ = SetupState::Failed;
  setupDeadline_ = 0;
  return true;
}

bool TcpConnection::OnServerTlsHandshakeCompleted() {
  {
    std::lock_guard lock(stateLock_);
    if (terminated_ || setupState_ != SetupState::TlsHandshake) return false;
    // Tested again here because the sweep runs at its own pace: a handshake may finish after its
    // deadline but before the sweep has noticed.
    if (CurrentTimestamp() < setupDeadline_) {
      if (requiresApplicationAuthentication_) {
        setupState_ = SetupState::ApplicationAuthentication;
        // A base of 0 gives this step its full time from now, however long the handshake took.
        setupDeadline_ = GetTimeoutDeadlineTimestamp(timeouts_->ApplicationAuthenticationTimeout, 0);
      } else {
        setupState_ = SetupState::Established;
        setupDeadline_ = 0;
      }
      // Set even while application authentication is pending, because the reader handles frames
      // only on a ready link and the auth record is itself a frame.
      ready_ = true;
      return true;
    }
    setupState_ = SetupState::Failed;
    setupDeadline_ = 0;
  }
  SetFaulted("TLS handshake timed out");
  return false;
}

bool TcpConnection::CompleteApplicationAuthentication() {
  std::lock_guard lock(stateLock_);
  if (terminated_ || setupState_ != SetupState::ApplicationAuthentication) return false;
  if (CurrentTimestamp() < setupDeadline_) {
    // Clearing this flag switches HandleCommandPayload from expecting an Auth record to ordinary
    // dispatch.
    requiresApplicationAuthentication_ = false;
    setupState_ = SetupState::Established;
    setupDeadline_ = 0;
    // The log-in runs from here, unless the owner set its deadline already (while it judged the
    // first record).
    if (timeouts_->LoginTimeout.count() > 0 && loginDeadline_ == 0)
      loginDeadline_ = GetTimeoutDeadlineTimestamp(timeouts_->LoginTimeout, 0);
    return true;
  }
  // Being late only marks the state here; the caller turns the false result into the fault, as
  // SetFaulted takes the same lock.
  setupState_ = SetupState::Failed;
  setupDeadline_ = 0;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Log-in (server side)

bool TcpConnection::Admit(bool countsAsClient) {
  std::function<bool(bool)> handler;
  {
    std::lock_guard lock(stateLock_);
    // A repeated call succeeds without asking the handler again, so a link that is already
    // admitted is not put to it twice.
    if (admitted_) return true;
    if (terminated_) return false;
    handler = admissionHandler_;
  }
  // Called without the lock, so it may query the link. A refusal leaves the link open but not
  // admitted; what follows is up to the caller.
  if (handler && !handler(countsAsClient)) return false;
  bool handOver;
  {
    std::lock_guard lock(stateLock_);
    admitted_ = true;
    loginDeadline_ = 0;
    handOver = reactor_ != nullptr;
  }
  // The link's thread, waiting for input, hands its reading to the reactor now.
  if (handOver) transport_->Kick();
  return true;
}

bool TcpConnection::Admitted() const {
  std::lock_guard lock(stateLock_);
  return admitted_;
}

// The new deadline counts from now and replaces the old one, so a short span can also bring it
// forward. Once the link is admitted there is no log-in left to limit, and the call does nothing.
void TcpConnection::ExtendLoginDeadline(std::chrono::nanoseconds span) {
  std::lock_guard lock(stateLock_);
  if (!admitted_) loginDeadline_ = GetTimeoutDeadlineTimestamp(span, 0);
}

bool TcpConnection::ExpireOverdueLoginOrFrame() {
  const std::int64_t now = CurrentTimestamp();
  std::string reason;
  {
    std::lock_guard lock(stateLock_);
    if (terminated_) return false;
    // Until the link is established the set-up deadline governs it, so the two limits do not
    // overlap.
    if (!admitted_ && loginDeadline_ != 0 && setupState_ == SetupState::Established && now >= loginDeadline_)
      reason = "Log-in not completed in time";
  }
  // 0 means that no frame is under way, so a quiet link is not timed out here however long it is
  // idle.
  const std::int64_t start = readState_->frameStart.load();
  if (reason.empty() && start != 0 && timeouts_->FrameTimeout.count() > 0) {
    // The whole frame within the time-out, plus a second per FrameMinimumRate bytes of it.
    const std::int64_t rate = std::max<std::int64_t>(timeouts_->FrameMinimumRate, 1);
    // With a time-out of 30 s and a rate of 1,000,000 bytes per second, a frame of 10,000,000
    // bytes gets 30 + 10 = 40 s. The factor turns seconds into nanoseconds, and even the largest
    // 32-bit length times it fits in 64 bits. While the header is incomplete the length is 0 and
    // the plain time-out applies.
    const std::int64_t allowed = timeouts_->FrameTimeout.count() + readState_->frameLength.load() * 1000000000LL / rate;
    if (now - start > allowed) reason = "Frame not received in time";
  }
  if (reason.empty()) return false;
  SetFaulted(reason);
  return true;
}

void TcpConnection::SetAdmissionHandler(std::function<bool(bool)> handler) {
  std::lock_guard lock(stateLock_);
  admissionHandler_ = std::move(handler);
}

void TcpConnection::SetEndedHandler(std::function<void()> handler) {
  std::lock_guard lock(stateLock_);
  endedHandler_ = std::move(handler);
}

// Without a reactor the link's own thread goes on waiting for its input. With one, the reading
// moves there after admission.
void TcpConnection::SetReactor(std::shared_ptr<TcpConnectionReactor> reactor) {
  std::lock_guard lock(stateLock_);
  reactor_ = std::move(reactor);
}

// Guarded by ioThreadLock_ and not stateLock_, because the server set-up reads it while deciding
// under that lock where to run.
void TcpConnection::SetSetupThreads(std::shared_ptr<TcpSetupThreads> threads) {
  std::lock_guard lock(ioThreadLock_);
  setupThreads_ = std::move(threads);
}

void TcpConnection::SetReadMemoryBudget(std::shared_ptr<TcpReadMemoryBudget> budget) {
  // Before the set-up: nothing reads yet.
  readState_->budget = budget;
  readState_->payload.SetBudget(std::move(budget));
}

// ---------------------------------------------------------------------------------------------
// Client side

bool TcpConnection::SetUpAsClientSide(const std::string& host, int port, X509Certificate clientCertificate,
                                      bool serverMustProvideTrustedCertificate,
                                      std::optional<std::string> expectedServerSha256Thumbprint,
                                      std::optional<std::string> expectedServerSha1Thumbprint,
                                      std::stop_token cancellation) {
  {
    // Stored before anything connects, since the certificate check reads these values during the
    // handshake.
    std::lock_guard lock(stateLock_);
    serverMustProvideTrustedCertificate_ = serverMustProvideTrustedCertificate;
    expectedSha256_ = std::move(expectedServerSha256Thumbprint);
    expectedSha1_ = std::move(expectedServerSha1Thumbprint);
    probeOnly_ = false;
  }
  return ClientSetUp(host, port, std::move(clientCertificate), std::move(cancellation), false);
}

// Connects just far enough to see the server's certificate. Pins and the trust requirement are
// cleared so that they cannot refuse it, no reader is started, and the link is closed in each
// case. An empty certificate means that the set-up failed.
X509Certificate TcpConnection::ProbeServerCertificate(const std::string& host, int port, std::stop_token cancellation) {
  {
    std::lock_guard lock(stateLock_);
    serverMustProvideTrustedCertificate_ = false;
    expectedSha256_.reset();
    expectedSha1_.reset();
    probeOnly_ = true;
  }
  bool ok = ClientSetUp(host, port, X509Certificate(), std::move(cancellation), true);
  X509Certificate presented = ok ? RemoteCertificate() : X509Certificate();
  Close();
  return presented;
}

bool TcpConnection::ClientSetUp(const std::string& host, int port, X509Certificate clientCertificate,
                                std::stop_token cancellation, bool probeOnly) {
  if (port < 0 || port > 65535) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_ClientSideConnectionToServerFailed);
    SetFaulted(kPortOutOfRangeMessage);
    Close();
    return false;
  }
  // Our certificate: the given one, or the process's own self-signed one, read only when the
  // server asks for a certificate (it does not on a resumed link).
  const bool processCertificate = !clientCertificate;
  std::chrono::milliseconds stepTimeout;
  {
    std::lock_guard lock(stateLock_);
    certificate_ = clientCertificate;
    usesProcessCertificate_ = processCertificate;
    // Results of an earlier attempt are cleared, as the error path below reads this flag to choose
    // its message.
    serverCertificateValidationFailed_ = false;
    serverCertificateValidationError_.reset();
    connectHost_ = host;
    stepTimeout = clientSetupTimeout_;
  }

  // Held for the whole set-up, so that a sender which sees the link ready a moment early still
  // waits until the set-up has let go.
  std::unique_lock sendGuard(sendLock_);
  // Holds the transport by shared reference, not the link. If the stop was requested beforehand,
  // the callback runs right here and the connect that follows meets a cancelled transport.
  std::stop_callback onCancel(cancellation, [t = transport_] { t->Cancel(); });

  // The reason is recorded first, then the send lock is released, because Close takes it and would
  // otherwise wait for this very thread.
  auto fail = [&](const std::string& reason) {
    SetFaulted(reason);
    sendGuard.unlock();
    Close();
    return false;
  };

  // Connect, then TLS as client; each step has its own time-out.
  std::string error;
  if (!transport_->Connect(host, port, GetTimeoutDeadlineTimestamp(stepTimeout, 0), error)) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_ClientSideConnectionToServerFailed);
    return fail(error);
  }

  TlsSocket::ClientOptions options;
  options.certificate = clientCertificate;
  // A function rather than a certificate, so the process's own one is not fetched unless the
  // server asks for it.
  if (processCertificate) options.certificateOnRequest = [] { return ProcessClientCertificate(); };
  options.serverName = host;
  options.verify = [this](X509_STORE_CTX* storeContext) { return ValidateServerCertificate(storeContext); };
  {
    // A resumed link brings no chain to check: none is offered where a trusted chain is required.
    std::lock_guard lock(stateLock_);
    if (!probeOnly && !serverMustProvideTrustedCertificate_) options.session = sessionToResume_;
  }
  // The reading thread is made while the handshake waits for the server's answer, and reads once
  // the link is ready.
  bool readerMade = false;
  const std::function<void()> whileWaiting = [this, &readerMade] {
    try {
      readerMade = StartReading(true);
    } catch (const std::system_error&) {
      // Made again at the end, which reports the failure as it always did.
    }
  };
  if (!transport_->StartClient(options, error) ||
      !transport_->Handshake(false, GetTimeoutDeadlineTimestamp(stepTimeout, 0), error,
                             probeOnly ? std::function<void()>() : whileWaiting)) {
    // If our own check refused the certificate, the library's error is just a consequence, so the
    // clearer message replaces it.
    if (ServerCertificateValidationFailed()) error = kRejectedCertificateMessage;
    DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_ClientSideSSLAuthenticationFailed, FormatArg(error));
    return fail(error);
  }

  X509Certificate serverCertificate = transport_->PeerCertificate();
  // A resumed session presents no certificate: the one it was made with is checked now. The
  // session's bytes keep it aside, undecoded, unless its outline does not pass at once: it is
  // then decoded and judged as a presented one.
  std::vector<std::uint8_t> keptCertificate;
  std::string keptThumbprint;
  if (transport_->SessionReused()) {
    if (!serverCertificate) keptCertificate = transport_->OfferedSessionCertificate();
    // The quick test can accept but not refuse: when it says no, the certificate is decoded and
    // gets the full check, which decides.
    if (keptCertificate.empty() || !AcceptsKeptServerCertificate(keptCertificate, keptThumbprint)) {
      if (!keptCertificate.empty()) {
        try {
          serverCertificate = X509Certificate::FromEncoded(keptCertificate);
        } catch (const std::exception&) {
        }
        // Once it is to be judged in decoded form the bytes are dropped, so that RemoteCertificate
        // does not find two sources. Bytes that could not be decoded leave the certificate empty,
        // and the check below refuses that.
        keptCertificate.clear();
      }
      // No store context is passed, as a resumed session has no chain; a link that demands a
      // trusted chain is therefore refused here.
      if (!CheckServerCertificate(serverCertificate, nullptr)) {
        DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_ClientSideSSLAuthenticationFailed,
                                     FormatArg(std::string(kRejectedCertificateMessage)));
        return fail(kRejectedCertificateMessage);
      }
    }
  }
  if (serverCertificate) keptThumbprint = serverCertificate.Sha256Thumbprint();
  std::string name = transport_->PeerEndpoint();
  {
    std::lock_guard lock(stateLock_);
    remoteCertificate_ = serverCertificate;
    // Kept encoded to spare the decoding on each resumed link; RemoteCertificate decodes it if
    // somebody asks.
    remoteCertificateDer_ = std::move(keptCertificate);
    name_ = name;
  }
  // A probe ends before ready_ is set, so no command can be sent on it.
  if (probeOnly) return true;
  if (useWorkerThread_) {
    auto worker = std::make_shared<ThreadWorker>(name);
    std::lock_guard lock(stateLock_);
    worker_ = std::move(worker);
  }
  DiagLogExtensions::DiagInfo(
      logger_, DiagTextId::Common_Log_ClientSideSSLAuthenticationSuccessfulOnServerCert,
      {FormatArg(name), FormatArg(keptThumbprint.empty() ? std::string("null") : keptThumbprint)});
  {
    std::lock_guard lock(stateLock_);
    // The link may have been closed or faulted during the handshake. It must not become ready
    // then, and the held reader is released to end instead of waiting at the gate.
    if (terminated_) {
      OpenReadGate(false);
      return false;
    }
    ready_ = true;
  }
  // Released before reading starts, so that a callback which answers the first frame can write at
  // once.
  sendGuard.unlock();
  if (readerMade) {
    OpenReadGate(true);
  } else {
    // Reached when no reader was made during the handshake. A failure to create the thread is not
    // caught here and goes to the caller.
    StartReading(false);
  }
  return true;
}

// The trust decision on the server's certificate (client side). The platform's own verdict is not
// used: the certificate is accepted by its pin, by a trusted chain, or (probe only) unchecked.
bool TcpConnection::ValidateServerCertificate(void* storeContextPointer) {
  // Runs as the verify callback within the handshake. It does no more than pull out the leaf
  // certificate; the decision is CheckServerCertificate's, which a resumed session shares.
  auto* storeContext = static_cast<X509_STORE_CTX*>(storeContextPointer);
  bool pinned;
  {
    std::lock_guard lock(stateLock_);
    pinned = Utils::WhichThumbprintIsPinned(expectedSha256_, expectedSha1_) != Utils::PinnedThumbprint::None;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(storeContext);
  if (!leaf) {
    std::lock_guard lock(stateLock_);
    serverCertificateValidationFailed_ = pinned;
    return false;
  }
  // A private copy for the decision.
  X509_up_ref(leaf);
  return CheckServerCertificate(MakeX509Certificate(leaf, nullptr), storeContext);
}

// Judges a resumed session's certificate from an outline, without decoding it in full. False means
// "not settled here" rather than "refused". The thumbprint is written only on success.
bool TcpConnection::AcceptsKeptServerCertificate(const std::vector<std::uint8_t>& der, std::string& thumbprint) {
  std::optional<std::string> sha256, sha1;
  {
    std::lock_guard lock(stateLock_);
    if (probeOnly_ || serverMustProvideTrustedCertificate_) return false;
    sha256 = expectedSha256_;
    sha1 = expectedSha1_;
  }
  // Only a SHA-256 pin can be settled by this quick way; a SHA-1 pin, or none, goes to the full
  // check.
  if (Utils::WhichThumbprintIsPinned(sha256, sha1) != Utils::PinnedThumbprint::Sha256) return false;
  const auto outline = X509Certificate::OutlineFromDer(der);
  if (!outline) return false;
  const auto now = std::chrono::system_clock::now();
  // The same three tests as for a pinned certificate in CheckServerCertificate: in date, usable
  // for server authentication, matching the pin. A change to one place needs the same change in
  // the other, or resumed and fresh links would be judged differently.
  if (now < outline->NotBefore || now > outline->NotAfter || !Utils::CanCertificateBeUsedForServerAuth(*outline) ||
      !Utils::DoesSha256ThumbprintMatch(outline->Sha256Thumbprint, *sha256))
    return false;
  thumbprint = outline->Sha256Thumbprint;
  return true;
}

// Decides in this order: a probe accepts any certificate; a pin demands dates, usage and
// thumbprint; a required trust demands a valid chain, in addition to a pin if there is one; with
// neither pin nor trust the answer is no. The settings are copied first, so the slow work runs
// without the lock.
bool TcpConnection::CheckServerCertificate(const X509Certificate& certificate, void* storeContextPointer) {
  auto* storeContext = static_cast<X509_STORE_CTX*>(storeContextPointer);
  bool mustTrust;
  bool probeOnly;
  std::optional<std::string> sha256, sha1;
  std::vector<X509Certificate> authorities;
  std::string host;
  {
    std::lock_guard lock(stateLock_);
    mustTrust = serverMustProvideTrustedCertificate_;
    probeOnly = probeOnly_;
    sha256 = expectedSha256_;
    sha1 = expectedSha1_;
    authorities = trustedAuthorities_;
    host = connectHost_;
  }
  const Utils::PinnedThumbprint pin = Utils::WhichThumbprintIsPinned(sha256, sha1);
  const bool pinned = pin != Utils::PinnedThumbprint::None;
  // Takes stateLock_ itself, so it must be called with that lock free. Without a text the earlier
  // validation error stays as it was.
  auto refuse = [&](std::optional<std::string> validationError) {
    std::lock_guard lock(stateLock_);
    serverCertificateValidationFailed_ = true;
    if (validationError) serverCertificateValidationError_ = std::move(validationError);
    return false;
  };
  if (!certificate) return refuse(std::nullopt);
  try {
    if (probeOnly) {
      DiagLogExtensions::DiagInfo(logger_,
                                  DiagTextId::Common_Log_ServerCertificateWasAutomaticallyAcceptedSubjectIssuer,
                                  {FormatArg(certificate.Subject()), FormatArg(certificate.Issuer())});
      return true;
    }
    if (pinned) {
      // A matching thumbprint alone is not enough: a pinned certificate outside its dates is
      // refused as well. Both end dates count as valid.
      auto now = std::chrono::system_clock::now();
      if (now < certificate.NotBefore() || now > certificate.NotAfter()) {
        DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                    FormatArg(certificate.Subject()));
        return refuse(std::nullopt);
      }
      if (!Utils::CanCertificateBeUsedForServerAuth(certificate)) {
        DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                    FormatArg(certificate.Subject()));
        return refuse(std::nullopt);
      }
      if (!Utils::MatchesPinnedThumbprint(certificate, sha256, sha1)) {
        // The message shows the pin that was in force next to the thumbprint received, so that a
        // user can compare the two.
        const bool useSha256 = pin == Utils::PinnedThumbprint::Sha256;
        std::string text = std::string("Server certificate ") + (useSha256 ? "SHA-256" : "SHA-1") +
                           " thumbprint mismatch. Expected '" + (useSha256 ? *sha256 : *sha1) + "', received '" +
                           (useSha256 ? certificate.Sha256Thumbprint() : certificate.Sha1Thumbprint()) + "'.";
        DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                    FormatArg(certificate.Subject()));
        return refuse(std::move(text));
      }
    }
    if (mustTrust && !pinned && !Utils::CanCertificateBeUsedForServerAuth(certificate)) {
      // The chain vouches for the certificate only as a server's one.
      DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                  FormatArg(certificate.Subject()));
      return refuse(std::nullopt);
    }
    if (mustTrust) {
      // A resumed session brings no chain to build.
      if (!storeContext) return refuse(std::nullopt);
      // Without a pin the chain must also name the host (or address) we connected to.
      ChainReport report = BuildCertificateChain(storeContext, authorities, pinned ? std::string() : host);
      // All statuses of all chain elements are logged, since the refusal itself carries no text
      // that says which certificate failed.
      if (!report.valid) {
        DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                    FormatArg(certificate.Subject()));
        for (const auto& element : report.elements) {
          for (const auto& status : element.statuses) {
            DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ChainElementSubjectStatus,
                                        FormatArg(element.subject), FormatArg(status));
          }
        }
        return refuse(std::nullopt);
      }
      DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ServerCertificateValidatedSubjectIssuer,
                                  {FormatArg(certificate.Subject()), FormatArg(certificate.Issuer())});
      return true;
    }
    if (!pinned) {
      // Neither pinned nor required to be trusted: nothing vouches for this peer.
      DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                  FormatArg(certificate.Subject()));
      return refuse(std::string(
          "Server certificate cannot be verified: no thumbprint is pinned and no trusted certificate is required."));
    }
    // Only a matching pin without a required chain gets here; the other cases have returned above.
    return true;
  } catch (const std::exception& e) {
    // An error while the certificate is examined counts as a refusal, so that a failed check does
    // not let the peer through.
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ServerCertificateChainIsInvalidSubject,
                                FormatArg(std::string(e.what())));
    return refuse(std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// Server side

bool TcpConnection::SetUpAsServerSide(int acceptedSocket, X509Certificate serverCertificate,
                                      std::optional<std::chrono::nanoseconds> handshakeTimeout) {
  {
    std::lock_guard lock(stateLock_);
    setupState_ = SetupState::TlsHandshake;
    // Counted from the creation of the link, not from now: with 10 s allowed and 3 s spent waiting
    // before this call, 7 s are left for the handshake.
    setupDeadline_ =
        GetTimeoutDeadlineTimestamp(handshakeTimeout.value_or(timeouts_->TlsHandshakeTimeout), creationTimestamp_);
    certificate_ = serverCertificate;
    usesProcessCertificate_ = false;
  }
  transport_->SetWriteStallTimeout(timeouts_->SendStallTimeout);
  transport_->Adopt(acceptedSocket);
  std::string error;
  // Thrown before any thread is started, so the caller that receives it has no run to wait for.
  if (!transport_->StartServer(serverCertificate, error)) throw std::runtime_error(error);
  std::lock_guard lock(ioThreadLock_);
  if (closed_) return true;  // closed meanwhile: nothing to run
  // Captures the link weakly but the transport and read state strongly: the thread can keep using
  // those two while the link itself is free to go away.
  auto run = [weak = weak_from_this(), transport = transport_, state = readState_] {
    ServerThreadMain(weak, transport, state);
  };
  // Either way the run is stored under ioThreadLock_, where JoinIoThread looks for it.
  if (setupThreads_) {
    setupRun_ = setupThreads_->Start(std::move(run));
  } else {
    ioThread_ = std::thread(std::move(run));
  }
  return true;
}

void TcpConnection::ServerThreadMain(std::weak_ptr<TcpConnection> weak, std::shared_ptr<Transport> transport,
                                     std::shared_ptr<ReadState> state) {
  SetCurrentThreadName("TcpConnection");
  std::string error;
  // No deadline here: the listener's sweep expires a handshake that overruns, which stops it.
  bool ok = transport->Handshake(true, 0, error);
  // The link is looked up only after the handshake, so a slow peer does not keep a link alive that
  // its owner has dropped.
  auto link = weak.lock();
  if (!link) return;
  if (!ok) {
    // Whoever ended the link has recorded the reason already; the handshake error is then just the
    // effect of the stop.
    if (transport->Stopped() && link->Terminated()) return;  // expired or closed meanwhile
    if (link->TryMarkServerSetupFailure()) {
      DiagLogExtensions::DiagError(link->logger_, DiagTextId::Common_Log_ServerSideSSLAuthenticationFailed,
                                   FormatArg(error));
      link->SetFaulted(error);
    }
    // Taken so that the transport is not released under a thread that is still writing.
    std::lock_guard sendGuard(link->sendLock_);
    std::string ignored1, ignored2;
    transport->Release(ignored1, ignored2);
    return;
  }
  X509Certificate clientCertificate = transport->PeerCertificate();
  {
    std::lock_guard lock(link->stateLock_);
    link->remoteCertificate_ = clientCertificate;
  }
  // The link was too late or had ended meanwhile, and its state already says so; what remains is
  // to release the transport.
  if (!link->OnServerTlsHandshakeCompleted()) {
    std::lock_guard sendGuard(link->sendLock_);
    std::string ignored1, ignored2;
    transport->Release(ignored1, ignored2);
    return;
  }
  std::string name = transport->PeerEndpoint();
  link->SetName(name);
  if (link->useWorkerThread_) {
    auto worker = std::make_shared<ThreadWorker>(name);
    std::lock_guard lock(link->stateLock_);
    link->worker_ = std::move(worker);
  }
  DiagLogExtensions::DiagInfo(
      link->logger_, DiagTextId::Common_Log_ServerSideSSLAuthenticationSuccessfulOnClientCert,
      {FormatArg(name), FormatArg(clientCertificate ? clientCertificate.Sha256Thumbprint() : std::string("null"))});
  // Dropped before the loop: a strong reference held while waiting for input would keep the link
  // alive, and its destructor could not run to stop this thread.
  link.reset();
  ReadLoop(std::move(weak), std::move(transport), std::move(state));
}

bool TcpConnection::StartReading(bool held) {
  std::lock_guard lock(ioThreadLock_);
  // One reading thread per link, and none after Close. Two readers would mix up the single read
  // state.
  if (closed_ || ioThread_.joinable()) return false;
  // The gate is shut before the thread exists; in the other order it could find the gate open and
  // read in the middle of the handshake.
  if (held) {
    std::lock_guard gate(readState_->gateLock);
    readState_->gate = ReadState::kHeld;
  }
  ioThread_ = std::thread([weak = weak_from_this(), transport = transport_, state = readState_] {
    SetCurrentThreadName("TcpConnection");
    {
      std::unique_lock gate(state->gateLock);
      // The condition is tested before waiting, so a gate opened before the thread got here is not
      // missed.
      state->gateChanged.wait(gate, [&] { return state->gate != ReadState::kHeld; });
      if (state->gate == ReadState::kAbandoned) return;
    }
    ReadLoop(weak, transport, state);
  });
  return true;
}

void TcpConnection::OpenReadGate(bool read) {
  {
    std::lock_guard gate(readState_->gateLock);
    // The first decision stands: the call from Close cannot turn back a reader that has been let
    // through, and a second call does nothing.
    if (readState_->gate != ReadState::kHeld) return;
    readState_->gate = read ? ReadState::kOpen : ReadState::kAbandoned;
  }
  readState_->gateChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Reading

std::shared_ptr<TcpConnection::ReadState> TcpConnection::MakeReadState(const TcpConnectionFrameLimits& limits) {
  auto state = std::make_shared<ReadState>();
  // A link that carries file blocks reuses one buffer for all of them.
  const auto raw = static_cast<std::size_t>(std::max(0, limits.MaxRawDataFrameSize));
  // With raw data off this is the command size. With raw data on it is the raw limit, capped at
  // kKeptReceiveBufferBytes but not less than the command size.
  state->kept = std::max(kKeptCommandBufferBytes, std::min(raw, kKeptReceiveBufferBytes));
  return state;
}

// Reads until the socket has no more, the budget of frames is used up or the link ends. All
// progress is in the state, so a later call, even on another thread, goes on in mid-header or
// mid-payload; two calls must not run at once for the same state.
TcpConnection::ReadProgress TcpConnection::ReadAvailableFrames(const std::weak_ptr<TcpConnection>& weak,
                                                               Transport& transport, ReadState& state,
                                                               int frameBudget) {
  // How a read that ended early ends the link (nothing to do when it is gone or already ended).
  auto endByRead = [&](const TlsSocket::IoResult& result) {
    auto link = weak.lock();
    // A link that was faulted or closed already keeps its reason; the failed read is then only an
    // echo of the stop.
    if (!link || !link->IsLiveAndReady()) return ReadProgress::Ended;
    if (result.status == TlsSocket::IoStatus::PeerClosed) {
      link->SetTerminatedByPeer();
    } else if (result.status == TlsSocket::IoStatus::Failed) {
      link->SetFaulted(result.error);
    }
    return ReadProgress::Ended;
  };
  int frames = 0;
  for (;;) {
    std::uint8_t* target;
    std::size_t want;
    if (!state.inPayload) {
      // If 3 bytes of the header are in, the next read asks for the rest from offset 3 on.
      target = state.header.data() + state.headerFilled;
      want = kHeaderSize - state.headerFilled;
    } else {
      const auto size = static_cast<std::size_t>(state.length);
      bool grown = false;
      try {
        grown = state.payload.GrowFor(state.filled, size);
      } catch (const std::bad_alloc&) {
        if (auto link = weak.lock())
          link->SetFaulted("Out of memory for a frame of " + std::to_string(size) + " bytes");
        return ReadProgress::Ended;
      }
      if (!grown) {
        if (auto link = weak.lock()) {
          link->SetFaulted("The memory for reads in flight is spent; a frame of " + std::to_string(size) +
                           " bytes was refused");
        }
        return ReadProgress::Ended;
      }
      target = state.payload.Data() + state.filled;
      // Cut to the frame's own length, because a kept buffer may be larger: with room for 64 KiB
      // and a frame of 10 bytes, asking for more would swallow the header of the next frame.
      want = std::min(state.payload.Capacity(), size) - state.filled;
    }
    // The link is held only while a frame is checked and handled, never during a wait for bytes.
    const TlsSocket::IoResult result = transport.ReadAvailable(target, want);
    if (result.status == TlsSocket::IoStatus::WouldBlock) return ReadProgress::NeedInput;
    if (result.status != TlsSocket::IoStatus::Ok) return endByRead(result);

    if (!state.inPayload) {
      // The frame's clock starts with its first byte, so a peer that sends half a header and
      // stalls is caught by the sweep.
      if (state.headerFilled == 0) state.frameStart = CurrentTimestamp();
      state.headerFilled += result.bytes;
      if (state.headerFilled < kHeaderSize) continue;
      auto link = weak.lock();
      if (!link || !link->IsLiveAndReady()) return ReadProgress::Ended;
      // The header is judged before any payload memory is taken for it.
      if (!link->HandleHeader(state.header.data(), state.length, state.kind)) return ReadProgress::Ended;
      state.headerFilled = 0;
      state.inPayload = true;
      state.filled = 0;
      state.frameLength = state.length;
      continue;
    }

    state.filled += result.bytes;
    if (state.filled < static_cast<std::size_t>(state.length)) continue;
    auto link = weak.lock();
    if (!link || !link->IsLiveAndReady()) return ReadProgress::Ended;
    const auto size = static_cast<std::size_t>(state.length);
    // Reset before the payload is handled, so the time a callback takes does not count as time to
    // receive the frame.
    state.inPayload = false;
    state.frameStart = 0;
    state.frameLength = 0;
    try {
      const bool carryOn =
          state.kind == static_cast<std::int32_t>(FrameKind::RawData)
              ? link->HandleRawPayload(std::span<const std::uint8_t>(state.payload.Data(), size))
              : link->HandleCommandPayload(std::string_view(reinterpret_cast<const char*>(state.payload.Data()), size),
                                           state);
      if (!carryOn) return ReadProgress::Ended;
    } catch (const std::exception& e) {
      link->SetFaulted(e.what());
      return ReadProgress::Ended;
    }
    // The payload passed to the handlers lies in this buffer, so a view they were given must not
    // be used once they have returned.
    state.payload.ReleaseIfLarger(state.kept);
    // Input may still be waiting at this point, even if already read from the socket, so the
    // caller has to call again instead of waiting for the socket to become readable.
    if (++frames >= frameBudget) return ReadProgress::Yield;
  }
}

void TcpConnection::ReadLoop(std::weak_ptr<TcpConnection> weak, std::shared_ptr<Transport> transport,
                             std::shared_ptr<ReadState> state) {
  for (;;) {
    // A thread that serves one link has nobody to yield to, hence the largest budget.
    if (ReadAvailableFrames(weak, *transport, *state, std::numeric_limits<int>::max()) == ReadProgress::Ended) return;
    {
      // An admitted link of a listener with a reactor gives its thread up while it waits.
      auto link = weak.lock();
      if (!link || !link->IsLiveAndReady()) return;
      if (link->Admitted() && link->WatchInReactor()) return;
    }
    // The kick in Admit wakes this wait, so the loop comes round to the hand-over above even when
    // the peer sends nothing.
    if (!transport->WaitForInput()) return;
  }
}

bool TcpConnection::WatchInReactor() {
  std::shared_ptr<TcpConnectionReactor> reactor;
  {
    std::lock_guard lock(stateLock_);
    reactor = reactor_;
  }
  if (!reactor) return false;
  const int fd = transport_->Descriptor();
  if (fd < 0) return false;
  // An idle link keeps no buffer it does not need while it waits.
  auto state = readState_;
  // Only between frames: in mid-payload the buffer holds bytes that cannot be read again.
  if (!state->inPayload && state->headerFilled == 0) {
    state->payload.Release();
    transport_->ReleaseIdleBuffers();
  }
  std::lock_guard lock(ioThreadLock_);
  // Tested under the lock that Close sets it with: either Close sees the new watch id and forgets
  // it, or no watch is made.
  if (closed_) return false;
  watchId_ = reactor->Watch(fd, [weak = weak_from_this(), transport = transport_, state]() {
    switch (ReadAvailableFrames(weak, *transport, *state, kFramesPerServe)) {
      // The frame budget was used up while more may be waiting, so the link asks for another turn
      // without waiting for its socket; other links are served in between.
      case ReadProgress::Yield:
        return TcpConnectionReactor::Next::ServeAgain;
      case ReadProgress::Ended:
        return TcpConnectionReactor::Next::Stop;
      case ReadProgress::NeedInput:
        break;
    }
    if (!state->inPayload && state->headerFilled == 0) {
      state->payload.Release();
      transport->ReleaseIdleBuffers();
    }
    return TcpConnectionReactor::Next::Watch;
  });
  // An id of 0 means that there is no watch, and the calling thread keeps reading the link itself.
  return watchId_ != 0;
}

// Checks a frame by its header alone. Which limit applies depends on how far the peer has come:
// authentication first, then log-in, then the ordinary command and raw limits. A length equal to
// its limit is accepted.
bool TcpConnection::HandleHeader(const std::uint8_t* header, std::int32_t& length, std::int32_t& kind) {
  length = GetInt32Le(header);
  kind = GetInt32Le(header + 4);
  // Empty frames are refused too; SendRawData pads an empty block to four bytes for this reason.
  if (length < 1) {
    SetFaulted("Invalid command size");
    return false;
  }
  if (kind != 0 && kind != 1) {
    SetFaulted("Invalid command type");
    return false;
  }
  bool awaitingAuth;
  bool loggingIn;
  {
    std::lock_guard lock(stateLock_);
    // Once the auth record has been stored, this turns false and the log-in limits take over, even
    // before the link is admitted.
    awaitingAuth = requiresApplicationAuthentication_ && !receivedAuth_;
    loggingIn = receivedAuth_ && !admitted_;
  }
  if (awaitingAuth) {
    // Before it has authenticated, a peer may send one small command frame and nothing else; the
    // presets allow 512 bytes.
    if (kind != 0 || length > frameLimits_->MaxAuthFrameSize) {
      SetFaulted("Auth error");
      return false;
    }
    return true;
  }
  // Until the peer has logged in, only the small frames a log-in needs.
  if (loggingIn && frameLimits_->MaxLoginFrameSize > 0 && (kind != 0 || length > frameLimits_->MaxLoginFrameSize)) {
    SetFaulted("Frame exceeds the log-in size limit");
    return false;
  }
  if (kind == 1) {
    if (frameLimits_->MaxRawDataFrameSize == 0) {
      SetFaulted("Raw data frames are disabled");
      return false;
    }
    if (length > frameLimits_->MaxRawDataFrameSize) {
      SetFaulted("Raw data frame exceeds configured size limit");
      return false;
    }
    return true;
  }
  if (length > frameLimits_->MaxCommandFrameSize) {
    SetFaulted("Command frame exceeds configured size limit");
    return false;
  }
  return true;
}

bool TcpConnection::HandleRawPayload(std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  try {
    // The view callback is preferred because it needs no copy. It borrows the receive buffer for
    // the length of the call.
    if (auto view = OnRawDataReceivedView.Get()) {
      view(self, payload);
    } else if (auto callback = OnRawDataReceived.Get()) {
      // This callback gets a vector of its own, which it may keep. With neither callback set, the
      // frame is dropped and the link goes on.
      callback(self, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    }
  } catch (const std::exception& e) {
    SetFaultedAfterCallbackException("Raw data", e.what());
    return false;
  }
  return true;
}

bool TcpConnection::HandleCommandPayload(std::string_view payload, ReadState& state) {
  auto self = shared_from_this();
  std::string reason;
  // What the records of this command may cost: several times its text (records cost more than
  // their JSON), within the link's limit; taken from the budget of the reads in flight, beside a
  // second copy of the text (the envelope's member), while the command is read.
  constexpr std::size_t kRecordCostPerTextByte = 16;
  constexpr std::size_t kSmallestReadBudget = 64 * 1024;
  json::ReadOptions options;
  if (frameLimits_->CommandReadBudget > 0) {
    // A text of 1,000 bytes would give 16,000, so it is raised to 65,536; one of 100,000 bytes
    // gives 1,600,000. The link's own limit caps both, even below the 64 KiB floor.
    options.MemoryBudget = std::min(frameLimits_->CommandReadBudget,
                                    std::max(kSmallestReadBudget, payload.size() * kRecordCostPerTextByte));
  }
  // For the 1,000-byte text, if the cap allows, this is 1,000 + 65,536 = 66,536 bytes, on top of
  // what the receive buffer has already taken.
  const std::size_t reserved = state.budget ? payload.size() + options.MemoryBudget : 0;
  if (state.budget && !state.budget->TryTake(reserved)) {
    SetFaulted("The memory for reads in flight is spent; a command of " + std::to_string(payload.size()) +
               " bytes was refused");
    return false;
  }
  std::shared_ptr<json::Record> record = DeserializeCommand(payload, options, reason);
  // Given back as soon as the parsing is over, on success and on failure alike; the time a
  // callback keeps the record is not covered.
  if (state.budget) state.budget->Give(reserved);
  if (!record) {
    // The details go to the log, while the fault reason stays general.
    if (logger_) logger_->Warn("Deserialization error on connection '" + Name() + "': " + reason);
    SetFaulted("Deserialization error");
    return false;
  }
  if (RequiresApplicationAuthentication()) {
    auto auth = std::dynamic_pointer_cast<Auth>(record);
    if (!auth) {
      SetFaulted("Failed to authenticate");
      return false;
    }
    {
      // Stored before the callback runs, so that the callback can read it through ReceivedAuth.
      std::lock_guard lock(stateLock_);
      receivedAuth_ = auth;
    }
    auto callback = OnAuthenticate.Get();
    bool accepted = false;
    try {
      // Without a callback nobody can vouch for the peer, so the link is ended rather than let
      // through.
      if (!callback) throw std::runtime_error("No authentication callback is installed.");
      accepted = callback(self);
    } catch (const std::exception& e) {
      SetFaultedAfterCallbackException("Authentication", e.what());
      return false;
    }
    if (!accepted) {
      SetFaulted("Failed to authenticate");
      return false;
    }
    // The time spent in the callback counts: an acceptance that comes after the deadline still
    // ends the link.
    if (!CompleteApplicationAuthentication()) {
      SetFaulted("Application authentication timed out");
      return false;
    }
    // Without a log-in step the first record admits the link.
    if (timeouts_->LoginTimeout.count() == 0 && !Admit(true)) {
      SetFaulted("Too many connections");
      return false;
    }
    // The auth record has served its purpose and is not passed on to the command callback.
    return true;
  }
  try {
    // Pings are sorted out before the reply slot is looked at, so a ping cannot be mistaken for
    // the answer to a request.
    if (IsExactlyPing(*record)) {
      for (const auto& handler : OnPingReceived.Handlers()) {
        if (handler) handler(self);
      }
    } else {
      {
        // A waiting request takes the next command as its reply.
        std::lock_guard lock(replyLock_);
        if (awaitingReply_) {
          // Cleared with the first reply, so the command after it goes to the callback and not
          // into the slot.
          awaitingReply_ = false;
          replySlot_ = std::move(record);
          replySignalled_ = true;
          replyEvent_.notify_all();
          return true;
        }
      }
      // Called after replyLock_ is released, so that the callback may send and does not block the
      // signalling of replies.
      auto callback = OnCommandReceived.Get();
      if (callback) callback(self, std::move(record));
    }
  } catch (const std::exception& e) {
    SetFaultedAfterCallbackException("Command", e.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sending

bool TcpConnection::WriteFrame(FrameKind kind, std::span<const std::uint8_t> payload, std::int64_t length,
                               std::string& error, bool& ended) {
  // Header and the start of the payload go out in one TLS record; the rest follows directly.
  constexpr std::size_t kFirstChunk = 16384;
  // The first record is built before the lock is taken, so other senders wait only for the writing
  // itself.
  std::array<std::uint8_t, kFirstChunk> first;
  PutInt32Le(first.data(), static_cast<std::int32_t>(length));
  PutInt32Le(first.data() + 4, static_cast<std::int32_t>(kind));
  const std::size_t total = static_cast<std::size_t>(length);
  const std::size_t available = std::min(total, payload.size());
  // With a header of 8 bytes, a payload of 20,000 bytes puts 16,376 of them here and leaves 3,624
  // for the second write.
  const std::size_t head = std::min(available, kFirstChunk - kHeaderSize);
  if (head > 0) std::memcpy(first.data() + kHeaderSize, payload.data(), head);
  std::size_t headBytes = kHeaderSize + head;
  if (available < total && total <= kFirstChunk - kHeaderSize) {
    // Zero-fill what the caller's buffer does not hold (only the 4-byte empty-frame case).
    std::memset(first.data() + headBytes, 0, total - available);
    // For an empty block, total is 4 and nothing was copied: four zero bytes follow the header,
    // and the size now equals header plus payload, so the second write is skipped.
    headBytes = kHeaderSize + total;
  }

  // Covers both writes and the flush: if another sender got in between, its header would land in
  // the middle of this payload.
  std::lock_guard sendGuard(sendLock_);
  TlsSocket::IoResult result = transport_->Write(first.data(), headBytes);
  if (result.status == TlsSocket::IoStatus::Ok && total > head && headBytes < kHeaderSize + total) {
    result = transport_->Write(payload.data() + head, total - head);
  }
  if (result.status == TlsSocket::IoStatus::Ok) result = transport_->Flush();
  if (result.status == TlsSocket::IoStatus::Ok) {
    totalBytesSent_.fetch_add(static_cast<std::int64_t>(kHeaderSize + total), std::memory_order_relaxed);
    return true;
  }
  // Tells the caller that the link had ended, as opposed to a write that failed by itself; an
  // ended link may already have a better fault reason.
  ended = result.status == TlsSocket::IoStatus::Stopped || result.status == TlsSocket::IoStatus::PeerClosed;
  error = result.error.empty() ? std::string(kEndedMessage) : result.error;
  return false;
}

// False on a link that is not ready leaves its state alone. Each later failure, even a null record
// or one that does not serialise, faults the link and so ends it.
bool TcpConnection::SendCommand(const std::shared_ptr<const json::Record>& record) {
  if (!Ready()) return false;
  if (!record) {
    SetFaulted("Cannot send a null command");
    return false;
  }
  std::string envelope;
  try {
    std::string fault;
    if (!SerializeCommand(*record, envelope, fault)) {
      SetFaulted(fault);
      return false;
    }
  } catch (const std::exception& e) {
    SetFaulted(std::string("Stream exception: ") + e.what());
    return false;
  }
  // The frame header has 31 bits for a length, so a larger text could not be announced correctly.
  if (envelope.size() > static_cast<std::size_t>(INT32_MAX)) {
    SetFaulted("Stream exception: the command is too large for one frame.");
    return false;
  }
  std::string error;
  bool ended = false;
  // Counted before the write, so a frame that fails on its way is included.
  framesSent_.fetch_add(1, std::memory_order_acq_rel);
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size());
  if (WriteFrame(FrameKind::Command, bytes, static_cast<std::int64_t>(bytes.size()), error, ended)) return true;
  // A fault recorded while this write was under way keeps its reason; otherwise the write error
  // becomes the reason.
  if (!ended || !Faulted()) SetFaulted("Stream exception: " + error);
  return false;
}

bool TcpConnection::SendRawData(std::span<const std::uint8_t> data, std::int64_t length) {
  if (!Ready()) return false;
  // The length may be smaller than the data, and then only the first bytes go out. The sign is
  // tested first, so the cast to unsigned cannot turn a negative length into a large one.
  if (length < 0 || (length > 0 && static_cast<std::uint64_t>(length) > data.size())) {
    SetFaulted("Stream exception: the length exceeds the data given.");
    return false;
  }
  if (length > INT32_MAX) {
    SetFaulted("Stream exception: the raw data is too large for one frame.");
    return false;
  }
  // An empty frame would be refused by the reader: send four bytes instead.
  if (length == 0) length = 4;
  std::string error;
  bool ended = false;
  framesSent_.fetch_add(1, std::memory_order_acq_rel);
  if (WriteFrame(FrameKind::RawData, data, length, error, ended)) return true;
  if (!ended || !Faulted()) SetFaulted("Stream exception: " + error);
  return false;
}

std::shared_ptr<json::Record> TcpConnection::SendRequest(const std::shared_ptr<const json::Record>& record,
                                                         std::int32_t timeoutMilliseconds) {
  // One request at a time per link: the protocol has no request identifiers, so a reply belongs
  // to whichever request is waiting.
  std::lock_guard requestGuard(requestLock_);
  {
    // Set before the command goes out, because the reply can arrive on the reading thread before
    // SendCommand returns. A signal left by an earlier request is cleared as well.
    std::lock_guard lock(replyLock_);
    replySignalled_ = false;
    replySlot_.reset();
    awaitingReply_ = true;
  }
  // Ends the waiting too: a command that comes later goes to the callback and is not kept for a
  // request that has gone.
  auto takeReply = [&] {
    std::lock_guard lock(replyLock_);
    awaitingReply_ = false;
    return std::move(replySlot_);
  };

  if (!SendCommand(record)) {
    takeReply();
    return MakeFailedResult();
  }

  const auto timeout = std::chrono::milliseconds(timeoutMilliseconds);
  // The wait goes in slices so that arriving bytes are noticed: 250 ms for long time-outs, 100 ms
  // for one of 100, and at least 1 ms when the time-out is 0 or negative.
  const auto slice = std::chrono::milliseconds(timeoutMilliseconds >= 250 ? 250 : std::max(timeoutMilliseconds, 1));
  auto start = std::chrono::steady_clock::now();
  std::int64_t lastCount = TotalBytesReceived();
  bool replied = false;
  if (!Faulted()) {
    for (;;) {
      {
        std::lock_guard lock(stateLock_);
        // Asked before each wait, because a link that ended before this request cleared the signal
        // would not signal again.
        if (terminated_ || faulted_ || !ready_) break;
      }
      bool woken = false;
      {
        std::unique_lock lock(replyLock_);
        woken = replyEvent_.wait_for(lock, slice, [this] { return replySignalled_; });
        if (woken) {
          replySignalled_ = false;
          // Being woken with an empty slot means that the link ended, not that an answer came.
          replied = replySlot_ != nullptr;
        }
      }
      // A reply, or the link ended (fault, close, peer gone).
      if (woken) break;
      std::int64_t count = TotalBytesReceived();
      auto now = std::chrono::steady_clock::now();
      if (count == lastCount) {
        // Tested after each slice, so the real wait is rounded up: 600 ms ends after the third
        // slice, at about 750 ms.
        if (now - start >= timeout) break;
      } else {
        // Bytes arrived (a ping, part of a large reply): the full time-out starts again.
        start = now;
        lastCount = count;
      }
      if (Faulted()) break;
    }
  }
  // A time-out ends the whole link: without request identifiers, a late answer would be taken for
  // the reply to the next request.
  if (!replied && !Faulted()) SetFaulted("timeout");
  // Null when no reply came, whereas a command that could not be sent is answered with a Failed
  // result; callers have to expect both.
  return takeReply();
}

}  // namespace tavrin
