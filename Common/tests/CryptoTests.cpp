#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Common/crypto/Base64.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/CertificateStore.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/SelfSignedClientCertificate.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::ToHex;
using testing::WriteFile;

std::vector<std::uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::string HexOf(std::string_view s) { return ToHex(std::vector<std::uint8_t>(s.begin(), s.end())); }

// ---- Base64 ----

TEST(Base64Test, EncodesAndDecodesWithPadding) {
  EXPECT_EQ(Base64::Encode(ToBytes("")), "");
  EXPECT_EQ(Base64::Encode(ToBytes("f")), "Zg==");
  EXPECT_EQ(Base64::Encode(ToBytes("fo")), "Zm8=");
  EXPECT_EQ(Base64::Encode(ToBytes("foo")), "Zm9v");
  EXPECT_EQ(Base64::Encode(std::vector<std::uint8_t>{1, 2, 3}), "AQID");
  EXPECT_EQ(Text(*Base64::Decode("Zm9vYg==")), "foob");
  EXPECT_EQ(Text(*Base64::Decode(" Zm9v\r\nYmE= ")), "fooba");
  for (const char* bad : {"Zm9", "Zm=v", "Zm9v!A==", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64::Decode(bad).has_value()) << bad;
  }
}

// ---- Key derivation ----

TEST(CryptoKeyTest, MatchesOpensslPbkdf2) {
  for (const std::string password : {"", "secret", "pässwörd with blanks", "Vq#t)Lp!e%"}) {
    const TavrinKey key = Crypto::GenerateTavrinKey(password);
    ASSERT_EQ(key.DerivedBytes->size(), 32u);
    const auto r = RunProcess({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "hexpass:" + HexOf(password), "-kdfopt", "hexsalt:" + HexOf(Crypto::kKeyDerivationSalt),
                               "-kdfopt", "iter:3000", "-binary", "PBKDF2"});
    ASSERT_EQ(r.exitCode, 0) << "openssl kdf failed";
    EXPECT_EQ(ToHex(*key.DerivedBytes), ToHex(ToBytes(r.out))) << password;
  }
  EXPECT_EQ(Crypto::GenerateTavrinKey("a"), Crypto::GenerateTavrinKey("a"));
  EXPECT_NE(Crypto::GenerateTavrinKey("a"), Crypto::GenerateTavrinKey("b"));
  EXPECT_EQ(TavrinKey().DerivedBytes, std::vector<std::uint8_t>(32, 0));
}

// ---- Strings ----

std::string OpensslDecrypt(const std::vector<std::uint8_t>& ivAndCipher, const TavrinKey& key) {
  const std::vector<std::uint8_t> iv(ivAndCipher.begin(), ivAndCipher.begin() + 16);
  const std::string cipher(ivAndCipher.begin() + 16, ivAndCipher.end());
  const auto r =
      RunProcess({"openssl", "enc", "-d", "-aes-256-cbc", "-K", ToHex(*key.DerivedBytes), "-iv", ToHex(iv)}, cipher);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

TEST(CryptoStringTest, EncryptedStringsDecryptWithOpenssl) {
  const TavrinKey key = Crypto::GenerateTavrinKey("pw");
  for (const std::string text : {"", "hello", "exactly sixteen!", "ünïcödé ✓ and more text than one block"}) {
    const std::string enc = Crypto::EncryptString(text, key);
    const auto blob = Base64::Decode(enc);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 16 + (text.size() / 16 + 1) * 16);
    EXPECT_EQ(OpensslDecrypt(*blob, key), text);
    EXPECT_EQ(Crypto::DecryptString(enc, key), text);
  }
}

TEST(CryptoStringTest, OpensslBlobsDecryptWithOurs) {
  const TavrinKey key = Crypto::GenerateTavrinKey("from-the-tool");
  const std::vector<std::uint8_t> iv = Crypto::GenerateIV();
  const std::string text = "made by openssl enc, ünïcödé";
  const auto r =
      RunProcess({"openssl", "enc", "-e", "-aes-256-cbc", "-K", ToHex(*key.DerivedBytes), "-iv", ToHex(iv)}, text);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::uint8_t> blob = iv;
  blob.insert(blob.end(), r.out.begin(), r.out.end());
  EXPECT_EQ(Crypto::DecryptString(Base64::Encode(blob), key), text);
}

