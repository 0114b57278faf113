#pragma once

#include <string>
#include <vector>

#include "support/TestCertificates.h"

// The CA bundle the agent's TLS client loads: the first of its fixed system
// locations that exists, which on Debian is this file.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// A test CA made by openssl in a folder the caller owns ("ca.key", "ca.crt"),
// the server certificates it issues, and the command line that runs a built
// program trusting that CA alone: the agent reads only the system's
// locations, so the program runs in a mount namespace of its own (unshare,
// as root) in which the CA's certificate is bind-mounted over
// kSystemCaBundle. The program keeps the caller's network namespace and
// process id (each step execs the next), so RunningProgram's signals reach
// it; the machine's own bundle is never touched.
class TrustedTestCa {
 public:
  // subject names the CA ("/CN=..."); folder is made when missing.
  TrustedTestCa(const std::string& folder, const std::string& subject);

  // stem.key and stem.crt issued by the CA for names: a host name, then
  // further subject alternative names ("localhost,IP:127.0.0.1").
  void Issue(const std::string& stem, const std::string& names) const;

  std::string CaPath() const { return certificates_.Path("ca.crt"); }
  std::string Path(const std::string& name) const { return certificates_.Path(name); }

  // arguments (a program and its own arguments), wrapped so that the
  // program trusts this CA and no other.
  std::vector<std::string> Trusting(const std::vector<std::string>& arguments) const {
    return WithCaBundle(CaPath(), arguments);
  }
  // The same with any bundle file in place of the system's.
  static std::vector<std::string> WithCaBundle(const std::string& bundle,
                                               const std::vector<std::string>& arguments);

 private:
  TestCertificates certificates_;
};
