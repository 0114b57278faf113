#pragma once

// tools/graph-double on 127.0.0.1 in a folder of its own, with a certificate
// for "localhost" and 127.0.0.1 from a test CA that the agent's TLS client
// trusts while the object lives; and what the OneDrive back-end's tests talk through: the
// network thread and an HTTP client pool of their own, and credentials of
// tenant "t1", site "Finance" and drive "Documents" for the double's site S1
// and drive D1, with a token the double issued.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/od/ODConnection.h"
#include "cloud/od/ODCredentials.h"
#include "net/ServiceConnectionManager.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"

class GraphDouble {
 public:
  GraphDouble();
  ~GraphDouble();
  GraphDouble(const GraphDouble&) = delete;
  GraphDouble& operator=(const GraphDouble&) = delete;

  int HttpPort() const { return http_; }
  int HttpsPort() const { return https_; }
  int ControlPort() const { return control_; }
  // The test CA's certificate (the trust anchor of the https ports).
  std::string CaPath() const { return folder_ / "ca.crt"; }
  // "127.0.0.1:<https port>", for "od_login_server".
  std::string LoginServer() const { return "127.0.0.1:" + std::to_string(https_); }

  // A control call; the reply's body ("" when curl got no answer).
  std::string Control(const std::string& method, const std::string& target,
                      const std::string& body = std::string()) const;
  // A token the double accepts, lifetime in seconds.
  std::string IssueToken(int64_t lifetime = 3599) const;
  void Config(const std::string& json) const { Control("POST", "/config", json); }
  // A rule of the double's fault list (see the tool).
  void Fault(const std::string& json) const { Control("POST", "/fault", json); }
  void ClearFaults() const { Control("DELETE", "/faults"); }
  void ClearLog() const { Control("DELETE", "/log"); }
  // The folder of its files (hostile-listings, hostile-pages).
  std::string Folder() const { return folder_.Path(); }
  // Every request since the last ClearLog, as the double recorded them.
  BencEntity Log() const;
  // The requests whose decoded path holds part, as "METHOD path".
  std::vector<std::string> Requests(const std::string& part = std::string()) const;
  // mtime, when given, the item's modification time (seconds since 1970).
  void Put(const std::string& path, const std::string& content, int64_t mtime = -1) const;
  void PutFolder(const std::string& path) const;
  // The stored content; "<none>" when the item is missing.
  std::string Get(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // Through Graph itself, with a token the double issued, as a client of
  // the drive changes it: the item at path deleted (a folder with what it
  // holds), or renamed in its folder. False unless Graph answered success.
  bool Delete(const std::string& path) const;
  bool Rename(const std::string& path, const std::string& name) const;

 private:
  // The status of a Graph request on the drive item at path.
  int ItemRequest(const std::string& method, const std::string& path,
                  const std::string& json) const;

  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int http_ = 0;
  int https_ = 0;
  int control_ = 0;
};

class ODTestNetwork {
 public:
  ODTestNetwork();
  ~ODTestNetwork();

  static ODCredentials Credentials(const GraphDouble& graph, const std::string& token);
  // The back-end's own connections find the pool and these credentials
  // where the agent keeps them.
  void Serve(const ODCredentials& credentials);
  std::shared_ptr<ODConnection> Connect(const ODCredentials& credentials, int32_t tries = 1);
  HttpConnectionPool* Pool() { return pool_.get(); }

 private:
  ServiceConnectionManager network_;
  std::unique_ptr<HttpConnectionPool> pool_;
  HttpConnectionPool* saved_ = nullptr;
  bool serving_ = false;
};

// The root of the test drive's paths.
inline const std::string kODRoot = "cloud://od/t1/Finance/Documents";