TEST(CryptoStringTest, FreshIvAndFailureAnswers) {
  const TavrinKey key = Crypto::GenerateTavrinKey("right");
  const std::string a = Crypto::EncryptString("same", key);
  const std::string b = Crypto::EncryptString("same", key);
  EXPECT_NE(a, b);
  EXPECT_EQ(Crypto::DecryptString(a, key), "same");
  EXPECT_EQ(Crypto::DecryptString(b, key), "same");

  // Wrong key: the empty text (padding check fails), never a crash. Try a few keys, since a
  // wrong key passes the padding check now and then and then yields garbage.
  int empty = 0;
  for (int i = 0; i < 8; ++i) {
    auto out = Crypto::DecryptString(a, Crypto::GenerateTavrinKey("wrong" + std::to_string(i)));
    ASSERT_TRUE(out.has_value());
    if (out->empty()) ++empty;
  }
  EXPECT_GE(empty, 6);
  EXPECT_FALSE(Crypto::DecryptString("not base64 !", key).has_value());
  EXPECT_FALSE(Crypto::DecryptString(a, std::optional<TavrinKey>()).has_value());
  // Damaged: a length that is not a whole number of blocks.
  auto blob = *Base64::Decode(a);
  blob.pop_back();
  EXPECT_EQ(Crypto::DecryptString(Base64::Encode(blob), key), "");
  // Shorter than the IV: an error for the caller.
  EXPECT_THROW(Crypto::DecryptString(Base64::Encode(std::vector<std::uint8_t>(10, 1)), key), std::invalid_argument);
  // A key that is not 32 bytes cannot encrypt.
  TavrinKey bad;
  bad.DerivedBytes->resize(5);
  EXPECT_THROW(Crypto::EncryptString("x", bad), std::invalid_argument);
}

// ---- Bytes and compression ----

TEST(CryptoBytesTest, CompressedPayloadDecryptsWithOpensslAndInflatesWithZlib) {
  const TavrinKey key = Crypto::GenerateTavrinKey("k");
  std::string payload;
  for (int i = 0; i < 200; ++i) payload += "{\"ObjectType\": \"TavrinSCM.Ping, TavrinSCM\"} ";
  const auto blob = Crypto::EncryptBytes(ToBytes(payload), key, true);
  ASSERT_TRUE(blob);
  EXPECT_LT(blob->size(), payload.size() / 4);  // it really is compressed
  const std::string deflated = OpensslDecrypt(*blob, key);
  const auto inflated = RunProcess(
      {"python3", "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), -15))"},
      deflated);
  ASSERT_EQ(inflated.exitCode, 0);
  EXPECT_EQ(inflated.out, payload);

  EXPECT_EQ(Text(*Crypto::DecryptBytes(*blob, key, true)), payload);
  // Read without the flag: the deflate bytes, not the payload; with a wrong key: nothing.
  const auto raw = Crypto::DecryptBytes(*blob, key, false);
  ASSERT_TRUE(raw);
  EXPECT_NE(Text(*raw), payload);
  EXPECT_FALSE(Crypto::DecryptBytes(std::vector<std::uint8_t>(8, 0), key, false).has_value());
}

TEST(CryptoBytesTest, InflatesWhatZlibDeflatesAndRejectsGarbage) {
  const std::string text = "raw deflate from zlib, window bits -15, level 1";
  const auto r = RunProcess({"python3", "-c",
                             "import sys,zlib; c=zlib.compressobj(1, zlib.DEFLATED, -15); "
                             "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())"},
                            text);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(Text(Crypto::Decompress(ToBytes(r.out))), text);
  EXPECT_EQ(Text(Crypto::Decompress(Crypto::CompressByteArray(ToBytes(text), Crypto::CompressionLevel::SmallestSize))),
            text);
  EXPECT_EQ(Text(Crypto::Decompress(Crypto::CompressByteArray({}, Crypto::CompressionLevel::NoCompression))), "");
  EXPECT_THROW(Crypto::Decompress(ToBytes("\xff\xff\xff garbage")), std::runtime_error);
  auto truncated = Crypto::CompressByteArray(ToBytes(text), Crypto::CompressionLevel::Fastest);
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(Crypto::Decompress(truncated), std::runtime_error);
}

TEST(CryptoBytesTest, InflationStopsAtItsLimit) {
  const std::vector<std::uint8_t> zeros(100000, 0);
  const auto deflated = Crypto::CompressByteArray(zeros, Crypto::CompressionLevel::SmallestSize);
  ASSERT_LT(deflated.size(), 1000u);
  EXPECT_EQ(Crypto::Decompress(deflated, zeros.size()), zeros);  // exactly the limit
  try {
    Crypto::Decompress(deflated, zeros.size() - 1);
    ADD_FAILURE() << "inflated past the limit";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The deflate stream inflates to more than 99999 bytes.");
  }
  EXPECT_EQ(Crypto::kMaxDecompressedBytes, 536870912u);
}

