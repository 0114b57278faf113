#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include "support/RunTool.h"
#include "support/TempFolder.h"

std::string TestCertificates::OpenSsl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"openssl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ToolResult result = RunTool(command, folder_);
  if (result.exitCode != 0) {
    std::string line;
    for (const std::string& argument : command) line += argument + " ";
    ADD_FAILURE() << "failed: " << line;
    return "";
  }
  return result.output;
}

// P-256 by default: a fresh key in no measurable time, where a 2048-bit RSA
// key took 0.1 to 0.5 s of CPU, a test's many of them adding up on two cores.
void TestCertificates::MakeKey(const std::string& stem) const {
  if (keys_ == Keys::kRsa) {
    OpenSsl({"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             stem + ".key"});
    return;
  }
  OpenSsl({"genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           stem + ".key"});
}

void TestCertificates::MakeSelfSigned(const std::string& stem, const std::string& subject,
                                      const std::string& keyStem) const {
  OpenSsl({"req", "-x509", "-new", "-key", keyStem + ".key", "-subj", subject, "-days", "2",
           "-sha256", "-out", stem + ".crt"});
}

void TestCertificates::MakeIssued(const std::string& stem, const std::string& subject,
                                  const std::string& issuer, bool isCa,
                                  const std::string& dnsName) const {
  MakeKey(stem);
  std::string extensions = isCa ? "basicConstraints=critical,CA:TRUE\n"
                                  "keyUsage=critical,keyCertSign,cRLSign\n"
                                : "basicConstraints=CA:FALSE\n";
  if (!dnsName.empty()) extensions += "subjectAltName=DNS:" + dnsName + "\n";
  WriteFileText(Path(stem + ".ext"), extensions);
  OpenSsl({"req", "-new", "-key", stem + ".key", "-subj", subject, "-out", stem + ".csr"});
  OpenSsl({"x509", "-req", "-in", stem + ".csr", "-CA", issuer + ".crt", "-CAkey", issuer + ".key",
           "-CAcreateserial", "-days", "2", "-sha256", "-extfile", stem + ".ext", "-out",
           stem + ".crt"});
}
