/*
 * Writes a probe file, opens it with O_DIRECT and tries one misaligned read, then removes it; a
 * refused open leaves both answers false.
 */
#include "support/DirectIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/TempFolder.h"

DirectIo ProbeDirectIo(const std::string& folder) {
  const std::string path = folder + "/direct-io-probe";
  DirectIo result;
  if (!WriteFileText(path, std::string(8192, 'p'))) {
    ADD_FAILURE() << "cannot write " << path;
    return result;
  }
  const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (descriptor != -1) {
    result.opens = true;
    std::unique_ptr<char, decltype(&std::free)> page(
        static_cast<char*>(std::aligned_alloc(4096, 2 * 4096)), &std::free);
    // Buffer address, length and offset are all off alignment here, so success means that none of
    // them has to be aligned.
    result.takesUnalignedReads = pread(descriptor, page.get() + 1, 100, 1) == 100;
    close(descriptor);
  }
  unlink(path.c_str());
  return result;
}