TEST(CryptoUtf8Test, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(Crypto::ToValidUtf8(ToBytes("plain ✓")), "plain ✓");
  EXPECT_EQ(Crypto::ToValidUtf8(ToBytes("a\xff"
                                        "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Crypto::ToValidUtf8(ToBytes("\xC3")), "\xEF\xBF\xBD");
  EXPECT_EQ(Crypto::ToValidUtf8(ToBytes("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// ---- Self-signed certificate ----

TEST(CryptoCertificateTest, SelfSignedCertificateHasItsProfile) {
  using namespace std::chrono;
  const auto before = system_clock::now();
  const X509Certificate cert = Crypto::GenerateSelfSignedCertificate();
  ASSERT_TRUE(cert);
  EXPECT_TRUE(cert.HasPrivateKey());
  EXPECT_EQ(cert.Subject(), "CN=SelfSigned");
  EXPECT_EQ(cert.Issuer(), "CN=SelfSigned");
  EXPECT_EQ(cert.PublicKeyAlgorithm(), "RSA");
  EXPECT_EQ(cert.PublicKeyBits(), 2048);
  EXPECT_NEAR(duration_cast<seconds>(before - cert.NotBefore()).count(), 86400, 5);
  const auto ahead = duration_cast<hours>(cert.NotAfter() - before).count();
  EXPECT_GE(ahead, 365 * 24 - 1);
  EXPECT_LE(ahead, 366 * 24);

  const auto ext = cert.Extensions();
  ASSERT_EQ(ext.size(), 5u);
  const char* order[] = {"2.5.29.19", "2.5.29.15", "2.5.29.37", "2.5.29.17", "2.5.29.14"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ext[i].Oid, order[i]);
    EXPECT_FALSE(ext[i].Critical);
  }
  EXPECT_EQ(cert.EnhancedKeyUsageOids(), std::vector<std::string>{"1.3.6.1.5.5.7.3.1"});
  EXPECT_EQ(cert.KeyUsageFlags(), static_cast<std::uint32_t>(X509KeyUsage::DigitalSignature) |
                                      static_cast<std::uint32_t>(X509KeyUsage::KeyEncipherment));
  EXPECT_EQ(cert.DnsNames(), std::vector<std::string>{"SelfSigned"});
  EXPECT_NE(cert.Sha256Thumbprint(), Crypto::GenerateSelfSignedCertificate().Sha256Thumbprint());

  TempDir dir;
  WriteFile(dir.path() / "c.pem", cert.GetPem());
  const auto r = RunProcess({"openssl", "x509", "-in", (dir.path() / "c.pem").string(), "-noout", "-text"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string& t = r.out;
  for (const char* needle :
       {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption", "Subject: CN = SelfSigned",
        "Issuer: CN = SelfSigned", "Public-Key: (2048 bit)", "X509v3 Basic Constraints: \n", "CA:FALSE",
        "X509v3 Key Usage: \n", "Digital Signature, Key Encipherment", "X509v3 Extended Key Usage: \n",
        "TLS Web Server Authentication\n", "DNS:SelfSigned", "X509v3 Subject Key Identifier"}) {
    EXPECT_NE(t.find(needle), std::string::npos) << needle << "\n" << t;
  }
  EXPECT_EQ(t.find("critical"), std::string::npos);
  EXPECT_EQ(t.find("pathlen"), std::string::npos);
  EXPECT_EQ(t.find("Client Authentication"), std::string::npos);
  // The signature verifies against its own key.
  const auto v = RunProcess({"openssl", "verify", "-CAfile", (dir.path() / "c.pem").string(), "-purpose", "sslserver",
                             (dir.path() / "c.pem").string()});
  EXPECT_EQ(v.exitCode, 0) << v.out;
}

// The outline of a PEM file's first certificate (or of a certificate's DER) is what decoding it
// whole says of its thumbprint, dates and enhanced key usages, for the saved self-signed kind, a
// server's with critical usages, with its key before or after it, and for another key
// type with dates past 2049 (written as generalized time); a text without a certificate, whose
// certificate's outer structure is not DER, or whose certificate is encrypted, has none.
TEST(CryptoCertificateTest, OutlineOfAPemCertificateIsWhatItsDecodingSays) {
  const X509Certificate selfSigned = Crypto::GenerateSelfSignedCertificate();
  const std::string withKey = selfSigned.ExportPemWithPrivateKey();
  const std::string keyOnly = withKey.substr(withKey.find("-----BEGIN PRIVATE KEY-----"));
  TempDir dir;
  const auto made = RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-days", "36500", "-subj", "/CN=Far", "-keyout",
                                (dir.path() / "far.key").string(), "-out", (dir.path() / "far.pem").string()});
  ASSERT_EQ(made.exitCode, 0);
  const std::string far = ReadFile(dir.path() / "far.pem");
  // A server's kind: usages marked critical, an older version's unique identifiers absent.
  const auto server = RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=Server", "-addext", "extendedKeyUsage=critical,serverAuth,clientAuth", "-addext",
                                  "keyUsage=critical,digitalSignature,keyEncipherment", "-keyout",
                                  (dir.path() / "server.key").string(), "-out", (dir.path() / "server.pem").string()});
  ASSERT_EQ(server.exitCode, 0);
  const std::string serverPem = ReadFile(dir.path() / "server.pem");
  // A certificate block whose DER is cut short by one byte, or followed by one more.
  const std::vector<std::uint8_t> der = selfSigned.GetRawData();
  const auto asPem = [](const std::vector<std::uint8_t>& bytes) {
    return "-----BEGIN CERTIFICATE-----\n" + Base64::Encode(bytes) + "\n-----END CERTIFICATE-----\n";
  };
  std::vector<std::uint8_t> longer = der;
  longer.push_back(0);
  struct Case {
    const char* what;
    std::string text;
    std::optional<X509Certificate> expected;
  };
  const Case cases[] = {
      {"certificate and key", withKey, selfSigned},
      {"certificate alone", selfSigned.GetPem(), selfSigned},
      {"key first", keyOnly + withKey, selfSigned},
      {"EC, dates past 2049", far, X509Certificate::FromEncoded(ToBytes(far))},
      {"server, critical usages", serverPem, X509Certificate::FromEncoded(ToBytes(serverPem))},
      {"empty", "", std::nullopt},
      {"no certificate", keyOnly, std::nullopt},
      {"not PEM", "not a certificate file", std::nullopt},
      {"cut short", asPem(std::vector<std::uint8_t>(der.begin(), der.end() - 1)), std::nullopt},
      {"one byte more", asPem(longer), std::nullopt},
      {"not a certificate", asPem(ToBytes(std::string(64, 'x'))), std::nullopt},
      {"encrypted",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
       "AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
           Base64::Encode(der) + "\n-----END CERTIFICATE-----\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto outline = X509Certificate::OutlineFromPem(ToBytes(c.text));
    ASSERT_EQ(outline.has_value(), c.expected.has_value()) << c.what;
    if (!outline) continue;
    EXPECT_EQ(outline->Sha256Thumbprint, c.expected->Sha256Thumbprint()) << c.what;
    EXPECT_EQ(outline->NotBefore, c.expected->NotBefore()) << c.what;
    EXPECT_EQ(outline->NotAfter, c.expected->NotAfter()) << c.what;
    EXPECT_EQ(outline->EnhancedKeyUsageOids, c.expected->EnhancedKeyUsageOids()) << c.what;
    // The DER alone says the same.
    const auto ofDer = X509Certificate::OutlineFromDer(c.expected->GetRawData());
    ASSERT_TRUE(ofDer.has_value()) << c.what;
    EXPECT_EQ(ofDer->Sha256Thumbprint, outline->Sha256Thumbprint) << c.what;
    EXPECT_EQ(ofDer->NotAfter, outline->NotAfter) << c.what;
    EXPECT_EQ(ofDer->EnhancedKeyUsageOids, outline->EnhancedKeyUsageOids) << c.what;
  }
  EXPECT_EQ(X509Certificate::OutlineFromPem(ToBytes(serverPem))->EnhancedKeyUsageOids,
            (std::vector<std::string>{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}));
  EXPECT_FALSE(X509Certificate::OutlineFromPem(ToBytes(far))->EnhancedKeyUsageOids.has_value());
  EXPECT_FALSE(X509Certificate::OutlineFromDer(std::vector<std::uint8_t>(der.begin(), der.end() - 1)).has_value());
  EXPECT_FALSE(X509Certificate::OutlineFromDer(longer).has_value());
  EXPECT_GT(X509Certificate::OutlineFromPem(ToBytes(far))->NotAfter,
            std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 90));
}

// ---- Certificate references ----

class CertificateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto r = RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Tavrin Test",
                               "-keyout", Path("key.pem"), "-out", Path("cert.pem"), "-days", "2"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(
        RunProcess({"openssl", "x509", "-in", Path("cert.pem"), "-outform", "DER", "-out", Path("cert.cer")}).exitCode,
        0);
    expectedSha1_ = X509Certificate::FromEncoded(ToBytes(ReadFile(Path("cert.cer")))).Sha1Thumbprint();
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  X509Certificate LoadFile(const std::string& path, std::optional<std::string> password = std::nullopt) {
    ref_ = CertificateReference();
    ref_.CertificateSource = CertificateReference::Source::File;
    ref_.CertificateFileLocation = path;
    ref_.CertificateFilePassword = std::move(password);
    return ref_.LoadX509Certificate();
  }

  TempDir dir_;
  std::string expectedSha1_;
  CertificateReference ref_;
};

TEST_F(CertificateFilesTest, LoadsPkcs12DefaultAndLegacy) {
  ASSERT_EQ(RunProcess({"openssl", "pkcs12", "-export", "-in", Path("cert.pem"), "-inkey", Path("key.pem"), "-out",
                        Path("modern.p12"), "-passout", "pass:s3cret"})
                .exitCode,
            0);
  ASSERT_EQ(RunProcess({"openssl", "pkcs12", "-export", "-legacy", "-in", Path("cert.pem"), "-inkey", Path("key.pem"),
                        "-out", Path("OLD.PFX"), "-passout", "pass:s3cret"})
                .exitCode,
            0);
  ASSERT_EQ(RunProcess({"openssl", "pkcs12", "-export", "-in", Path("cert.pem"), "-inkey", Path("key.pem"), "-out",
                        Path("nopass.P12"), "-passout", "pass:"})
                .exitCode,
            0);
  for (const char* name : {"modern.p12", "OLD.PFX"}) {
    const auto cert = LoadFile(Path(name), "s3cret");
    ASSERT_TRUE(cert) << name << ": " << ref_.LoadError.value_or("");
    EXPECT_TRUE(cert.HasPrivateKey());
    EXPECT_EQ(cert.Sha1Thumbprint(), expectedSha1_);
    EXPECT_FALSE(ref_.LoadError.has_value());
  }
  // No password counts as the empty password.
  EXPECT_TRUE(LoadFile(Path("nopass.P12")));
  // A wrong password, a damaged bundle and a cut one fail with the file's name and the reason, never
  // the password.
  const std::string bundle = ReadFile(Path("modern.p12"));
  std::string flipped = bundle;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  WriteFile(dir_.path() / "flipped.p12", flipped);
  WriteFile(dir_.path() / "cut.p12", bundle.substr(0, bundle.size() / 2));
  struct Failure {
    const char* name;
    const char* password;
    std::vector<std::string> reasons;  // any one of them
  };
  for (const Failure& f : std::vector<Failure>{
           {"modern.p12", "wrong-Secret-77", {X509Certificate::kWrongPkcs12Password}},
           {"modern.p12", "", {X509Certificate::kWrongPkcs12Password}},
           {"cut.p12", "s3cret", {X509Certificate::kNotAPkcs12Bundle}},
           {"flipped.p12", "s3cret", {X509Certificate::kNotAPkcs12Bundle, X509Certificate::kWrongPkcs12Password}},
       }) {
    SCOPED_TRACE(std::string(f.name) + " / " + f.password);
    EXPECT_FALSE(LoadFile(Path(f.name), f.password));
    ASSERT_TRUE(ref_.LoadError);
    const std::string prefix = "Failed to load certificate from file '" + Path(f.name) + "'. ";
    EXPECT_EQ(ref_.LoadError->rfind(prefix, 0), 0u) << *ref_.LoadError;
    EXPECT_TRUE(std::find(f.reasons.begin(), f.reasons.end(), ref_.LoadError->substr(prefix.size())) != f.reasons.end())
        << *ref_.LoadError;
    if (*f.password) {
      EXPECT_EQ(ref_.LoadError->find(f.password), std::string::npos) << *ref_.LoadError;
    }
  }
}

TEST_F(CertificateFilesTest, RefusesBundlesThatAskForTooMuchWorkAndOversizedFiles) {
  // Encrypted parts with 200,000 iterations each (the MAC keeps OpenSSL's 2,048).
  ASSERT_EQ(RunProcess({"openssl", "pkcs12", "-export", "-in", Path("cert.pem"), "-inkey", Path("key.pem"), "-out",
                        Path("slow-parts.p12"), "-passout", "pass:pw", "-iter", "200000"})
                .exitCode,
            0);
  // A MAC asking for a million iterations: written with a small count, then the count changed (the
  // MAC no longer verifies; the bound must refuse before trying).
  ASSERT_EQ(RunProcess({"openssl", "pkcs12", "-export", "-in", Path("cert.pem"), "-inkey", Path("key.pem"), "-out",
                        Path("small.p12"), "-passout", "pass:pw"})
                .exitCode,
            0);
  {
    const std::string der = ReadFile(Path("small.p12"));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    ASSERT_NE(iterations, nullptr);
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iterations), 1000000);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12, &out);
    ASSERT_GT(length, 0);
    WriteFile(dir_.path() / "slow-mac.p12",
              std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(length)));
    OPENSSL_free(out);
    PKCS12_free(p12);
  }
  for (const auto& [name, iterations] : {std::pair{"slow-parts.p12", "200000"}, std::pair{"slow-mac.p12", "1000000"}}) {
    EXPECT_FALSE(LoadFile(Path(name), "pw")) << name;
    ASSERT_TRUE(ref_.LoadError) << name;
    EXPECT_NE(
        ref_.LoadError->find(std::string("asks for ") + iterations + " key derivation iterations; at most 100000"),
        std::string::npos)
        << *ref_.LoadError;
  }
  EXPECT_TRUE(LoadFile(Path("small.p12"), "pw")) << ref_.LoadError.value_or("");

  // A file past the size bound is refused unread; one at the bound is read.
  const std::string pem = ReadFile(Path("cert.pem"));
  WriteFile(dir_.path() / "huge.pem",
            pem + std::string(X509Certificate::kMaxCertificateFileBytes + 1 - pem.size(), '\n'));
  EXPECT_FALSE(LoadFile(Path("huge.pem")));
  EXPECT_NE(ref_.LoadError.value_or("").find("is larger than 1048576 bytes"), std::string::npos) << *ref_.LoadError;
  WriteFile(dir_.path() / "large.pem", pem + std::string(X509Certificate::kMaxCertificateFileBytes - pem.size(), '\n'));
  EXPECT_TRUE(LoadFile(Path("large.pem"))) << ref_.LoadError.value_or("");
}

