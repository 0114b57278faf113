#include "support/PacketCapture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <sstream>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

PacketCapture::PacketCapture(const std::vector<std::string>& runIn, const std::string& interface,
                             const std::string& path, const std::string& outputPath,
                             const std::string& filter)
    : path_(path), outputPath_(outputPath) {
  std::vector<std::string> command = runIn;
  // A buffer of 64 MiB: a burst on loopback outruns the default one.
  for (const char* word : {"tcpdump", "-i"}) command.push_back(word);
  command.push_back(interface);
  for (const char* word : {"-n", "-U", "-s", "0", "-B", "65536", "-w"}) command.push_back(word);
  command.push_back(path);
  if (!filter.empty()) command.push_back(filter);
  program_ = std::make_unique<RunningProgram>(command, "", outputPath);
  // Packets count once tcpdump says it listens.
  WaitFor([&] {
    return ReadFileText(outputPath_).find("listening on") != std::string::npos ||
           !program_->IsRunning();
  });
  listening_ = program_->IsRunning();
}

PacketCapture::~PacketCapture() {
  Stop();
}

void PacketCapture::Stop() {
  if (!program_) return;
  // What the kernel holds for tcpdump is written before it stops: the file
  // stops growing once it has caught up. On a loaded machine tcpdump can
  // wait for a core for most of a second, so the file must hold more than
  // its header and stay still for two seconds.
  constexpr int64_t kPcapHeader = 24;
  int64_t last = -1;
  auto lastChange = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        struct stat st {};
        const int64_t size = stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
        const auto now = std::chrono::steady_clock::now();
        if (size != last) {
          last = size;
          lastChange = now;
        }
        return size > kPcapHeader && now - lastChange >= std::chrono::seconds(2);
      },
      std::chrono::seconds(10));
  program_->Stop();
  program_.reset();
}

std::vector<std::string> PacketCapture::Read(const std::string& path, const std::string& filter) {
  // Without its "reading from file" line on the test's output at each read.
  std::string command = "tcpdump -n -r " + ShellQuoted(path);
  if (!filter.empty()) command += " " + ShellQuoted(filter);
  std::istringstream lines(RunTool({"sh", "-c", command + " 2>/dev/null"}).output);
  std::vector<std::string> packets;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) packets.push_back(line);
  }
  return packets;
}
