#include "support/TestConsole.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// The console's certificate names the address the tests dial it by, as a
// console's own does: an agent that checks it against mc_ca_path checks the
// name too.
bool MakeCertificate(const TempFolder& folder) {
  std::string output;
  return RunCommand(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 ShellQuoted(folder / "key.pem") + " -out " + ShellQuoted(folder / "cert.pem") +
                 " -days 2 -subj /CN=test-console"
                 " -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null",
             &output) == 0;
}

}  // namespace

TestConsole::TestConsole(const std::string& script) {
  if (!MakeCertificate(folder_)) return;
  SetScript(script);
  Start();
}

TestConsole::TestConsole(const std::string& script, std::vector<std::string> launcher,
                         std::string address)
    : launcher_(std::move(launcher)), address_(std::move(address)) {
  if (!MakeCertificate(folder_)) return;
  SetScript(script);
  Start();
}

TestConsole::~TestConsole() {
  Stop();
}

void TestConsole::SetScript(const std::string& script) {
  folder_.Write("script.json", script);
}

void TestConsole::SetEventsForward(const std::string& hostPort) {
  folder_.Write("forward", hostPort);
}

void TestConsole::SetSocksTarget(const std::string& hostPort, const std::string& source) {
  folder_.Write("socks", source.empty() ? hostPort : hostPort + " " + source);
}

void TestConsole::NewCertificate() {
  MakeCertificate(folder_);
}

void TestConsole::UseCertificate(const std::string& certPath, const std::string& keyPath) {
  folder_.Write("cert.pem", ReadFileText(certPath));
  folder_.Write("key.pem", ReadFileText(keyPath));
}

bool TestConsole::Start() {
  std::remove((folder_ / "port").c_str());
  std::vector<std::string> arguments = launcher_;
  const std::vector<std::string> console = {
      "python3",        SourceDir() + "/tools/test-console/test-console.py",
      "--cert",         folder_ / "cert.pem",
      "--key",          folder_ / "key.pem",
      "--port-file",    folder_ / "port",
      "--record",       folder_ / "record.jsonl",
      "--script",       folder_ / "script.json",
      "--inbox",        folder_ / "inbox",
      "--forward-file", folder_ / "forward",
      "--socks-file",   folder_ / "socks",
      "--address",      address_};
  arguments.insert(arguments.end(), console.begin(), console.end());
  if (port_ != 0) {
    arguments.push_back("--port");
    arguments.push_back(std::to_string(port_));
  }
  program_ = std::make_unique<RunningProgram>(arguments, folder_.Path(), folder_ / "output.txt");
  if (!program_->Started()) return false;
  uint16_t port = 0;
  const bool listening = WaitFor([&] {
    const std::string text = ReadFileText(folder_ / "port");
    port = static_cast<uint16_t>(atoi(text.c_str()));
    return port != 0;
  });
  if (listening) port_ = port;
  return listening;
}

bool TestConsole::Restart() {
  Stop();
  return Start();
}

void TestConsole::Stop() {
  if (program_ != nullptr) program_->Kill();
  program_.reset();
}

std::vector<TestConsole::Frame> TestConsole::Frames() const {
  std::vector<Frame> frames;
  std::ifstream record(folder_ / "record.jsonl");
  std::string line;
  std::map<int, std::string> peers;
  while (std::getline(record, line)) {
    const BencEntity entry = BencodedDict::FromJson(line);
    Frame frame;
    frame.time = entry.AsDict().Find("t") != nullptr ? entry.AsDict().Find("t")->GetDouble(0) : 0;
    frame.connection = entry.AsDict().GetInt("c", 0);
    frame.incoming = entry.AsDict().GetStringView("d") == "in";
    frame.text = entry.AsDict().GetString("text");
    frame.relay = entry.AsDict().GetBool("relay", false);
    frame.socks = entry.AsDict().GetBool("socks", false);
    const BencEntity message = BencodedDict::FromJson(frame.text);
    frame.type = message.AsDict().GetString("m");
    if (frame.incoming && frame.type == "id") {
      peers[frame.connection] = message.AsDict().GetString("peer");
    }
    frame.peer = peers[frame.connection];
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<TestConsole::Frame> TestConsole::Received() const {
  std::vector<Frame> received;
  for (Frame& frame : Frames()) {
    if (frame.incoming) received.push_back(std::move(frame));
  }
  return received;
}

size_t TestConsole::CountReceived(const std::string& type) const {
  size_t count = 0;
  for (const Frame& frame : Received()) count += frame.type == type ? 1 : 0;
  return count;
}

bool TestConsole::WaitForReceived(const std::string& type, size_t count,
                                  std::chrono::seconds deadline) const {
  return WaitFor([&] { return CountReceived(type) >= count; }, deadline);
}

TestConsole::Frame TestConsole::LastReceived(const std::string& type) const {
  Frame last;
  for (Frame& frame : Received()) {
    if (frame.type == type) last = std::move(frame);
  }
  return last;
}

int TestConsole::Connections() const {
  int highest = 0;
  for (const Frame& frame : Frames()) highest = std::max(highest, frame.connection);
  return highest;
}

void TestConsole::Send(const std::string& framesJson) {
  const std::string name = "inbox/" + std::to_string(++inboxCounter_ + 1000000) + ".json";
  folder_.Write(name + ".tmp", framesJson);
  std::rename((folder_ / (name + ".tmp")).c_str(), (folder_ / name).c_str());
}

void TestConsole::SendTo(const std::string& peer, const std::string& framesJson) {
  Send(R"({"to":")" + peer + R"(","frames":)" + framesJson + "}");
}

void TestConsole::AddRules(const std::string& rulesJson) {
  Send(R"({"rules":)" + rulesJson + "}");
}

std::vector<std::string> TestConsole::Peers() const {
  std::vector<std::string> peers;
  for (const Frame& frame : Received()) {
    if (frame.type != "id" || frame.peer.empty()) continue;
    if (std::find(peers.begin(), peers.end(), frame.peer) == peers.end()) {
      peers.push_back(frame.peer);
    }
  }
  return peers;
}

std::string TestConsole::CertificateFingerprint() const {
  std::string output;
  RunCommand("openssl x509 -in '" + (folder_ / "cert.pem") + "' -outform DER | sha256sum", &output);
  return output.substr(0, 64);
}
