// Feeds one input to every reader of compressed outside data: the raw-deflate
// decoder (measuring and decoding, which must agree), the gzip member parser
// with its size bound, the zip reader over memory and the zip entry reader
// over a file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/Gunzip.h"
#include "util/MemoryData.h"
#include "util/RawInflate.h"
#include "util/ZipArchiveReader.h"
#include "util/ZipEntryReader.h"

namespace {

constexpr size_t kOutputCapacity = 1 << 18;
constexpr size_t kMaxEntriesRead = 8;
constexpr uint64_t kMaxEntrySize = 1 << 20;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void FuzzRawInflate(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> output(kOutputCapacity);
  size_t measured = 0;
  size_t measuredIn = size;
  const int32_t measuredStatus = RawInflate(nullptr, &measured, data, &measuredIn);

  size_t produced = output.size();
  size_t consumed = size;
  const int32_t status = RawInflate(output.data(), &produced, data, &consumed);
  Check(status >= kInflateDistanceTooFar && status <= kInflateInputEnded);
  if (status <= 0) Check(produced <= output.size() && consumed <= size);
  if (status == kInflateDone) {
    Check(measuredStatus == kInflateDone && measured == produced && measuredIn == consumed);
  }
  if (measuredStatus == kInflateDone && measured <= output.size()) Check(status == kInflateDone);
}

void FuzzGunzip(const uint8_t* data, size_t size) {
  size_t length = 0;
  char* out = GunzipBuffer(data, size, &length);
  if (out != nullptr) {
    Check(length <= kGunzipMaxSize && out[length] == '\0');
    free(out);
  }
  size_t dataLength = 0;
  int64_t statedSize = 0;
  const uint8_t* deflate = ParseGzipMember(data, size, &dataLength, &statedSize);
  if (deflate != nullptr) Check(deflate >= data && deflate + dataLength + 8 <= data + size);
}

std::vector<std::string> FuzzZipArchive(const uint8_t* data, size_t size) {
  ZipArchiveReader reader;
  reader.Open(std::make_shared<MemoryData>(data, size));
  std::vector<std::string> names = reader.EntryNames();
  if (names.size() > kMaxEntriesRead) names.resize(kMaxEntriesRead);
  for (const std::string& name : names) {
    ByteVector bytes;
    if (reader.ReadFile(name, bytes, kMaxEntrySize)) Check(bytes.size() <= kMaxEntrySize);
  }
  return names;
}

void FuzzZipEntries(const uint8_t* data, size_t size, const std::vector<std::string>& names) {
  const int file = memfd_create("InflateFuzz", MFD_CLOEXEC);
  if (file < 0) return;
  if (write(file, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    ZipEntryReader* reader = ZipEntryReader::Create(path.c_str(), 0);
    for (const std::string& name : names) {
      size_t length = 0;
      char* contents = reader->ReadEntry(name.c_str(), &length);
      if (contents != nullptr) Check(contents[length] == '\0');
      free(contents);
    }
    ZipEntryReader::Destroy(reader);
  }
  close(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRawInflate(data, size);
  FuzzGunzip(data, size);
  FuzzZipEntries(data, size, FuzzZipArchive(data, size));
  return 0;
}