TEST_F(CertificateFilesTest, LoadsPemAndDerAndReportsMissingFiles) {
  for (const char* name : {"cert.pem", "cert.cer"}) {
    const auto cert = LoadFile(Path(name));
    ASSERT_TRUE(cert) << name;
    EXPECT_FALSE(cert.HasPrivateKey());
    EXPECT_EQ(cert.Sha1Thumbprint(), expectedSha1_);
    EXPECT_EQ(cert.Subject(), "CN=Tavrin Test");
  }
  // A PEM certificate under a .p12 name is read as PKCS#12 and fails.
  std::filesystem::copy_file(Path("cert.pem"), Path("wrong.p12"));
  EXPECT_FALSE(LoadFile(Path("wrong.p12")));
  EXPECT_EQ(ref_.LoadError,
            "Failed to load certificate from file '" + Path("wrong.p12") + "'. " + X509Certificate::kNotAPkcs12Bundle);
  EXPECT_FALSE(LoadFile(Path("missing.cer")));
  EXPECT_EQ(
      ref_.LoadError.value_or("").rfind("Failed to load certificate from file '" + Path("missing.cer") + "'. ", 0), 0u);
  // A later successful load keeps the earlier text.
  ref_.CertificateFileLocation = Path("cert.cer");
  EXPECT_TRUE(ref_.LoadX509Certificate());
  EXPECT_TRUE(ref_.LoadError.has_value());

  CertificateReference none;
  none.LoadError = "earlier";
  EXPECT_FALSE(none.LoadX509Certificate());
  EXPECT_EQ(none.LoadError, "earlier");
}

class CertificateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride((dir_.path() / "appdata").string(), error)) << error;
  }
  void TearDown() override { Utils::ResetApplicationDataPathCache(); }
  TempDir dir_;
};

TEST_F(CertificateStoreTest, ImportFindListAndMisses) {
  const X509Certificate a = Crypto::GenerateSelfSignedCertificate();
  const X509Certificate b = Crypto::GenerateSelfSignedCertificate();
  EXPECT_TRUE(CertificateStore::List().empty());
  EXPECT_EQ(CertificateStore::Import(a), a.Sha1Thumbprint());
  EXPECT_EQ(CertificateStore::Import(b), b.Sha1Thumbprint());
  EXPECT_EQ(CertificateStore::List().size(), 2u);

  const std::string folder = CertificateStore::FolderPath();
  EXPECT_EQ(folder, Utils::GetApplicationDataPath() + "CertStore/My/");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + a.Sha1Thumbprint() + ".p12").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CertificateReference ref;
  ref.CertificateSource = CertificateReference::Source::Store;
  std::string lower = a.Sha1Thumbprint();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ref.CertificateStoreThumbprint = lower;
  const X509Certificate found = ref.LoadX509Certificate();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found.HasPrivateKey());
  EXPECT_EQ(found, a);

  const std::string missing(40, 'A');
  ref.CertificateStoreThumbprint = missing;
  EXPECT_FALSE(ref.LoadX509Certificate());
  EXPECT_EQ(ref.LoadError, "Failed to load certificate from the store (Thumbprint=" + missing + "'");
  // A text that is no thumbprint never reaches outside the store.
  ref.CertificateStoreThumbprint = "../../etc/passwd";
  EXPECT_FALSE(ref.LoadX509Certificate());
  EXPECT_EQ(ref.LoadError, "Failed to load certificate from the store (Thumbprint=../../etc/passwd'");

  ref.CertificateStoreThumbprint.reset();
  EXPECT_FALSE(ref.LoadX509Certificate());
  EXPECT_EQ(
      ref.LoadError.value_or("").rfind("Exception while trying to load certificate from the store (Thumbprint='). ", 0),
      0u);

  EXPECT_TRUE(CertificateStore::Remove(b.Sha1Thumbprint()));
  EXPECT_FALSE(CertificateStore::Remove(b.Sha1Thumbprint()));
  EXPECT_EQ(CertificateStore::List().size(), 1u);
}

