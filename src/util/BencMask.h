#pragma once

#include <string_view>

class BencEntity;

// The key sets behind the log-safe masking of BencEntity (RemoveSensitiveInfo
// and its forms). They are fixed at compile time; any thread may ask.
namespace Bencoding {

// True for a secret or credential key: the key's text up to its first NUL
// (dictionary keys compare as C strings), ASCII letter case ignored. The log
// lines of API calls mask the values of query parameters it names.
bool IsSensitiveKey(std::string_view key);

// What the log-safe masking does with the value of a dictionary entry, by
// the entry's key (same matching as IsSensitiveKey).
enum class SensitiveKeyKind {
  kNone,
  kSecret,      // a folder secret or key: masked keeping its access mode
  kCredential,  // any other credential: "***" whatever the value
  kTokenList,   // "key_tokens": the "v" entries below it become "***"
};
SensitiveKeyKind ClassifySensitiveKey(std::string_view key);
// The mask of a secret's text: "RW***", "RO***" or "***" by its first byte.
const char* SecretMask(std::string_view secret);
// True for the key of a token text below "key_tokens" ("v", any case).
bool IsTokenTextKey(std::string_view key);

}  // namespace Bencoding

// Replaces, in every text below value (dictionary values and list elements
// alike; references are not followed), each value that the log registered
// (LogSecrets) by "***", as the log's writer would. For a document the agent
// re-encodes on its way to the log (hexadecimal, JSON escapes), in which the
// writer would no longer find them; BencEntity::ToSanitizedJson does it, and
// its hexadecimal leaves a text that held one as text, masked.
void MaskLoggedSecrets(BencEntity& value);

// Replaces the value of every dictionary entry "v" (any letter case) below
// value by "***": the token texts of a "key_tokens" list. value must lead to a
// list or a dictionary, else a non-fatal assertion and nothing changes.
void RemoveAtaTokens(BencEntity& value);
