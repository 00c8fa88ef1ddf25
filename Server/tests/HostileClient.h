#pragma once
// A client of the wire protocol that sends what a test crafts, as an outside attacker would: a
// pinned TLS link whose log-in exchange is done by hand, then any record, valid or not (the
// protocol client would refuse to send most of them). RawLink goes one step further and writes
// the frames' bytes itself.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TransportRecords.h"
#include "Common/base/Version.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnection.h"
#include "Common/oidc/LoginMessages.h"
#include "Common/tests/TransportTestSupport.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin::testing {

class HostileClient {
 public:
  HostileClient(int port, std::string thumbprint) : port_(port), thumbprint_(std::move(thumbprint)) {}
  ~HostileClient() {
    if (link_) link_->Close();
  }

  // Connects and sends Auth with the login name; the server's LoginResult, or null.
  std::shared_ptr<LoginResult> Hello(const std::string& loginName) {
    link_ = TcpConnection::Create(&LogManager::GetLogger("[hostile]"), TcpConnectionFrameLimits::ServerConnection(),
                                  TcpConnectionTimeouts::Default(), false);
    if (!link_->SetUpAsClientSide("127.0.0.1", port_, {}, false, thumbprint_, std::nullopt)) return nullptr;
    auto auth = std::make_shared<Auth>();
    auth->User = loginName;
    auth->ClientVersion = Version::Current();
    return std::dynamic_pointer_cast<LoginResult>(link_->SendRequest(auth, 30000));
  }

  // The answer to a password challenge as a client computes it.
  static std::string Answer(const LoginResult& login, const std::string& password, const std::string& loginName) {
    const TavrinKey key = Crypto::GenerateTavrinKey(password);
    const auto plain = Crypto::DecryptString(login.PW ? login.PW->Challenge.value_or("") : "", key);
    return Crypto::EncryptString(plain.value_or("") + "-" + loginName, key);
  }

  // Hello, then the answer; the challenge-response result (null without one).
  std::shared_ptr<LogInChallengeResponseResult> LogIn(const std::string& loginName, const std::string& password) {
    auto login = Hello(loginName);
    if (!login || login->Code != ResultCode::Ok) return nullptr;
    return Ask<LogInChallengeResponseResult>(
        std::make_shared<LogInChallengeResponseRequest>(Answer(*login, password, loginName), std::nullopt));
  }

  // Sends a record and waits for the reply; null on no reply or a reply of another type.
  template <class T = TavrinResult>
  std::shared_ptr<T> Ask(std::shared_ptr<json::Record> record, std::int32_t timeoutMilliseconds = 30000) {
    if (!link_) return nullptr;
    return std::dynamic_pointer_cast<T>(link_->SendRequest(std::move(record), timeoutMilliseconds));
  }

  // True once the server ended the link (waits up to the limit).
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return transporttest::WaitUntil([&] { return !link_ || link_->Terminated(); }, limit);
  }

  const TcpConnection::Ptr& Link() const { return link_; }

 private:
  int port_;
  std::string thumbprint_;
  TcpConnection::Ptr link_;
};

// The JSON of a command frame's payload: the record in its envelope.
inline std::string EnvelopeOf(const json::Record& record) { return Utils::SerializeJson(ObjectWrapper::Wrap(record)); }

// A TLS peer that writes frames byte by byte, for what not even a TcpConnection would send.
class RawLink {
 public:
  // From 127.0.0.1, or from another loopback address.
  bool Connect(int port, const char* source = nullptr) { return raw_.Connect(port, certificate(), 0, source); }
  bool SendRecord(const json::Record& record) { return raw_.Send(transporttest::CommandFrame(EnvelopeOf(record))); }
  bool Send(const std::string& bytes) { return raw_.Send(bytes); }
  // The next record other than a ping; null at the end of the stream or on a time-out.
  std::shared_ptr<json::Record> Receive() {
    for (;;) {
      std::int32_t kind = 0;
      std::string payload;
      if (!raw_.ReadFrame(kind, payload)) return nullptr;
      auto envelope = Utils::DeserializeFromJsonString<ObjectWrapper>(payload);
      if (!envelope) return nullptr;
      std::shared_ptr<json::Record> record(envelope->Unwrap());
      if (!record) return nullptr;
      const json::Record& received = *record;
      if (typeid(received) == typeid(Ping)) continue;
      return record;
    }
  }
  // Auth and the answer to its password challenge; the server's answer to it (null without one).
  std::shared_ptr<LogInChallengeResponseResult> LogInResult(const std::string& loginName, const std::string& password) {
    Auth auth;
    auth.User = loginName;
    auth.ClientVersion = Version::Current();
    if (!SendRecord(auth)) return nullptr;
    auto login = std::dynamic_pointer_cast<LoginResult>(Receive());
    if (!login || !login->PW) return nullptr;
    if (!SendRecord(LogInChallengeResponseRequest(HostileClient::Answer(*login, password, loginName), std::nullopt)))
      return nullptr;
    return std::dynamic_pointer_cast<LogInChallengeResponseResult>(Receive());
  }
  // True when logged in.
  bool LogIn(const std::string& loginName, const std::string& password) {
    auto proof = LogInResult(loginName, password);
    return proof && proof->Code == ResultCode::Ok;
  }
  bool PeerClosed() { return raw_.PeerClosed(); }

 private:
  static const X509Certificate& certificate() {
    static const X509Certificate made = Crypto::GenerateSelfSignedCertificate();
    return made;
  }
  transporttest::RawTlsClient raw_;
};

// Keeps a listener's room of links setting up full: from the addresses 127.0.0.2 onwards in turn,
// a new TCP connection that never starts TLS every `every`, for as long as it lives; connections
// the listener ended are let go.
class SetUpFlood {
 public:
  SetUpFlood(int port, int addresses, std::chrono::milliseconds every)
      : port_(port), addresses_(addresses), every_(every), thread_([this] { Run(); }) {}
  ~SetUpFlood() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (int fd : open_) ::close(fd);
  }
  SetUpFlood(const SetUpFlood&) = delete;
  SetUpFlood& operator=(const SetUpFlood&) = delete;

  // Connections opened so far.
  std::int64_t Opened() {
    std::lock_guard guard(lock_);
    return opened_;
  }
  // Connections the server has closed so far.
  std::int64_t Closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }

 private:
  void Run() {
    std::unique_lock guard(lock_);
    for (int next = 0; !stop_; ++next) {
      std::erase_if(open_, [this](int fd) {
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 0) != 1) return false;
        ::close(fd);
        ++closed_;
        return true;
      });
      const std::string source = "127.0.0." + std::to_string(2 + next % addresses_);
      if (int fd = transporttest::ConnectTcp(port_, source.c_str()); fd >= 0) {
        open_.push_back(fd);
        ++opened_;
      }
      // The pace of the attack; ends at once when asked to stop.
      wake_.wait_for(guard, every_, [&] { return stop_; });
    }
  }

  const int port_;
  const int addresses_;
  const std::chrono::milliseconds every_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<int> open_;
  std::int64_t opened_ = 0;
  std::int64_t closed_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::testing
