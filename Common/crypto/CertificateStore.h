#pragma once
// The current user's personal certificate store. Linux has no such store, so the programs keep
// their own under the application-data folder: "CertStore/My/", one PKCS#12 file per
// certificate named by its SHA-1 thumbprint (".p12"), the folder owner-only (0700) and each file
// owner-only (0600), the private key kept with its certificate.
#include <string>
#include <string_view>
#include <vector>

#include "Common/crypto/X509Certificate.h"

namespace tavrin {

class CertificateStore {
 public:
  // The store folder, application-data folder + "CertStore/My/" (not created here).
  static std::string FolderPath();

  // The certificate whose SHA-1 thumbprint equals the text (ignoring letter case), valid or
  // not; an empty certificate when there is none. Throws std::invalid_argument for an empty
  // thumbprint and std::runtime_error when a matching file cannot be read.
  static X509Certificate FindByThumbprint(std::string_view thumbprint);

  // Every certificate of the store that can be read, in thumbprint order.
  static std::vector<X509Certificate> List();

  // Adds the certificate (with its private key when it has one), replacing an earlier copy;
  // answers its SHA-1 thumbprint. Throws on failure.
  static std::string Import(const X509Certificate& certificate);

  // Removes the certificate; answers whether it was there.
  static bool Remove(std::string_view thumbprint);
};

}  // namespace tavrin
