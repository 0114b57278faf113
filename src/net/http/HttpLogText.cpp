#include "net/http/HttpLogText.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "logging/LogSecrets.h"
#include "util/BencMask.h"
#include "util/FormatArgs.h"

namespace HttpLogText {
namespace {

// Names of a signed request's parts that name or prove a key, beyond the
// agent's own sensitive keys: SigV4's credential scope and signature, the
// query forms of a presigned URL, a SAS signature, the S3 error's key id.
constexpr std::array<std::string_view, 7> kSigningNames = {
    "AWSAccessKeyId",   "Credential",      "Signature",        "sig",
    "X-Amz-Credential", "X-Amz-Signature", "X-Goog-Signature",
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsCredentialName(std::string_view name) {
  if (Bencoding::IsSensitiveKey(name)) return true;
  for (std::string_view known : kSigningNames) {
    if (EqualsNoCase(name, known)) return true;
  }
  return false;
}

bool IsNameByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Where a quoted value ends: a separator of lists, queries, markup or lines.
bool EndsValue(char c) {
  return c == '&' || c == '<' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '\n' ||
         c == '\r';
}

void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The character a reference at the start of text ("&#72;", "&#x48;", "&amp;")
// stands for, appended to out; the reference's length, 0 when text starts
// with none.
size_t DecodeReference(std::string_view text, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&apos;", '\''}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}};
  for (const auto& [entity, c] : kNamed) {
    if (text.substr(0, entity.size()) == entity) {
      out += c;
      return entity.size();
    }
  }
  if (text.size() < 4 || text[1] != '#') return 0;
  const bool hex = text[2] == 'x' || text[2] == 'X';
  uint32_t code = 0;
  size_t at = hex ? 3 : 2;
  const size_t digits = at;
  // Any number of digits: leading zeros make no other character. A code past
  // the last character stops growing, so it cannot wrap to a small one.
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (hex && c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) break;
    if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
  }
  if (at == digits || at >= text.size() || text[at] != ';' || code == 0 || code > 0x10FFFF) {
    return 0;
  }
  AppendUtf8(code, out);
  return at + 1;
}

// An element's raw text with its character references decoded: a value
// written with one of its characters as a reference is still the value.
std::string DecodedText(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t at = 0; at < raw.size();) {
    const size_t used = raw[at] == '&' ? DecodeReference(raw.substr(at), text) : 0;
    if (used == 0) text += raw[at++];
    at += used;
  }
  return text;
}

// The text of the first element named name, references decoded, bounded,
// control bytes as "?", credentials masked; empty when there is none.
std::string QuotedElement(std::string_view body, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const size_t start = body.find(open);
  if (start == std::string_view::npos) return std::string();
  const size_t from = start + open.size();
  const size_t end = body.find('<', from);
  std::string text =
      DecodedText(body.substr(from, (end == std::string_view::npos ? body.size() : end) - from));
  const bool cut = LogSecrets::Instance().CutForLog(text, kMaxQuotedBytes);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  MaskQuotedCredentials(text);
  if (cut) text += "...";
  return text;
}

size_t CountOf(std::string_view body, std::string_view needle) {
  size_t count = 0;
  for (size_t at = body.find(needle); at != std::string_view::npos;
       at = body.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string XmlSummary(std::string_view body, int status) {
  std::string text;
  if (status >= 300 || body.find("<Error>") != std::string_view::npos) {
    FormatString(text, "xml, size %z, Code: %s, Message: %s", static_cast<uint64_t>(body.size()),
                 QuotedElement(body, "Code").c_str(), QuotedElement(body, "Message").c_str());
  } else {
    FormatString(text, "xml, size %z, keys %z", static_cast<uint64_t>(body.size()),
                 static_cast<uint64_t>(CountOf(body, "<Key>") + CountOf(body, "<Name>")));
  }
  return text;
}

void MaskQuotedCredentials(std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    if (!IsNameByte(text[at])) {
      ++at;
      continue;
    }
    const size_t nameStart = at;
    while (at < text.size() && IsNameByte(text[at])) ++at;
    const std::string_view name(text.data() + nameStart, at - nameStart);
    size_t value = at;
    while (value < text.size() && text[value] == ' ') ++value;
    if (value >= text.size() || (text[value] != ':' && text[value] != '=') ||
        !IsCredentialName(name)) {
      continue;
    }
    ++value;
    while (value < text.size() && text[value] == ' ') ++value;
    size_t end = value;
    while (end < text.size() && !EndsValue(text[end])) ++end;
    text.replace(value, end - value, "***");
    at = value + 3;
  }
}

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Proxy-Authorization", "Cookie", "Set-Cookie",
                                                "x-ms-copy-source-authorization",
                                                // The copy source URL may carry a SAS token.
                                                "x-ms-copy-source",
                                                // The metadata service's session token.
                                                "X-aws-ec2-metadata-token"};
  for (std::string_view known : kNames) {
    if (EqualsNoCase(name, known)) return true;
  }
  return IsCredentialName(name);
}

}  // namespace HttpLogText
