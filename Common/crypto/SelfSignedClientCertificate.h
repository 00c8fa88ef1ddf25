#pragma once
// The client certificate of the links that are configured with none. A new RSA-2048 key costs more
// than everything else a short command does, so one self-signed certificate per user is kept in
// our certificate store ("CertStore/SelfSigned/client.pem" in the application-data folder, the
// file owner-only, 0600, in owner-only folders) and made again only when it is missing, unreadable
// or close to the end of its year. The file holds the certificate and its key as PEM: only the
// file's permissions guard it, as they guarded the PKCS#12 bundle with an empty password it
// replaces, whose four key derivations took ~4 ms of every start. (A left-over "client.p12" is
// not read.) It is apart from the user's personal certificates ("My"): no
// one chooses it, and it carries no right of its own (the server takes any client certificate in
// the handshake and judges the log-in by the user's credentials).
//
// Thread contract: any thread; the first call of a process that finds a usable saved certificate,
// or makes one, fixes the process's certificate.
#include <optional>
#include <string>

#include "Common/crypto/X509Certificate.h"

namespace tavrin {

class SelfSignedClientCertificate {
 public:
  // The certificate of this process: the saved one, or a new one (saved when the folder can be
  // written; kept in memory when it cannot).
  static const X509Certificate& Get();

  // The SHA-256 thumbprint of the certificate Get() answers, when it can be had without making
  // one: this process's, or the saved one's when it is current. The saved one is only outlined
  // here (its thumbprint and dates; neither key is decoded): Get() decodes it whole from the bytes
  // read here, and answers it only when it is the certificate outlined, even when the file changes
  // meanwhile. Nothing when Get() would make a new one: the file is missing, unreadable or close
  // to the end of the certificate's year.
  static std::optional<std::string> SavedThumbprint();

  // Reads the saved certificate, or makes, saves and answers a new one; no process-wide copy.
  static X509Certificate LoadOrCreate();

  // Application-data folder + "CertStore/SelfSigned/client.pem".
  static std::string FilePath();
};

}  // namespace tavrin
