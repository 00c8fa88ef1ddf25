// The client's side of exchanges that the server engine cannot be made to produce on demand: an
// OpenID Connect challenge with and without a held session, token handlers that fail, a server
// ping while a request waits, and a reply that never comes. A scripted peer on a real TLS listener
// on 127.0.0.1 plays the server.
#include <gtest/gtest.h>

#include <mutex>

#include "Client/tests/ClientTestSupport.h"
#include "Common/crypto/LogInToken.h"
#include "Common/net/TcpConnectionListener.h"

namespace tavrin::clienttest {
namespace {

// Lets a real TavrinClient log in to a peer whose answers are chosen by a small function in each
// test. The peer records every command it receives and sends whatever the script returns, starting
// with the client's Auth. A challenge in reply makes the client call its token handler and send
// the token back, and the script then accepts it. Tests judge the client by the result of the
// login, the recorded commands and its log. The peer has to be started before its endpoint is
// used.
constexpr const char* kLogin = "Sso.User";

// Answers every command with what the script returns (nothing: no answer) and keeps what arrived.
class ScriptedServer {
 public:
  using Script = std::function<std::shared_ptr<json::Record>(const TcpConnection::Ptr&, const json::Record&)>;

  // Port 0 lets the system pick a free port, so tests do not collide; the number to connect to is
  // known only after the start. The address and the handler are set before that, so the first
  // client already meets both.
  explicit ScriptedServer(Script script)
      : listener_("[client-test-peer]", 0, {}, TcpConnectionFrameLimits::ServerListener()), script_(std::move(script)) {
    listener_.SetBindAddress("127.0.0.1");
    listener_.AuthenticateConnection.Set([this](const TcpConnection::Ptr& link) {
      // Installed before the Auth is answered, because the client may send its next command as
      // soon as it has that answer.
      link->OnCommandReceived.Set(
          [this](const TcpConnection::Ptr& peer, std::shared_ptr<json::Record> command) { Answer(peer, command); });
      // The Auth is taken from the link and not delivered through OnCommandReceived, so it is
      // passed on by hand to be recorded and scripted like the other commands.
      Answer(link, link->ReceivedAuth());
      // Every link is let in; whether the login succeeds is left to the scripted replies.
      return true;
    });
    EXPECT_TRUE(listener_.Start());
  }
  // The handlers use the script, the mutex and the list, and those members are destroyed before
  // the listener, which was declared first. Stopping here ends the listening while they still
  // exist.
  ~ScriptedServer() { listener_.Stop(); }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  // Handed to the client at login, so that it can accept the certificate of this listener.
  std::string Thumbprint() const { return listener_.Certificate().Sha256Thumbprint(); }

  // Returns the earliest recorded command of the requested type, or null when none has arrived.
  template <class T>
  std::shared_ptr<T> Received() const {
    std::lock_guard lock(mutex_);
    for (const auto& record : received_) {
      if (auto typed = std::dynamic_pointer_cast<T>(record)) return typed;
    }
    return nullptr;
  }

 private:
  void Answer(const TcpConnection::Ptr& link, const std::shared_ptr<json::Record>& command) {
    if (!command) return;
    {
      // The lock covers only the list. It is released before the script runs, so a script may take
      // its time or call Received without blocking on this mutex.
      std::lock_guard lock(mutex_);
      received_.push_back(command);
    }
    // A script that returns null sends nothing at all, which is how a missing reply is played.
    if (auto reply = script_(link, *command)) link->SendCommand(reply);
  }

