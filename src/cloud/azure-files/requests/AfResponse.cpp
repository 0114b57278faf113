#include "cloud/azure-files/requests/AfResponse.h"

#include <string>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/util/CloudMetadata.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"
#include "util/posix/Timestamp.h"

AfResponse::AfResponse() : CloudResponse(HttpServerResponse(200, std::string())) {}

void AfResponse::FailBody(const std::string& why) {
  error = ErrorInfo();
  error.sync_error = SE_FS_CLOUD_ERROR;
  error.message = Cut(why);
}

namespace AfFileWire {
namespace {

struct AttributeName {
  uint32_t bit;
  const char* name;
};

// In the order they are written; "None" stands for no other bit.
constexpr AttributeName kWritten[] = {
    {0x1, "ReadOnly"},  {0x2, "Hidden"},       {0x4, "System"},
    {0x20, "Archive"},  {0x100, "Temporary"},  {0x1000, "Offline"},
    {0x2000, "NotContentIndexed"}, {0x20000, "NoScrubData"},
};

constexpr AttributeName kRead[] = {
    {0x1, "ReadOnly"},    {0x2, "Hidden"},      {0x4, "System"},
    {0x10, "Directory"},  {0x20, "Archive"},    {0x80, "None"},
    {0x100, "Temporary"}, {0x1000, "Offline"},  {0x2000, "NotContentIndexed"},
    {0x20000, "NoScrubData"},
};

}  // namespace

std::string AttributesText(uint32_t bits, bool folder) {
  std::string text;
  for (const AttributeName& attribute : kWritten) {
    if ((bits & attribute.bit) != 0) text += std::string(attribute.name) + " | ";
  }
  if (folder) text += "Directory | ";
  if (text.empty()) return "None";
  text.resize(text.size() - 3);
  return text;
}

uint32_t ParseAttributes(std::string_view text) {
  uint32_t bits = 0;
  for (const std::string& piece : SplitString(text, "|", false)) {
    const std::string name = Trim(piece, " ");
    for (const AttributeName& attribute : kRead) {
      if (name == attribute.name) bits |= attribute.bit;
    }
  }
  return bits;
}

int64_t ParseIsoTime(const std::string& text) {
  if (text.empty()) return -1;
  return Timestamp::Parse(text, Timestamp::ParseKind::kIso8601, false);
}

int64_t ParseHttpTime(const std::string& text) {
  if (text.empty()) return -1;
  return Timestamp::Parse(text, Timestamp::ParseKind::kHttpDate, false);
}

uint64_t ParseFileId(const std::string& text) {
  uint64_t id = 0;
  if (ParseUInt64(text.c_str(), &id) != kParseNumberOk) return 0;
  return id;
}

}  // namespace AfFileWire