// The client certificate of links given none is made once per user, kept owner-only apart from
// the personal certificates, used again by later processes, and made again when the saved one
// cannot be read.
TEST_F(CertificateStoreTest, SelfSignedClientCertificateIsKeptAndRenewed) {
  const X509Certificate first = SelfSignedClientCertificate::LoadOrCreate();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.HasPrivateKey());
  const std::string path = SelfSignedClientCertificate::FilePath();
  EXPECT_EQ(path, Utils::GetApplicationDataPath() + "CertStore/SelfSigned/client.pem");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SelfSignedClientCertificate::LoadOrCreate(), first);
  EXPECT_TRUE(CertificateStore::List().empty());

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a certificate file";
  const X509Certificate second = SelfSignedClientCertificate::LoadOrCreate();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second == first);
  EXPECT_EQ(SelfSignedClientCertificate::LoadOrCreate(), second);

  // A key that does not belong to the certificate, a certificate without a key, and an encrypted
  // key are not used: a new certificate is made.
  const std::string secondPem = second.ExportPemWithPrivateKey();
  const std::string firstPem = first.ExportPemWithPrivateKey();
  const std::string firstKey = firstPem.substr(firstPem.find("-----BEGIN PRIVATE KEY-----"));
  const std::string secondCertificate = second.GetPem();
  X509Certificate previous = second;
  for (const std::string& text : {secondCertificate + firstKey, secondCertificate,
                                  secondCertificate + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                                                      "-----END ENCRYPTED PRIVATE KEY-----\n"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const X509Certificate made = SelfSignedClientCertificate::LoadOrCreate();
    ASSERT_TRUE(made);
    EXPECT_FALSE(made == previous);
    EXPECT_FALSE(made == first);
    previous = made;
  }
  EXPECT_EQ(X509Certificate::FromPemWithPrivateKey(
                std::span(reinterpret_cast<const std::uint8_t*>(secondPem.data()), secondPem.size())),
            second);
  // A key in another form than the one saved here is still read.
  BIO* traditional = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(traditional, NativePrivateKey(second), nullptr, nullptr, 0, nullptr,
                                                 nullptr),
            1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(traditional, &data);
  const std::string traditionalPem = secondCertificate + std::string(data, static_cast<std::size_t>(length));
  BIO_free(traditional);
  ASSERT_NE(traditionalPem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  const X509Certificate read = X509Certificate::FromPemWithPrivateKey(
      std::span(reinterpret_cast<const std::uint8_t*>(traditionalPem.data()), traditionalPem.size()));
  EXPECT_EQ(read, second);
  EXPECT_TRUE(read.HasPrivateKey());

  // Blocks marked encrypted are refused at once, never asked a password for on the terminal: the
  // key in the traditional form with a password, and a certificate block with encryption headers.
  BIO* locked = BIO_new(BIO_s_mem());
  static char password[] = "not asked";
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(locked, NativePrivateKey(second), EVP_aes_128_cbc(),
                                                 reinterpret_cast<unsigned char*>(password), sizeof password - 1,
                                                 nullptr, nullptr),
            1);
  const long lockedLength = BIO_get_mem_data(locked, &data);
  const std::string lockedPem = secondCertificate + std::string(data, static_cast<std::size_t>(lockedLength));
  BIO_free(locked);
  ASSERT_NE(lockedPem.find("ENCRYPTED"), std::string::npos);
  EXPECT_THROW(X509Certificate::FromPemWithPrivateKey(
                   std::span(reinterpret_cast<const std::uint8_t*>(lockedPem.data()), lockedPem.size())),
               std::runtime_error);
  std::string lockedCertificate = secondCertificate;
  lockedCertificate.insert(lockedCertificate.find('\n') + 1,
                           "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  const auto lockedBytes =
      std::span(reinterpret_cast<const std::uint8_t*>(lockedCertificate.data()), lockedCertificate.size());
  EXPECT_THROW(X509Certificate::FromEncoded(lockedBytes), std::runtime_error);
  EXPECT_THROW(X509Certificate::FromPemWithPrivateKey(lockedBytes), std::runtime_error);
  EXPECT_FALSE(X509Certificate::OutlineFromPem(lockedBytes));
}

}  // namespace
}  // namespace tavrin

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"

