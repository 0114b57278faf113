#include "util/LinkUtil.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "core/ClientId.h"
#include "crypto/CryptoFactory.h"
#include "logging/Log.h"
#include "util/Base32.h"
#include "util/FormatArgs.h"
#include "util/ParseUtil.h"
#include "util/UrlUtil.h"
#include "util/string/StringUtil.h"

namespace {

constexpr char kMagnetScheme[] = "magnet:";
constexpr char kBtihPrefix[] = "urn:btih:";
constexpr size_t kBtihPrefixLength = sizeof(kBtihPrefix) - 1;
constexpr size_t kHexHashDigits = 2 * kInfoHashSize;
constexpr size_t kBase32HashDigits = 32;

// The hash text of an "xt" or "pt" value, or null when it lacks the prefix.
// The text ends where the value ends.
const char* BtihDigits(const std::string& value) {
  return StartsWithNoCase(value.c_str(), kBtihPrefix) ? value.c_str() + kBtihPrefixLength : nullptr;
}

// digits is a NUL-terminated text of count characters. Writes hash only on
// success.
bool DecodeHexHash(uint8_t* hash, const char* digits, size_t count) {
  if (count == 0 || count > kHexHashDigits) return false;
  uint8_t decoded[kInfoHashSize];
  if (!HexToBytes(decoded, digits, count, true)) return false;
  memcpy(hash, decoded, count / 2);
  return true;
}

// The outputs of one ParseMagnetUri call.
struct MagnetOutputs {
  uint8_t* hash;
  std::optional<std::string>* name;
  std::optional<std::string>* fl;
  std::vector<std::string>* trackers;
  std::vector<std::string>* webSeeds;
  size_t* hashLength;
};

// Returns the new result: the decode's outcome for "xt" and "pt", else result.
bool TakeMagnetParameter(const std::string& key, std::string&& value, const MagnetOutputs& out,
                         bool result) {
  const char* keyText = key.c_str();
  if (StartsWithNoCase(keyText, "xt")) {
    const char* digits = BtihDigits(value);
    if (digits == nullptr) return result;
    const size_t count = value.size() - kBtihPrefixLength;
    if (count == kBase32HashDigits) {
      return DecodeBase32(out.hash, kInfoHashSize, digits, count);
    }
    if (count == kHexHashDigits) return DecodeHexHash(out.hash, digits, count);
    return result;
  }
  if (StartsWithNoCase(keyText, "pt")) {
    const char* digits = BtihDigits(value);
    if (digits == nullptr) return result;
    const size_t count = value.size() - kBtihPrefixLength;
    const bool decoded = DecodeHexHash(out.hash, digits, count);
    if (decoded && out.hashLength != nullptr) *out.hashLength = count / 2;
    return decoded;
  }
  if (StartsWithNoCase(keyText, "dn")) {
    if (out.name != nullptr) *out.name = std::move(value);
  } else if (StartsWithNoCase(keyText, "tr")) {
    if (out.trackers != nullptr) out.trackers->push_back(std::move(value));
  } else if (StartsWithNoCase(keyText, "ws")) {
    if (out.webSeeds != nullptr) out.webSeeds->push_back(std::move(value));
  } else if (StartsWithNoCase(keyText, "fl")) {
    if (out.fl != nullptr) *out.fl = std::move(value);
  }
  return result;
}

// Appends a formatted piece at *used (below size) and keeps the text
// NUL-terminated. True when the whole piece fitted; otherwise the buffer is
// full, holding the piece cut at its end.
bool AppendFormatted(char* buffer, size_t size, size_t* used, const char* format, ...) {
  // One character more than the text may hold, landing on the NUL's place,
  // tells a piece that fills the room exactly from one that does not fit.
  BufferSink sink(buffer + *used, size - *used);
  va_list args;
  va_start(args, format);
  FormatArgs(&sink, format, args);
  va_end(args);
  const bool fitted = sink.position < sink.limit;
  *used = fitted ? *used + sink.position : size - 1;
  buffer[*used] = '\0';
  return fitted;
}

}  // namespace

