#include "util/ZipEntryReader.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "fs/util/OsFile.h"
#include "util/RawInflate.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxNameLength = 1024;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint32_t kMaxListedSize = 0x80000000u;
// Entries are read whole into memory: larger ones are refused.
constexpr uint32_t kMaxReadSize = 1u << 27;

uint16_t ReadLittleEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t ReadLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint32_t Crc32(const void* bytes, size_t length) {
  return static_cast<uint32_t>(
      crc32(0, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

}  // namespace

ZipEntryReader* ZipEntryReader::Create(const char* path, uint64_t baseOffset) {
  return new ZipEntryReader(path, baseOffset);
}

void ZipEntryReader::Destroy(ZipEntryReader* reader) {
  delete reader;
}

bool ZipEntryReader::Rescan() {
  int descriptor = OsFile::Open(path_.c_str(), 0);
  if (descriptor < 0) return false;
  const bool scanned = Scan(descriptor);
  OsFile::Close(&descriptor);
  return scanned;
}

bool ZipEntryReader::Scan(int descriptor) {
  // A walk that fails leaves no directory: the archive reads as a whole or
  // not at all.
  const bool walked = Walk(descriptor);
  if (!walked) entries_.clear();
  return walked;
}

bool ZipEntryReader::Walk(int descriptor) {
  entries_.clear();
  if (!GetFileModTime(descriptor, &modTime_)) return false;
  if (baseOffset_ > INT64_MAX ||
      OsFile::Seek(descriptor, static_cast<int64_t>(baseOffset_), SEEK_SET) < 0) {
    return false;
  }
  int64_t position = static_cast<int64_t>(baseOffset_);
  for (;;) {
    uint8_t header[kLocalHeaderSize];
    if (ReadExact(descriptor, header, sizeof(header)) != 0 ||
        ReadLittleEndian32(header) != kLocalHeaderSignature) {
      return true;
    }
    const uint16_t flags = ReadLittleEndian16(header + 6);
    const uint16_t method = ReadLittleEndian16(header + 8);
    const uint32_t crc = ReadLittleEndian32(header + 14);
    const uint32_t compressedSize = ReadLittleEndian32(header + 18);
    const uint32_t uncompressedSize = ReadLittleEndian32(header + 22);
    const size_t nameLength = ReadLittleEndian16(header + 26);
    const size_t extraLength = ReadLittleEndian16(header + 28);

    if (nameLength > kMaxNameLength) return false;
    std::string name(nameLength, '\0');
    if (ReadExact(descriptor, name.data(), nameLength) != 0) return false;
    position += static_cast<int64_t>(kLocalHeaderSize + nameLength + extraLength);
    if (OsFile::Seek(descriptor, position, SEEK_SET) != position) return false;

    if ((flags & (kFlagEncrypted | kFlagDataDescriptor)) != 0 ||
        (method != kMethodStored && method != kMethodDeflate) ||
        (method == kMethodStored && compressedSize != uncompressedSize) ||
        compressedSize >= kMaxListedSize) {
      return false;
    }
    entries_.push_back(Entry{std::move(name), static_cast<uint64_t>(position), compressedSize,
                             uncompressedSize, crc, method});
    position += compressedSize;
    if (OsFile::Seek(descriptor, position, SEEK_SET) != position) return false;
  }
}

const ZipEntryReader::Entry* ZipEntryReader::Find(const char* name) const {
  for (const Entry& entry : entries_) {
    if (strcmp(entry.name.c_str(), name) == 0) return &entry;
  }
  return nullptr;
}

char* ZipEntryReader::ReadEntry(const char* name, size_t* length) {
  int descriptor = OsFile::Open(path_.c_str(), 0);
  if (descriptor < 0) return nullptr;
  FileModTime modTime;
  const bool current =
      GetFileModTime(descriptor, &modTime) && (modTime == modTime_ || Scan(descriptor));
  const Entry* entry = current ? Find(name) : nullptr;
  if (entry == nullptr || entry->compressedSize >= kMaxReadSize ||
      entry->uncompressedSize >= kMaxReadSize ||
      OsFile::Seek(descriptor, static_cast<int64_t>(entry->dataPosition), SEEK_SET) < 0) {
    OsFile::Close(&descriptor);
    return nullptr;
  }

  auto* compressed = static_cast<char*>(malloc(entry->compressedSize + 1));
  const bool read =
      compressed != nullptr && ReadExact(descriptor, compressed, entry->compressedSize) == 0;
  OsFile::Close(&descriptor);
  if (!read) {
    free(compressed);
    return nullptr;
  }

  char* contents = compressed;
  size_t produced = entry->compressedSize;
  if (entry->method == kMethodDeflate) {
    contents = static_cast<char*>(malloc(entry->uncompressedSize + size_t{1}));
    produced = entry->uncompressedSize;
    size_t consumed = entry->compressedSize;
    if (contents != nullptr &&
        RawInflate(contents, &produced, compressed, &consumed) != kInflateDone) {
      produced = SIZE_MAX;
    }
    free(compressed);
  }
  // The stated size and CRC-32 stand between a damaged entry and its reader.
  if (contents == nullptr || produced != entry->uncompressedSize ||
      Crc32(contents, produced) != entry->crc32) {
    free(contents);
    return nullptr;
  }
  contents[produced] = '\0';
  *length = produced;
  return contents;
}