namespace tavrin {
namespace {

// A record with a contract that may not travel in an envelope.
struct NotAnEnvelopeType : json::Record {
  std::optional<std::string> Text;
};
TAVRIN_JSON_CONTRACT(NotAnEnvelopeType) {
  static const json::TypeInfo& info =
      json::RecordContract<NotAnEnvelopeType>("NotAnEnvelopeType").Member("Text", &NotAnEnvelopeType::Text).Build();
  return info;
}

std::string Inflate(const std::string& deflated) {
  const auto r = RunProcess(
      {"python3", "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), -15))"},
      deflated);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

TEST(CryptoObjectTest, KeyInCompressedEnvelopeReadsWithOpensslAndZlib) {
  const TavrinKey outer = Crypto::GenerateTavrinKey("login name");
  const TavrinKey inner = Crypto::GenerateTavrinKey("user password");
  const auto blob = Crypto::EncryptObject(inner, outer, true);
  ASSERT_TRUE(blob);
  const std::string envelopeText = Inflate(OpensslDecrypt(*blob, outer));
  const auto envelope = json::Read<Crypto::EncryptionObject>(envelopeText);
  EXPECT_EQ(envelope.ObjectType, "TavrinSCM.TavrinKey, TavrinSCM");
  ASSERT_TRUE(envelope.ObjectJson);
  EXPECT_EQ(*envelope.ObjectJson, Utils::SerializeJson(inner, true));
  EXPECT_NE(envelopeText.find("\n  \"ObjectJson\""), std::string::npos) << envelopeText;  // indented

  const auto back = Crypto::DecryptObjectAs<TavrinKey>(blob, outer, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inner);
  // Wrong flag, wrong key, no key, no data, too short: nothing.
  EXPECT_FALSE(Crypto::DecryptObject(blob, outer, false));
  EXPECT_FALSE(Crypto::DecryptObject(blob, inner, true));
  EXPECT_FALSE(Crypto::DecryptObject(blob, std::nullopt, true));
  EXPECT_FALSE(Crypto::DecryptObject(std::nullopt, outer, true));
  EXPECT_FALSE(Crypto::DecryptObject(Bytes(15, 0), outer, true));
  // The right record type only.
  EXPECT_FALSE(Crypto::DecryptObjectAs<CertificateReference>(blob, outer, true));
}

TEST(CryptoObjectTest, UncompressedEnvelopeFromOpensslAndUnknownTypes) {
  const TavrinKey key = Crypto::GenerateTavrinKey("machine");
  // An envelope made by the openssl tool decrypts with ours.
  const std::string envelope =
      "{\n  \"ObjectType\": \"TavrinSCM.Common.CertificateReference, Common\",\n  \"ObjectJson\": "
      "\"{\\\"certificatesource\\\": 2, \\\"CertificateStoreThumbprint\\\": \\\"AB12\\\"}\"\n}";
  const Bytes iv = Crypto::GenerateIV();
  const auto r =
      RunProcess({"openssl", "enc", "-e", "-aes-256-cbc", "-K", ToHex(*key.DerivedBytes), "-iv", ToHex(iv)}, envelope);
  ASSERT_EQ(r.exitCode, 0);
  Bytes blob = iv;
  blob.insert(blob.end(), r.out.begin(), r.out.end());
  const auto ref = Crypto::DecryptObjectAs<CertificateReference>(blob, key, false);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->CertificateSource, CertificateReference::Source::Store);
  EXPECT_EQ(ref->CertificateStoreThumbprint, "AB12");
  EXPECT_FALSE(ref->CertificateFileLocation);

  // A record outside the envelope types is written but never read back.
  NotAnEnvelopeType other;
  other.Text = "x";
  json::ContractOf<NotAnEnvelopeType>();  // contracts are known to run-time lookups once built
  const auto otherBlob = Crypto::EncryptObject(other, key, false);
  ASSERT_TRUE(otherBlob);
  EXPECT_NE(OpensslDecrypt(*otherBlob, key).find("\"TavrinSCM.NotAnEnvelopeType, TavrinSCM\""), std::string::npos);
  EXPECT_FALSE(Crypto::DecryptObject(otherBlob, key, false));

  // Envelopes without both members, or with a name in the wrong form, are refused.
  for (const std::string& bad :
       {std::string("{\"ObjectType\": \"TavrinSCM.TavrinKey, TavrinSCM\"}"), std::string("{\"ObjectJson\": \"{}\"}"),
        std::string("{\"ObjectType\": \"TavrinSCM.CertificateReference, Common\", \"ObjectJson\": \"{}\"}"),
        std::string("not json")}) {
    const auto b = Crypto::EncryptBytes(ToBytes(bad), key, true);
    EXPECT_FALSE(Crypto::DecryptObject(b, key, true)) << bad;
  }
}

TEST(CertificateReferenceJsonTest, ContractForm) {
  CertificateReference none;
  EXPECT_EQ(Utils::SerializeJson(none), "{}");
  CertificateReference file;
  file.CertificateSource = CertificateReference::Source::File;
  file.CertificateFileLocation = "/certs/client.p12";
  file.CertificateFilePassword = "pw";
  file.LoadError = "never written";
  EXPECT_EQ(
      Utils::SerializeJson(file),
      "{\"CertificateSource\":1,\"CertificateFileLocation\":\"/certs/client.p12\",\"CertificateFilePassword\":\"pw\"}");
  EXPECT_EQ(json::WriteForLog(file).find("\"pw\""), std::string::npos);  // the password never reaches a log
  auto read = Utils::DeserializeJson<CertificateReference>(
      "{\"certificatesource\":2,\"CertificateStoreThumbprint\":\"A1\",\"LoadError\":\"x\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->CertificateSource, CertificateReference::Source::Store);
  EXPECT_EQ(read->CertificateStoreThumbprint, "A1");
  EXPECT_FALSE(read->CertificateFileLocation);
  EXPECT_FALSE(read->LoadError);

  TavrinKey key;
  EXPECT_EQ(Utils::SerializeJson(key), "{\"DerivedBytes\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}");
  key.DerivedBytes.reset();
  EXPECT_EQ(Utils::SerializeJson(key), "{}");
  EXPECT_EQ(Utils::DeserializeJson<TavrinKey>("{}")->DerivedBytes, Bytes(32, 0));
}

}  // namespace
}  // namespace tavrin
