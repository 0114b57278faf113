#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Links and identifiers exchanged with people and outside services: magnet
// URIs for a 20-byte info-hash, the hash as text, the self-check of a 20-byte
// id, host and query-string helpers, and the agent's client id. Reentrant; no
// shared state but the client id, which is set before other threads run.

constexpr size_t kInfoHashSize = 20;

// ParseMagnetUri refuses URIs whose text after "magnet:" has this many bytes
// or more (counting a terminator).
constexpr size_t kMaxMagnetUriCopy = 250000;

// Reads a magnet URI (outside input: any text is safe). The text after
// "magnet:" (any case) loses its first character, normally "?", and splits at
// "&" into parameters; each splits at its first "=" (parameters without one
// are ignored) and key and value are URL-decoded. Keys match without regard
// to case and by prefix ("trx" is "tr"):
//   xt  "urn:btih:" (any case) and 32 Base32 or 40 hexadecimal characters:
//       decoded into hash; other lengths change nothing
//   pt  "urn:btih:" and 2 to 40 hexadecimal digits (an even count): decoded
//       into the first bytes of hash; hashLength receives their number
//   dn  *name (the last one wins); tr, ws: appended to the lists; fl: *fl
// True when the last xt or pt that was decoded succeeded; hash is written
// only by decodes that succeed. name and fl are reset first, unless the URI is
// refused outright (null, another scheme, too long), and name is reset again
// when the result is false; the lists and fl keep what was found either way.
bool ParseMagnetUri(const char* uri, uint8_t* hash, std::optional<std::string>* name = nullptr,
                    std::optional<std::string>* fl = nullptr,
                    std::vector<std::string>* trackers = nullptr,
                    std::vector<std::string>* webSeeds = nullptr, size_t* hashLength = nullptr);

// Writes "magnet:?xt=urn:btih:<40 upper-case hex>&dn=<name>", then "&tr=" for
// each tracker and "&ws=" for each web seed, values URL-encoded by the
// formatter's %U. The text is cut at the buffer's end, where appending stops;
// a buffer of 20 bytes or less receives an empty text. name may be null
// (empty).
void MakeMagnetUri(char* buffer, size_t size, const uint8_t* hash, const char* name,
                   const std::vector<std::string>& trackers,
                   const std::vector<std::string>& webSeeds);

// The 20 bytes as 40 upper-case hexadecimal digits, cut to the buffer; returns
// the characters written (0 for a size of 0).
size_t FormatHashText(char* buffer, size_t size, const uint8_t* hash);

// True when bytes 18 and 19 of the 20-byte id are the first two bytes of the
// SHA-1 digest of bytes 0 to 17.
bool IsChecksummedId(const uint8_t* id);

// True when the text from the host's last "." on is ".com" or ".net" in any
// case; false for null and for a host without ".".
bool IsComOrNetHost(const char* host);

// One query parameter: a format text for the formatter and the one pointer
// argument that it consumes (a %s, %U, %e, %H ... conversion).
struct QueryParameter {
  const char* format;
  const void* argument;
};

// BuildQueryString flags.
constexpr uint32_t kQueryStringQuestionMark = 1;  // "?" before the first parameter
constexpr uint32_t kQueryStringKeepNull = 4;      // null arguments are formatted too

// Writes each parameter, with "&" before it ("?" before the first one written
// under kQueryStringQuestionMark); parameters with a null argument are passed
// over unless kQueryStringKeepNull. Returns the characters written, or size
// when a parameter does not fit (the text is then cut at the buffer's end).
// The text is NUL-terminated whenever size is above 0.
size_t BuildQueryString(char* buffer, size_t size, std::span<const QueryParameter> parameters,
                        uint32_t flags);

// The installation's client id (see core/ClientId.h); empty until start-up
// sets it. Not to be released.
const char* GetClientId();
