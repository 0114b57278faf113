#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/RunningProgram.h"
#include "support/TempFolder.h"

// The test console (tools/test-console) on a free port of 127.0.0.1, with a
// self-signed certificate made by `openssl req -x509` in its own folder. The
// script is the console's JSON script text ({"rules": [...]}); Restart runs
// it again on the same port, and NewCertificate makes the next run present
// another certificate. Stopped by its pid when the object goes.
class TestConsole {
 public:
  struct Frame {
    double time = 0;
    int connection = 0;
    bool incoming = false;
    std::string text;
    // The frame's "m", when it is a JSON object with one.
    std::string type;
    // The "peer" that the connection's registration named ("" before it).
    std::string peer;
    // The opening frame of a relayed upload.
    bool relay = false;
    // On a connection the console opened through an agent's SOCKS tunnel.
    bool socks = false;
  };

  explicit TestConsole(const std::string& script = "{}");
  // The same run behind launcher (for instance NetTopology::In of a host,
  // which runs it in that host's namespace), listening on address.
  TestConsole(const std::string& script, std::vector<std::string> launcher, std::string address);
  ~TestConsole();

  bool Started() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return address_ + ":" + std::to_string(port_); }

  // Every frame recorded so far, in order.
  std::vector<Frame> Frames() const;
  std::vector<Frame> Received() const;
  // Waits (bounded) until a received frame of that type exists; the count
  // says how many.
  bool WaitForReceived(const std::string& type, size_t count = 1,
                       std::chrono::seconds deadline = std::chrono::seconds(60)) const;
  size_t CountReceived(const std::string& type) const;
  // The last received frame of that type (empty text when none).
  Frame LastReceived(const std::string& type) const;
  // Frames sent on the newest connection, each a JSON object (or
  // {"raw": ...}, {"raw_hex": ...}, {"close": true}).
  void Send(const std::string& framesJson);
  // The same on the newest connection of the agent whose registration named
  // peer (as soon as there is one), for a console that several agents use.
  void SendTo(const std::string& peer, const std::string& framesJson);
  // Rules (a JSON list) the running console adds after its script's; they
  // go when it restarts.
  void AddRules(const std::string& rulesJson);
  // The peers of every registration received, each once, in order.
  std::vector<std::string> Peers() const;
  // The number of connections accepted and handshaken that sent a frame.
  int Connections() const;

  // The SHA-256 fingerprint of the certificate's DER form, as
  // `openssl x509 -outform DER | sha256sum` gives it (64 hex digits).
  std::string CertificateFingerprint() const;
  void NewCertificate();
  // The next run presents the certificate (PEM) at certPath with its key.
  void UseCertificate(const std::string& certPath, const std::string& keyPath);
  // Where a relayed upload (a connection that opens with the bencoded
  // "fwdToEvents" frame) is passed on: a TCP HOST:PORT. Read by the console
  // when such a connection comes, so it may be set at any time.
  void SetEventsForward(const std::string& hostPort);
  // The SOCKS port (HOST:PORT) of an agent in the relay-server role: the
  // console keeps two BIND tunnels waiting there, as the console comes in
  // to such an agent, and serves each that the agent takes like a
  // connection it accepted, connecting from source when one is given. Read
  // at any time.
  void SetSocksTarget(const std::string& hostPort, const std::string& source = "");
  void SetScript(const std::string& script);
  bool Restart();
  void Stop();
  const std::string& Folder() const { return folder_.Path(); }

 private:
  bool Start();

  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  uint16_t port_ = 0;
  std::vector<std::string> launcher_;
  std::string address_ = "127.0.0.1";
  int inboxCounter_ = 0;
};