bool ParseMagnetUri(const char* uri, uint8_t* hash, std::optional<std::string>* name,
                    std::optional<std::string>* fl, std::vector<std::string>* trackers,
                    std::vector<std::string>* webSeeds, size_t* hashLength) {
  if (uri == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  if (!StartsWithNoCase(uri, kMagnetScheme)) return false;
  const char* rest = uri + sizeof(kMagnetScheme) - 1;
  const size_t restLength = strnlen(rest, kMaxMagnetUriCopy);
  if (restLength + 1 >= kMaxMagnetUriCopy) return false;

  if (name != nullptr) name->reset();
  if (fl != nullptr) fl->reset();
  const MagnetOutputs out{hash, name, fl, trackers, webSeeds, hashLength};
  bool result = false;
  // The first character is the "?" of a well-formed URI; whatever it is, it
  // is not part of the parameters.
  std::string_view parameters(rest, restLength);
  if (!parameters.empty()) parameters.remove_prefix(1);
  while (!parameters.empty()) {
    const size_t ampersand = parameters.find('&');
    const std::string_view parameter = parameters.substr(0, ampersand);
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos) {
      std::string key(parameter.substr(0, equals));
      std::string value(parameter.substr(equals + 1));
      UrlDecodeString(key);
      UrlDecodeString(value);
      result = TakeMagnetParameter(key, std::move(value), out, result);
    }
    if (ampersand == std::string_view::npos) break;
    parameters.remove_prefix(ampersand + 1);
  }
  if (!result && name != nullptr) name->reset();
  return result;
}

void MakeMagnetUri(char* buffer, size_t size, const uint8_t* hash, const char* name,
                   const std::vector<std::string>& trackers,
                   const std::vector<std::string>& webSeeds) {
  if (size <= kInfoHashSize) {
    if (size > 0) buffer[0] = '\0';
    return;
  }
  size_t used = 0;
  if (!AppendFormatted(buffer, size, &used, "magnet:?xt=urn:btih:%H&dn=%U", hash,
                       name != nullptr ? name : "")) {
    return;
  }
  for (const std::string& tracker : trackers) {
    if (!AppendFormatted(buffer, size, &used, "&tr=%U", tracker.c_str())) return;
  }
  for (const std::string& webSeed : webSeeds) {
    if (!AppendFormatted(buffer, size, &used, "&ws=%U", webSeed.c_str())) return;
  }
}

size_t FormatHashText(char* buffer, size_t size, const uint8_t* hash) {
  if (size == 0) return 0;
  return FormatToBuffer(buffer, size, "%H", hash);
}

bool IsChecksummedId(const uint8_t* id) {
  constexpr size_t kCheckedBytes = 18;
  auto sha1 = CreateSha1();
  unsigned char digest[20];
  sha1->Update(id, kCheckedBytes);
  if (!sha1->Final(digest, sizeof(digest))) return false;
  return digest[0] == id[kCheckedBytes] && digest[1] == id[kCheckedBytes + 1];
}

bool IsComOrNetHost(const char* host) {
  if (host == nullptr) return false;
  const char* dot = strrchr(host, '.');
  return dot != nullptr && (CompareNoCase(dot, ".com") == 0 || CompareNoCase(dot, ".net") == 0);
}

size_t BuildQueryString(char* buffer, size_t size, std::span<const QueryParameter> parameters,
                        uint32_t flags) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  size_t used = 0;
  bool first = true;
  for (const QueryParameter& parameter : parameters) {
    if (parameter.argument == nullptr && (flags & kQueryStringKeepNull) == 0) continue;
    const char* separator = first && (flags & kQueryStringQuestionMark) != 0 ? "?" : "&";
    first = false;
    if (!AppendFormatted(buffer, size, &used, separator) ||
        !AppendFormatted(buffer, size, &used, parameter.format, parameter.argument)) {
      return size;
    }
  }
  return used;
}

const char* GetClientId() {
  return ClientId::text;
}
