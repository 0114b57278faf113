/*
 * Creates empty temporary files under names that don't collide. GetTempFileName takes the folder
 * from GetTempPath and tries one counter value after another until an exclusive create succeeds.
 * The process id keeps running processes apart, the shared counter keeps threads apart, and the
 * exclusive create catches files left from before.
 */
#include "fs/util/TempFileName.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/linux/FolderRoots.h"
#include "util/string/StringUtil.h"

namespace {

constexpr size_t kTempPathSize = 1024;

std::atomic<uint32_t> gTempNameCounter{0};

}  // namespace

size_t GetTempPath(size_t size, char* buffer) {
  if (buffer == nullptr || size == 0) {
    ASSERT_FAILED();
    return 0;
  }
  const char* folder = getenv("TMPDIR");
  const char* end = StrCopyBounded(buffer, folder != nullptr ? folder : "/tmp", size);
  size_t length = static_cast<size_t>(end - buffer);
  // The name format adds its own slash, so "/var/tmp/" is cut to "/var/tmp".
  if (length > 0 && buffer[length - 1] == '/') buffer[--length] = '\0';
  return length;
}

std::string GetTempFileName(std::string& extension) {
  if (extension.empty()) extension = "vqz";
  char folder[kTempPathSize];
  if (GetTempPath(sizeof(folder), folder) == 0) {
    LogAlways("GetTempFileName: GetTempPath failed with error %u", static_cast<unsigned>(errno));
    return "";
  }
  while (true) {
    // fetch_add returns the old value, so the first counter is 1: process 4660 gets
    // "/tmp/00001234-0001.vqz".
    const uint32_t counter = gTempNameCounter.fetch_add(1) + 1;
    char name[kTempPathSize];
    FormatToBuffer(name, sizeof(name), "%s/%08x-%04x.%s", folder, static_cast<unsigned>(getpid()),
                   counter, extension.c_str());
    // Made here, exclusively: a name known only to be free would leave the
    // caller's create open to a file or link planted in between.
    const int descriptor =
        FolderRoots::Open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      close(descriptor);
      return name;
    }
    // Only a taken name is worth another try; an error such as a missing folder would come back
    // for every counter.
    if (errno != EEXIST) break;
  }
  LogAlways("GetTempFileName: Could not get temp file name. dir: \"%s\", error = %u", folder,
            static_cast<unsigned>(errno));
  return "";
}
