#include "util/posix/MachineId.h"

#include "util/posix/WholeFile.h"

namespace {

// A machine id is 32 hexadecimal digits and a line end; anything much larger
// is not one.
constexpr size_t kMaxMachineIdFile = 4096;

// What systemd writes in place of the id until the first boot has finished:
// the same on every such machine, so no id at all.
bool IsUninitialised(const std::string& content) {
  return content == "uninitialized" || content == "uninitialized\n";
}

}  // namespace

std::string ReadFirstMachineId(std::initializer_list<const char*> paths, size_t maxSize) {
  std::string content;
  for (const char* path : paths) {
    if (ReadWholeFile(path, maxSize, content) == 0 && !content.empty() &&
        !IsUninitialised(content)) {
      return content;
    }
    content.clear();
  }
  return content;
}

std::string ReadMachineId() {
  return ReadFirstMachineId({"/etc/machine-id", "/var/lib/dbus/machine-id"}, kMaxMachineIdFile);
}
