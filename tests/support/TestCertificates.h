#pragma once

#include <string>
#include <utility>
#include <vector>

// Keys and certificates made by the openssl command line in a folder that the
// caller owns: P-256 keys (RSA-2048 ones where the code under test reads RSA
// keys alone), SHA-256 signatures, valid from now for two days.
// A file set is named by a stem: stem.key (PEM, PKCS#8) and stem.crt (PEM).
// A failing command fails the test.
class TestCertificates {
 public:
  enum class Keys { kEc, kRsa };

  explicit TestCertificates(std::string folder, Keys keys = Keys::kEc)
      : folder_(std::move(folder)), keys_(keys) {}

  // The standard output of openssl run with arguments in the folder; "" on
  // failure.
  std::string OpenSsl(const std::vector<std::string>& arguments) const;

  // A new key as stem.key.
  void MakeKey(const std::string& stem) const;
  // stem.crt, self-signed by keyStem.key, a CA certificate with subject (as
  // "/CN=name/serialNumber=12").
  void MakeSelfSigned(const std::string& stem, const std::string& subject,
                      const std::string& keyStem) const;
  // stem.key and stem.crt issued by issuer.key and issuer.crt. With isCa the
  // certificate may issue others; a non-empty dnsName is its host name.
  void MakeIssued(const std::string& stem, const std::string& subject, const std::string& issuer,
                  bool isCa, const std::string& dnsName) const;

  // The path of name in the folder.
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
  Keys keys_;
};