  TcpConnectionListener listener_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<json::Record>> received_;
};

std::shared_ptr<json::Record> OidcChallengeReply(const OIDCChallenge& challenge) {
  // The code is Ok although the login is not finished: the challenge attached to it is what makes
  // the client go on to its token handler.
  auto reply = std::make_shared<LoginResult>(ResultCode::Ok);
  reply->OIDC = challenge;
  return reply;
}

// A peer that issues the challenge and accepts any answer with a fresh session.
ScriptedServer::Script AcceptingPeer(OIDCChallenge challenge) {
  // The challenge is captured by value, so the script stays valid after this function has
  // returned. Anything other than an Auth gets the accepting answer.
  return [challenge](const TcpConnection::Ptr&, const json::Record& command) -> std::shared_ptr<json::Record> {
    if (dynamic_cast<const Auth*>(&command)) return OidcChallengeReply(challenge);
    return std::make_shared<LogInChallengeResponseResult>(ResultCode::Ok, std::nullopt, std::nullopt);
  };
}

TavrinResult LogInWith(ScriptedServer& peer, const TavrinClient::OIDCTokenAcquireHandler& handler,
                       std::int32_t tokenTimeout = 300000, TavrinClient* client = nullptr) {
  // Without a client from the caller, this one is used and goes away on return, together with its
  // link. A test that wants to send more requests afterwards has to pass its own.
  TavrinClient own;
  TavrinClient& used = client ? *client : own;
  used.Initialize(UniqueClientName("sso"), peer.Endpoint());
  // The password key can be anything, since no script looks at it. The thumbprint belongs to the
  // peer's own certificate.
  return used.Login(kLogin, Crypto::GenerateTavrinKey("unused"), false, {}, handler, {}, tokenTimeout,
                    peer.Thumbprint());
}

OIDCTokenResult IdToken(const std::string& token) {
  OIDCTokenResult result;
  result.Success = true;
  result.IdToken = token;
  return result;
}

// One peer serves every case, and each login opens its own connection. The table shows how the
// client turns the handler's behaviour into a result: a cancellation becomes Timeout, any other
// exception Failed, and a missing or refused token InvalidCredentials. An outcome carries either a
// plain message or a message key, and the successful one carries neither.
TEST(TavrinClientExchange, OpenIdConnectChallengeOutcomesOfTheTokenHandler) {
  ScriptedServer peer(AcceptingPeer(OIDCChallenge{}));
  struct Case {
    const char* name;
    TavrinClient::OIDCTokenAcquireHandler handler;
    ResultCode code;
    std::optional<std::string> msg;
    std::optional<std::string> msgKey;
  };
  const Case cases[] = {
      {"no handler", nullptr, ResultCode::NotImplemented, std::nullopt, std::string("OIDC_TokenHandlerNotConfigured")},
      {"cancelled", [](auto&, auto&, auto&) -> std::optional<OIDCTokenResult> { throw OperationCanceledError(); },
       ResultCode::Timeout, std::nullopt, std::string("OIDC_LoginCancelledOrTimedOut")},
      {"failed", [](auto&, auto&, auto&) -> std::optional<OIDCTokenResult> { throw std::runtime_error("no browser"); },
       ResultCode::Failed, std::nullopt, std::string("OIDC_LoginFailedWithReason")},
      {"no result", [](auto&, auto&, auto&) { return std::optional<OIDCTokenResult>(); },
       ResultCode::InvalidCredentials, std::string("Failed to acquire SSO token."), std::nullopt},
      {"refused with a reason",
       [](auto&, auto&, auto&) {
         OIDCTokenResult refused;
         refused.Error = "The user declined.";
         return std::optional<OIDCTokenResult>(refused);
       },
       ResultCode::InvalidCredentials, std::string("The user declined."), std::nullopt},
      {"token", [](auto&, auto&, auto&) { return std::optional<OIDCTokenResult>(IdToken("header.payload.sig")); },
       ResultCode::Ok, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavrinResult outcome = LogInWith(peer, c.handler);
    EXPECT_EQ(outcome.Code, c.code) << outcome.ToString();
    EXPECT_EQ(outcome.Msg, c.msg);
    EXPECT_EQ(outcome.MsgKey, c.msgKey);
  }
  // Repeats the "failed" case because the table has no column for arguments. The text of the
  // exception must arrive as the single argument of the message.
  auto failed = LogInWith(
      peer, [](auto&, auto&, auto&) -> std::optional<OIDCTokenResult> { throw std::runtime_error("no browser"); });
  EXPECT_EQ(failed.MsgArgs, (TextArguments{std::string("no browser")}));
}

// Runs the same login without and with a stored session key. The handler is called both times; the
// key only decides whether the client can also answer the refresh challenge.
TEST(TavrinClientExchange, AHeldSessionAnswersTheRefreshChallenge) {
  const std::string sessionId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const TavrinKey sessionKey = Crypto::GenerateTavrinKey("session secret");
  OIDCChallenge challenge;
  challenge.SessionId = sessionId;
  // The nonce is encrypted with the session key, so only a client that holds the key can read it
  // and answer.
  challenge.SessionRefreshChallenge = Crypto::EncryptString("fresh-nonce", sessionKey);

  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "key held" : "no key");
    const std::string path = *TavrinClient::SessionKeyFilePath(sessionId);
    std::error_code ec;
    // Clears a key file left by an earlier run, so the round without a key really starts without
    // one. The error code overload keeps a failed removal from throwing.
    fs::remove(path, ec);
    if (held) {
      // The file is encrypted with a key made from the machine name, which has to be the one the
      // client uses to read it; otherwise the stored key would count as not held.
      ASSERT_TRUE(
          Utils::SerializeAndSaveToFile(sessionKey, path, Crypto::GenerateTavrinKey(Utils::GetMachineName()), false));
    }

    ScriptedServer peer(AcceptingPeer(challenge));
    // Starts empty, so a handler that was never called differs from one that was told false, and
    // the comparison with `held` then fails.
    std::optional<bool> told;
    TavrinResult outcome =
        LogInWith(peer, [&](const OIDCChallenge& seen, const OIDCTokenAcquireContext& context, auto&) {
          EXPECT_EQ(seen.SessionId, sessionId);
          told = context.CanRefreshSession;
          return std::optional<OIDCTokenResult>(IdToken("id-token"));
        });
    ASSERT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
    EXPECT_EQ(told, held);
    auto answer = peer.Received<LogInChallengeResponseRequest>();
    ASSERT_TRUE(answer);
    // The token goes back in both rounds: refreshing the session adds to the answer and does not
    // replace the token.
    EXPECT_EQ(answer->Response, "id-token");
    if (held) {
      ASSERT_TRUE(answer->SessionRefreshResponse);
      // The expected text is the decrypted nonce, a hyphen and the login name, here
      // "fresh-nonce-Sso.User", encrypted again with the same session key.
      EXPECT_EQ(Crypto::DecryptString(*answer->SessionRefreshResponse, sessionKey),
                std::string("fresh-nonce-") + kLogin);
    } else {
      EXPECT_FALSE(answer->SessionRefreshResponse);
    }
    // Removes the key so that it does not stay on the machine after the test.
    fs::remove(path, ec);
  }
}

TEST(TavrinClientExchange, TheTokenTimeOutCancelsTheHandlerOnlyWhenPositive) {
  ScriptedServer peer(AcceptingPeer(OIDCChallenge{}));
  // A handler that waits for its token: a time-out of 50 ms cancels it.
  auto waiting = [](auto&, auto&, const CancellationToken& cancel) -> std::optional<OIDCTokenResult> {
    // WaitFor returns true when the token is cancelled and false when the time runs out. The 30
    // seconds are only a limit: if the cancellation never came, the handler would return a token,
    // the login would give Ok, and the check would fail instead of hanging.
    if (cancel.WaitFor(std::chrono::seconds(30))) throw OperationCanceledError();
    return IdToken("late");
  };
  EXPECT_EQ(LogInWith(peer, waiting, 50).Code, ResultCode::Timeout);
  // Without a time-out of its own the token is never cancelled by the client.
  bool cancelled = true;
  // `cancelled` starts as true, so the test also fails if this handler is never called. With a
  // time-out of 0, the 100 ms wait must run to its end.
  auto checking = [&](auto&, auto&, const CancellationToken& cancel) {
    cancelled = cancel.WaitFor(std::chrono::milliseconds(100));
    return std::optional<OIDCTokenResult>(IdToken("id-token"));
  };
  EXPECT_EQ(LogInWith(peer, checking, 0).Code, ResultCode::Ok);
  EXPECT_FALSE(cancelled);
}

// A ping from the server while a request waits writes a keep-alive line. A reply
// that never comes gives the operation's no-reply code, and the link is then faulted.
TEST(TavrinClientExchange, APingIsLoggedAndNoReplyFaultsTheLink) {
  // Atomic because the script runs for commands arriving on the link, not in the test's own flow.
  std::atomic<int> databaseRequests{0};
  ScriptedServer peer(
      [&](const TcpConnection::Ptr& link, const json::Record& command) -> std::shared_ptr<json::Record> {
        if (dynamic_cast<const Auth*>(&command)) return OidcChallengeReply(OIDCChallenge{});
        if (dynamic_cast<const LogInChallengeResponseRequest*>(&command)) {
          return std::make_shared<LogInChallengeResponseResult>(ResultCode::Ok, std::nullopt, std::nullopt);
        }
        // fetch_add returns the count before the increase: 0 for the first database request, which
        // is answered, and 1 for the second, which falls through to no reply. Other commands do
        // not reach the counter.
        if (dynamic_cast<const GetUserDatabaseRequest*>(&command) && databaseRequests.fetch_add(1) == 0) {
          // The first one: a ping, then the answer.
          link->SendCommand(std::make_shared<Ping>());
          return std::make_shared<GetUserDatabaseResult>(ResultCode::Ok, std::string("{}"), std::string("{}"));
        }
        return nullptr;  // every later request goes unanswered
      });
  // Declared after the peer and therefore destroyed before it. It is passed to LogInWith so that
  // the link stays open for the requests below.
  TavrinClient client;
  ASSERT_EQ(LogInWith(
                peer, [](auto&, auto&, auto&) { return std::optional<OIDCTokenResult>(IdToken("t")); }, 300000, &client)
                .Code,
            ResultCode::Ok);
  GetUserDatabaseResult first = client.GetUserDatabase();
  EXPECT_EQ(first.Code, ResultCode::Ok);
  EXPECT_EQ(first.jsonUserDatabase, "{}");
  // Polls because the ping's log line may appear after the answer has already returned. Only the
  // start of the line is compared, since what follows the quote depends on the connection.
  EXPECT_TRUE(WaitUntil([&] {
    return TestLog::Instance().HasPrefix(LoggerOf(client), " INFO|Keepalive ping received from server on '");
  }));

  EXPECT_EQ(client.GetUserDatabase().Code, ResultCode::Timeout);
  EXPECT_TRUE(client.IsConnectionFaulted());
  EXPECT_EQ(client.Connection()->FaultReason(), "timeout");
  // Fails with ConnectionLost and not with Timeout: once the link is faulted, a new request no
  // longer waits for an answer.
  EXPECT_EQ(client.CreateUserGroup("Dev").Code, ResultCode::ConnectionLost);
}

}  // namespace
}  // namespace tavrin::clienttest
