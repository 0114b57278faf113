#include "crypto/X509SyncCertificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoLibrary.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "util/Base32.h"

namespace {

X509* ReadCertificate(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  X509* certificate =
      file != nullptr ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(file);
  return certificate;
}

std::shared_ptr<X509SyncCertificate> LoadCertificate(const std::string& path) {
  X509* certificate = ReadCertificate(path);
  EXPECT_NE(certificate, nullptr) << path;
  return std::make_shared<X509SyncCertificate>(certificate, false);
}

ByteVector CertificateBytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

// "SHA256 Fingerprint=AB:CD:..." as bytes.
ByteVector ParseFingerprint(const std::string& line) {
  ByteVector bytes;
  const size_t start = line.find('=');
  for (size_t at = start + 1; at + 1 < line.size(); at += 3) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(line.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

ByteVector WithNumber(ByteVector bytes, uint64_t number) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<unsigned char>(number >> shift));
  }
  return bytes;
}

class X509SyncCertificateTest : public ::testing::Test {
 protected:
  X509SyncCertificateTest() : tool_(folder_.Path(), TestCertificates::Keys::kRsa) {
    tool_.MakeKey("shared");
  }

  TempFolder folder_;
  TestCertificates tool_;
};

TEST_F(X509SyncCertificateTest, EncodingAndFingerprintMatchTheCommandLine) {
  tool_.MakeSelfSigned("cert", "/CN=Test/serialNumber=1", "shared");
  auto certificate = LoadCertificate(tool_.Path("cert.crt"));
  ASSERT_TRUE(certificate->IsValid());

  tool_.OpenSsl({"x509", "-in", "cert.crt", "-outform", "DER", "-out", "cert.der"});
  const SerializedEntity encoding = certificate->Serialize();
  EXPECT_EQ(encoding.kind, 0);
  EXPECT_EQ(encoding, CertificateBytes(ReadFileText(tool_.Path("cert.der"))));

  const std::string line =
      tool_.OpenSsl({"x509", "-in", "cert.crt", "-noout", "-fingerprint", "-sha256"});
  const std::shared_ptr<ByteVector> fingerprint = certificate->GetFingerprint();
  ASSERT_EQ(fingerprint->size(), 32u);
  EXPECT_EQ(*fingerprint, ParseFingerprint(line)) << line;
  EXPECT_EQ(certificate->GetPrivateKey(), nullptr);
}

TEST_F(X509SyncCertificateTest, KeysSerialiseToTheirPkcs1Forms) {
  tool_.MakeSelfSigned("cert", "/CN=Test", "shared");
  auto certificate = LoadCertificate(tool_.Path("cert.crt"));
  tool_.OpenSsl({"x509", "-in", "cert.crt", "-noout", "-pubkey", "-out", "public.pem"});
  tool_.OpenSsl({"rsa", "-pubin", "-in", "public.pem", "-RSAPublicKey_out", "-outform", "DER",
                 "-out", "public.der"});
  tool_.OpenSsl(
      {"rsa", "-in", "shared.key", "-traditional", "-outform", "DER", "-out", "private.der"});

  ASSERT_TRUE(certificate->IsValid());
  // The public key is reached through the certificate's own key object.
  RSAPublicKey publicKey(X509_get_pubkey(certificate->GetX509()));
  const SerializedEntity publicDer = publicKey.Serialize();
  EXPECT_EQ(publicDer.kind, 0);
  EXPECT_EQ(publicDer, CertificateBytes(ReadFileText(tool_.Path("public.der"))));

  BIO* file = BIO_new_file(tool_.Path("shared.key").c_str(), "r");
  RSAPrivateKey privateKey(PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr));
  BIO_free(file);
  ASSERT_TRUE(privateKey.IsValid());
  const SerializedEntity privateDer = privateKey.Serialize();
  EXPECT_EQ(privateDer.kind, 0);
  EXPECT_EQ(privateDer, CertificateBytes(ReadFileText(tool_.Path("private.der"))));
}

