#pragma once

// tools/gcs-double on 127.0.0.1 in a folder of its own: the Cloud Storage
// XML interface the back-end's tests talk to, at "gs.test:<port>" with the
// buckets as sub-domains (names that tests resolve through their own
// /etc/hosts, RunInNetNamespaceWithHosts). Stopped when the object goes.
#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/GSCredentials.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"

// The core manager with a resolver for the test's life: HTTP connections
// resolve host names only through it.
class GSNameResolution {
 public:
  GSNameResolution();
  ~GSNameResolution();
  GSNameResolution(const GSNameResolution&) = delete;
  GSNameResolution& operator=(const GSNameResolution&) = delete;
};

class GSDouble {
 public:
  // The key pair of GSDouble::Credentials is accepted and each bucket made.
  // With tls the double serves https with a certificate of its own for
  // "gs.test" and "*.gs.test" (CertificatePath: the test's trust anchor).
  explicit GSDouble(const std::vector<std::string>& buckets = {"bkt"}, bool tls = false);
  ~GSDouble();

  int Port() const { return port_; }
  std::string CertificatePath() const { return folder_ / "cert.pem"; }
  // bkt at "gs.test:<port>" over http, project "proj-1", the test key pair.
  GSCredentials Credentials(const std::string& bucket = "bkt") const;
  // A JSON POST to the control port (its usage says which); false unless
  // it answered 200.
  bool Control(const std::string& path, const std::string& json) const;
  // The served requests, one JSON object a line.
  std::string Log() const;
  // The folder of its files (hostile-listings, hostile-pages).
  std::string Folder() const { return folder_.Path(); }
  // Requests of the log whose route ("PUT part", "GET object", ...) is route.
  size_t Count(const std::string& route) const;

  // /etc/hosts for the tests' child: the endpoint and these buckets.
  static std::string Hosts(const std::vector<std::string>& buckets = {"bkt"});
  // A JSON string literal of text (bytes above 0x7F as latin-1 code points,
  // as the double reads object data).
  static std::string Json(const std::string& text);

 private:
  std::string Exchange(const std::string& method, const std::string& path, const std::string& body,
                       int* status) const;

  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  bool tls_ = false;
  int port_ = 0;
  int control_port_ = 0;
};
