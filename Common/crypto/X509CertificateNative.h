#pragma once
// OpenSSL view of X509Certificate, for the few sources that talk to OpenSSL directly (TLS set-up,
// certificate creation). Not to be included from widely used headers.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Common/crypto/X509Certificate.h"

namespace tavrin {

struct X509Certificate::Impl {
  X509* cert = nullptr;     // owned
  EVP_PKEY* key = nullptr;  // owned, may be null

  Impl(X509* c, EVP_PKEY* k) : cert(c), key(k) {}
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

// Takes ownership of both (key may be null).
X509Certificate MakeX509Certificate(X509* cert, EVP_PKEY* key);

// The objects of a certificate (not owned by the caller; valid while the certificate lives).
inline X509* NativeCertificate(const X509Certificate& c) { return c ? c.impl()->cert : nullptr; }
inline EVP_PKEY* NativePrivateKey(const X509Certificate& c) { return c ? c.impl()->key : nullptr; }

// For the main of a program that runs one command and ends, before any other use of OpenSSL and
// before any thread starts. When the configuration file OpenSSL would read is one known to set
// nothing (the one the system installs), it is not read, and a provider of the default provider's
// algorithms stands in for the default provider, less the ciphers, digests, MACs, key derivations
// and random generators a command does not use before it reads a key file or a certificate bundle
// or checks a chain (EnsureEveryOpenSslAlgorithm): OpenSSL builds every algorithm of an operation
// as the operation is first used, a few dozen then instead of a couple of hundred. Any other file
// is read as always, and the default provider is used.
void TrimOpenSslForOneCommand();
// Whether the trimmed provider stands in for the default one in this process.
bool TrimmedOpenSslProviderActive();
// The same, made later: by the OpenSSL warm-up's thread as its first step, or by whichever use of
// OpenSSL comes first, if that is sooner: every entry below, the TLS contexts' making and the
// Crypto functions call SettleOpenSslTrim first, which trims once and makes any other caller wait
// until it has. For a program's main in place of TrimOpenSslForOneCommand, before any thread
// starts, when it starts the warm-up: its main thread goes on meanwhile with work of its own that
// uses no OpenSSL. (A use of OpenSSL that passes no entry that settles it finds the default
// provider, which OpenSSL then loads as it would without the trim.)
void TrimOpenSslForOneCommandLater();
void SettleOpenSslTrim();

// Makes sure OpenSSL's default algorithms are there once per process: the default provider is
// loaded, unless the trimmed provider stands in for it (what TLS, certificates read from their
// DER or PEM, thumbprints, file digests and the saved log-in's keys and texts need).
void EnsureOpenSslProviders();
// Loads the default provider once per process, whole: before reading or writing a private key or
// a certificate bundle, whose ciphers and encodings may be any, or checking a certificate chain,
// whose signatures may use any digest.
void EnsureEveryOpenSslAlgorithm();
// Loads the default provider whole and the legacy one once per process (the legacy one opens
// PKCS#12 files made with older ciphers such as RC2 and 3DES).
void EnsureLegacyOpenSslProvider();

// The text of OpenSSL's most recent error on this thread (and clears the error queue).
std::string TakeOpenSslError();
// Loads OpenSSL's error texts (once), so that the errors of the queue read as words.
void LoadOpenSslErrorTexts();
// For a program's main, before any other use of OpenSSL and before any thread starts: OpenSSL's
// error texts stay unloaded until LoadOpenSslErrorTexts (a process that tells no error never
// builds their tables). Where this build cannot load them later, they load as before.
void DeferOpenSslErrorTexts();
// Before each TLS context is made, so that the TLS library's texts wait too.
void KeepOpenSslTlsTextsDeferred();
// Makes the one TLS context every client link of the process is made from, when it is not made
// yet (the transport's; a link that finds it not made makes it itself).
void PrepareTlsClientContext();

// OpenSSL builds its tables of digests, MACs and ciphers when one of each is first used (about a
// millisecond and a half, more on a busy machine): the first decryption of a command, the saved
// log-in's, waits for them. A program may have them built on a thread of its own while it starts
// other work (after it has blocked the signals its threads inherit). The saved log-in's reading calls
// EnsureOpenSslTablesBuilt: it waits for a thread that is building them, and builds them itself
// when the thread has not begun yet (on a busy machine a new thread may wait milliseconds for a
// processor), which leaves the thread nothing to do. Waiting joins the thread; main waits before
// it returns. Without a warm-up, or when no thread can be had, both return at once. The thread
// then makes the process's TLS client context (PrepareTlsClientContext), which the log-in's link
// then finds made. A trim left for later (TrimOpenSslForOneCommandLater) is the thread's first
// step, and comes before the tables whoever builds them.
void StartOpenSslWarmUp();
void EnsureOpenSslTablesBuilt();
void WaitForOpenSslWarmUp();
// Waits for the warm-up, when one was started, as it goes out of scope (main's own).
class OpenSslWarmUpJoin {
 public:
  OpenSslWarmUpJoin() = default;
  ~OpenSslWarmUpJoin() { WaitForOpenSslWarmUp(); }
  OpenSslWarmUpJoin(const OpenSslWarmUpJoin&) = delete;
  OpenSslWarmUpJoin& operator=(const OpenSslWarmUpJoin&) = delete;
};

}  // namespace tavrin