TEST_F(X509SyncCertificateTest, IdsAreTheDecodedCommonNameAndTheSerialNumberAttribute) {
  ByteVector twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<unsigned char>(i * 13 + 7));
  const std::string base32 = EncodeBase32(twenty);
  std::string typed = base32;
  for (char& c : typed) c = static_cast<char>(tolower(c));
  typed.insert(8, "-");

  struct Case {
    std::string subject;
    ByteVector expected;
  };
  const Case cases[] = {
      {"/CN=" + base32 + "/serialNumber=12", WithNumber(twenty, 12)},
      {"/CN=" + typed, WithNumber(twenty, 0)},
      {"/CN=bad!name/serialNumber=0x10", WithNumber({}, 16)},
      {"/CN=" + base32 + "/serialNumber=010", WithNumber(twenty, 8)},
      {"/CN=" + base32 + "/serialNumber=12abc", WithNumber(twenty, 0)},
      {"/O=No common name", WithNumber({}, 0)},
  };
  int index = 0;
  for (const Case& testCase : cases) {
    const std::string stem = "id" + std::to_string(index++);
    tool_.MakeSelfSigned(stem, testCase.subject, "shared");
    auto certificate = LoadCertificate(tool_.Path(stem + ".crt"));
    EXPECT_EQ(certificate->GetSubject(), testCase.expected) << testCase.subject;
    EXPECT_EQ(certificate->GetIssuer(), testCase.expected) << testCase.subject;
    // The second call answers from the cache.
    EXPECT_EQ(&certificate->GetSubject(), &certificate->GetSubject());
  }
}

TEST_F(X509SyncCertificateTest, ChainStackIsAppendedRootFirst) {
  tool_.MakeSelfSigned("root", "/CN=Root_CA", "shared");
  WriteFileText(tool_.Path("root.key"), ReadFileText(tool_.Path("shared.key")));
  tool_.MakeIssued("inter", "/CN=Inter_CA/serialNumber=2", "root", true, "");
  tool_.MakeIssued("leaf", "/CN=Leaf_cert/serialNumber=3", "inter", false, "localhost");

  STACK_OF(X509)* stack = sk_X509_new_null();
  for (const char* name : {"leaf.crt", "inter.crt", "root.crt"}) {
    sk_X509_push(stack, ReadCertificate(tool_.Path(name)));
  }
  std::vector<std::shared_ptr<X509SyncCertificate>> certificates;
  EXPECT_EQ(AppendCertificatesFromStack(certificates, stack), 3);
  ASSERT_EQ(certificates.size(), 3u);
  // The names hold characters outside Base32, so the ids are the numbers alone.
  EXPECT_EQ(certificates[0]->GetSubject(), WithNumber({}, 0));
  EXPECT_EQ(certificates[1]->GetSubject(), WithNumber({}, 2));
  EXPECT_EQ(certificates[2]->GetSubject(), WithNumber({}, 3));
  EXPECT_EQ(certificates[2]->GetIssuer(), certificates[1]->GetSubject());
  // Each object holds a duplicate: the stack stays the caller's.
  EXPECT_NE(certificates[2]->GetX509(), sk_X509_value(stack, 0));
  sk_X509_pop_free(stack, X509_free);
  EXPECT_TRUE(certificates[2]->IsValid());

  STACK_OF(X509)* empty = sk_X509_new_null();
  EXPECT_EQ(AppendCertificatesFromStack(certificates, empty), 0);
  EXPECT_EQ(certificates.size(), 3u);
  sk_X509_free(empty);
}

TEST(X509SyncCertificateInvalidTest, WithoutCertificateOrKeyNothingIsEncoded) {
  LogCapture capture;
  X509SyncCertificate none(nullptr, false);
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.Serialize().kind, -1);

  // An empty certificate has no public key to extract.
  X509SyncCertificate keyless(X509_new(), false);
  EXPECT_FALSE(keyless.IsValid());
  EXPECT_TRUE(capture.Contains("X509: failed to X509_get_pubkey"));
  for (int i = 0; i < 2; ++i) {
    const SerializedEntity entity = keyless.Serialize();
    EXPECT_EQ(entity.kind, -1);
    EXPECT_TRUE(entity.empty());
  }
}

TEST(GetOpenSslErrorsTest, DrainsTheQueueIntoLines) {
  InitCryptoLibrary();
  ERR_clear_error();
  EXPECT_EQ(GetOpenSslErrors(), "");

  ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  const std::string text = GetOpenSslErrors();
  const size_t lineFeed = text.find('\n');
  ASSERT_NE(lineFeed, std::string::npos) << text;
  EXPECT_EQ(text.find('\n', lineFeed + 1), std::string::npos);
  EXPECT_NE(text.substr(0, lineFeed).find("certificate verify failed"), std::string::npos);
  EXPECT_NE(text.substr(lineFeed + 1).find("cert already in hash table"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
