#include "util/Interceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "logging/Log.h"
#include "util/BencJsonParser.h"
#include "util/ByteVector.h"
#include "util/posix/PrivateFifo.h"

namespace Interceptor {

namespace {

// Bytes taken per read of the reply.
constexpr size_t kReadChunk = 64;

std::mutex exchangeMutex;
// Written at start-up and when the tap goes off; read by any event point.
std::atomic<int> writeDescriptor{-1};
std::atomic<int> readDescriptor{-1};

void CloseDescriptors() {
  const int writer = writeDescriptor.exchange(-1);
  const int reader = readDescriptor.exchange(-1);
  if (writer >= 0) close(writer);
  if (reader >= 0) close(reader);
}

bool IsPlainName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Opens both FIFOs, or neither: on failure both are -1 and errno says why.
bool OpenFifos(const std::string& name, const std::string& folder, int& writer, int& reader) {
  writer = reader = -1;
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return false;
  }
  const int folderDescriptor = OpenPrivateFolder(folder.c_str());
  if (folderDescriptor < 0) return false;
  writer = OpenOwnFifo(folderDescriptor, (name + "-a2t").c_str(), O_WRONLY);
  if (writer >= 0) reader = OpenOwnFifo(folderDescriptor, (name + "-t2a").c_str(), O_RDONLY);
  const int error = errno;
  close(folderDescriptor);
  if (reader < 0 && writer >= 0) {
    close(writer);
    writer = -1;
  }
  errno = error;
  return reader >= 0;
}

BencEntity EmptyReply() {
  return BencEntity(BENC_DICT);
}

// Collects what arrives in one burst: waits for the first bytes, then reads
// while more are there at once. Bytes beyond kMaxReplySize are read and
// dropped, and make the reply unparsable. False when the reply is lost.
bool ReadBurst(int descriptor, std::string& reply, bool& tooLong) {
  pollfd wait = {descriptor, POLLIN, 0};
  int ready;
  while ((ready = poll(&wait, 1, -1)) < 0 && errno == EINTR) {
  }
  if (ready < 0) {
    LogDebug(LogCategory::kFiles, "INTERCEPTOR: Error reading data from pipe (%d)", errno);
    return false;
  }
  for (;;) {
    if ((wait.revents & POLLIN) != 0) {
      char buffer[kReadChunk];
      ssize_t got;
      while ((got = read(descriptor, buffer, sizeof(buffer))) < 0 && errno == EINTR) {
      }
      if (got < 0) {
        LogDebug(LogCategory::kFiles, "INTERCEPTOR: Error reading data from pipe (%d)", errno);
        return false;
      }
      if (got == 0) break;
      if (reply.size() + static_cast<size_t>(got) <= kMaxReplySize) {
        reply.append(buffer, static_cast<size_t>(got));
      } else {
        tooLong = true;
      }
    }
    // A harness that hung up or a broken descriptor: the reply is not
    // trusted, whatever arrived.
    if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    wait.revents = 0;
    while ((ready = poll(&wait, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) break;
  }
  return true;
}

BencEntity ParseReply(const std::string& reply, bool tooLong) {
  BencJson::Parser parser;
  if (tooLong || !parser.ParseText(reply.data(), reply.size())) {
    const ByteVector bytes(reply.data(), reply.size());
    LogDebug(LogCategory::kFiles, "INTERCEPTOR: cannot parse response: %B", &bytes);
    return EmptyReply();
  }
  BencVector& values = parser.Root().GetVectorUnchecked();
  BencEntity value = values.empty() ? BencEntity() : std::move(values.front());
  LogDebug(LogCategory::kFiles, "INTERCEPTOR: got response: %s", value.ToJson().c_str());
  return value.IsDict() ? std::move(value) : EmptyReply();
}

}  // namespace

bool Open(const std::string& name, const std::string& folder) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(exchangeMutex);
  CloseDescriptors();
  int writer;
  int reader;
  if (!OpenFifos(name, folder, writer, reader)) {
    LogDebug(LogCategory::kFiles, "INTERCEPTOR: Failed to open pipe (%d)", errno);
    return false;
  }
  writeDescriptor.store(writer);
  readDescriptor.store(reader);
  return true;
}

bool IsOpen() {
  return readDescriptor.load() >= 0;
}

BencEntity Exchange(const void* message, size_t length) {
  std::lock_guard<std::mutex> lock(exchangeMutex);
  const int writer = writeDescriptor.load();
  if (writer < 0) return EmptyReply();
  if (!WriteAllWithoutSigpipe(writer, message, length) ||
      !WriteAllWithoutSigpipe(writer, "\n", 1)) {
    LogDebug(LogCategory::kFiles, "INTERCEPTOR: Failed to write to pipe (%d)", errno);
    CloseDescriptors();
    return EmptyReply();
  }
  std::string reply;
  bool tooLong = false;
  if (!ReadBurst(readDescriptor.load(), reply, tooLong)) return EmptyReply();
  return ParseReply(reply, tooLong);
}

void Close() {
  std::lock_guard<std::mutex> lock(exchangeMutex);
  CloseDescriptors();
}

}  // namespace Interceptor
