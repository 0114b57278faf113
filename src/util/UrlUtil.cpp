#include "util/UrlUtil.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "util/ByteVector.h"
#include "util/string/HexText.h"

namespace {

bool StartsWithNoCaseAscii(const char* text, std::string_view prefix) {
  return strncasecmp(text, prefix.data(), prefix.size()) == 0;
}

size_t SchemeLength(const char* url) {
  for (std::string_view scheme : {"http://", "https://", "udp://"}) {
    if (StartsWithNoCaseAscii(url, scheme)) return scheme.size();
  }
  return 0;
}

unsigned char AsciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// Both halves follow the lenient rules of UrlDecodeInPlace; the sum is cut
// to a byte by the caller.
int LenientHighHalf(unsigned char c) {
  return (c & 0xF) + (c > '9' ? 9 : 0);
}

int LenientLowHalf(unsigned char c) {
  return c <= '9' ? c - '0' : AsciiUpper(c) - 55;
}

int HexValueOrCode(unsigned char c) {
  const int value = HexDigitValue(static_cast<char>(c));
  return value >= 0 ? value : c;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

const char* IsHttpOrMagnetUrl(const char* url) {
  if (url == nullptr) return nullptr;
  for (std::string_view scheme : {"http://", "https://", "magnet:?"}) {
    if (StartsWithNoCaseAscii(url, scheme)) return url;
  }
  return nullptr;
}

bool IsUdpUrl(const char* url) {
  return url != nullptr && StartsWithNoCaseAscii(url, "udp://");
}

char* UrlHostInPlace(char* url) {
  if (url == nullptr) return nullptr;
  const size_t schemeLength = SchemeLength(url);
  if (schemeLength == 0) return url;
  char* host = url + schemeLength;
  host[strcspn(host, "/")] = '\0';
  host[strcspn(host, ":")] = '\0';
  return host;
}

size_t UrlDecodeInPlace(char* text) {
  const char* in = text;
  char* out = text;
  while (*in != '\0') {
    const unsigned char c = static_cast<unsigned char>(*in);
    if (c == '%' && in[1] != '\0' && in[2] != '\0') {
      const int high = LenientHighHalf(static_cast<unsigned char>(in[1]));
      const int low = LenientLowHalf(static_cast<unsigned char>(in[2]));
      *out++ = static_cast<char>(static_cast<unsigned char>((high << 4) + low));
      in += 3;
    } else {
      *out++ = c == '+' ? ' ' : static_cast<char>(c);
      ++in;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

size_t UrlDecodeString(std::string& text) {
  UrlDecodeInPlace(text.data());
  text.resize(strlen(text.c_str()));
  return text.size();
}

std::string UrlDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i > 2) {
      const int high = HexValueOrCode(static_cast<unsigned char>(text[i + 1]));
      const int low = HexValueOrCode(static_cast<unsigned char>(text[i + 2]));
      decoded += static_cast<char>(static_cast<unsigned char>((high << 4) | low));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

namespace {

std::string Encoded(std::string_view bytes, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size());
  for (char byte : bytes) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (IsUnreserved(c) || (keepSlash && c == '/')) {
      encoded += byte;
    } else {
      encoded += '%';
      encoded += kDigits[c >> 4];
      encoded += kDigits[c & 0xF];
    }
  }
  return encoded;
}

}  // namespace

std::string UrlEncode(std::string_view bytes) {
  return Encoded(bytes, false);
}

std::string UrlEncodePath(std::string_view bytes) {
  return Encoded(bytes, true);
}

std::string UrlEncode(const ByteVector& bytes) {
  return UrlEncode(bytes.data(), bytes.size());
}

std::string UrlEncode(const void* bytes, size_t length) {
  if (length == 0) return std::string();
  return UrlEncode(std::string_view(static_cast<const char*>(bytes), length));
}

std::string UrlEncodeString(const std::string& text) {
  return UrlEncode(std::string_view(text));
}

std::string EscapeSpaces(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

char* EscapeSpacesWithLength(const char* text, size_t* lengthOut) {
  const std::string escaped = EscapeSpaces(text);
  char* copy = static_cast<char*>(malloc(escaped.size() + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, escaped.c_str(), escaped.size() + 1);
  if (lengthOut != nullptr) *lengthOut = escaped.size();
  return copy;
}
