// The flat "path=value" text and the XML-like form of bencoded values, and
// the choice among them and JSON for an HTTP reply.

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/FormatArgs.h"
#include "util/string/StringUtil.h"

namespace {

// Paths and "path=" texts are formatted into this, so they are cut at 63
// characters.
constexpr size_t kTextPathBuffer = 64;
// Tags are formatted into this, so they are cut at 127 characters.
constexpr size_t kXmlTagBuffer = 128;
constexpr size_t kMaxXmlIndent = 24;

void AppendFormatted(std::string& out, const char* format, ...) {
  char buffer[kXmlTagBuffer];
  va_list args;
  va_start(args, format);
  const size_t length = VFormatToBuffer(buffer, sizeof(buffer), format, args);
  va_end(args);
  out.append(buffer, length);
}

void WriteTextScalar(std::string& out, const BencEntity& value) {
  switch (value.GetKind()) {
    case BENC_INT:
    case BENC_BIGINT:
      AppendFormatted(out, "%Ld", value.GetInt64(0));
      return;
    case BENC_BOOL:
      out.append(value.GetBool(false) ? "true" : "false");
      return;
    case BENC_STR:
    case BENC_STR_VIEW:
      out.append(value.GetStringView());
      return;
    default:
      ASSERT_FAILED();
      return;
  }
}

void WriteTextLines(std::string& out, const BencEntity& value, const char* prefix);

// A list element or dictionary member: a container goes on under its path,
// a scalar gives one line.
void WriteTextMember(std::string& out, const BencEntity& member, const char* prefix,
                     const char* name) {
  char path[kTextPathBuffer];
  if (member.IsList() || member.IsDict()) {
    FormatToBuffer(path, sizeof(path), "%s%s.", prefix, name);
    WriteTextLines(out, member, path);
    return;
  }
  out.append(path, FormatToBuffer(path, sizeof(path), "%s%s=", prefix, name));
  WriteTextScalar(out, member);
  out.append("\r\n");
}

void WriteTextLines(std::string& out, const BencEntity& value, const char* prefix) {
  if (value.IsList()) {
    const BencVector& elements = value.GetVectorUnchecked();
    for (size_t i = 0; i < elements.size(); ++i) {
      char index[16];
      FormatToBuffer(index, sizeof(index), "%u", static_cast<unsigned>(i));
      WriteTextMember(out, elements[i], prefix, index);
    }
  } else if (value.IsDict()) {
    for (const auto& [key, member] : value.GetMapUnchecked()) {
      WriteTextMember(out, member, prefix, key.c_str());
    }
  } else {
    WriteTextScalar(out, value);
  }
}

void WriteXmlIndent(std::string& out, size_t depth) {
  out.append(std::min(2 * depth, kMaxXmlIndent), ' ');
}

void WriteXmlString(std::string& out, const std::string& text) {
  if (text.empty()) return;
  // URL encoding at most triples the bytes; %U stops at a NUL like any C string.
  const int precision = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  std::string encoded(3 * static_cast<size_t>(precision) + 1, '\0');
  encoded.resize(FormatToBuffer(encoded.data(), encoded.size(), "%.*U", precision, text.c_str()));
  out.append(encoded);
}

void WriteXmlElement(std::string& out, const char* name, const BencEntity& value, size_t depth) {
  WriteXmlIndent(out, depth);
  AppendFormatted(out, "<%U>", name);
  switch (value.GetKind()) {
    case BENC_INT:
    case BENC_BIGINT:
      AppendFormatted(out, "%Ld", value.GetInt64(0));
      break;
    case BENC_STR:
      WriteXmlString(out, value.GetStringUnchecked());
      break;
    case BENC_LIST:
      out.append("\r\n");
      for (const BencEntity& element : value.GetVectorUnchecked()) {
        WriteXmlElement(out, "item", element, depth + 1);
      }
      WriteXmlIndent(out, depth);
      break;
    case BENC_DICT:
      out.append("\r\n");
      for (const auto& [key, member] : value.GetMapUnchecked()) {
        WriteXmlElement(out, key.c_str(), member, depth + 1);
      }
      WriteXmlIndent(out, depth);
      break;
    default:
      ASSERT_FAILED();
      break;
  }
  AppendFormatted(out, "</%U>\r\n", name);
}

// A JavaScript name or dotted path of names; anything else in a reply's
// callback name would be script of the requester's choosing.
bool IsCallbackName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    const bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                         (*c >= '0' && *c <= '9') || *c == '_' || *c == '$' || *c == '.';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string BencEntity::ToText() const {
  std::string out;
  out.reserve(4096);
  WriteTextLines(out, *this, "");
  return out;
}

std::string BencEntity::ToXml(const char* rootName) const {
  std::string out;
  out.reserve(4096);
  WriteXmlElement(out, rootName, *this, 0);
  return out;
}

std::string BencodedDict::FormatForContentType(const char* contentType, const char* rootName,
                                               const char** replyContentType,
                                               const char* callbackName) const {
  const BencEntity& self = AsEntity();
  const char* replyType = nullptr;
  if (contentType != nullptr) {
    if (StartsWith(contentType, "text/xml")) {
      if (replyContentType != nullptr) *replyContentType = "text/xml; charset=UTF-8";
      return self.ToXml(rootName);
    }
    if (StartsWith(contentType, "text/ascii")) {
      if (replyContentType != nullptr) *replyContentType = "text/ascii; charset=UTF-8";
      return self.ToText();
    }
    if (StartsWith(contentType, "application/jsonrequest")) replyType = "application/jsonrequest";
  }
  if (replyType != nullptr && replyContentType != nullptr) *replyContentType = replyType;
  std::string json = self.ToJson();
  if (callbackName == nullptr || !IsCallbackName(callbackName)) return json;
  std::string wrapped(callbackName);
  wrapped.append("(").append(json).append(");");
  return wrapped;
}
