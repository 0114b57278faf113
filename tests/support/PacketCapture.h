#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/RunningProgram.h"

// A tcpdump writing every packet of one interface that filter selects (all
// when empty) into path, from the moment it says it listens until Stop or
// the object goes. runIn prefixes the command (an `ip netns exec <name>` for
// another namespace's interface); its messages go to outputPath.
class PacketCapture {
 public:
  PacketCapture(const std::vector<std::string>& runIn, const std::string& interface,
                const std::string& path, const std::string& outputPath,
                const std::string& filter = "");
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // True once tcpdump listens; false when it ended first.
  bool Listening() const { return listening_; }
  // Lets tcpdump write what the kernel has given it, then stops it.
  void Stop();

  // The captured packets that filter selects, one line each (tcpdump -n).
  static std::vector<std::string> Read(const std::string& path, const std::string& filter = "");

 private:
  const std::string path_;
  const std::string outputPath_;
  std::unique_ptr<RunningProgram> program_;
  bool listening_ = false;
};
