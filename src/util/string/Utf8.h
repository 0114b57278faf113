#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Text inside the agent is UTF-8, and so is the platform's native encoding:
// the conversions between the two copy texts unchanged and report success;
// they keep their out codes so that callers read the same everywhere. Wide
// texts (wchar_t) are converted in the process locale, set once at start.
// Lengths of (size_t)-1 mean "up to the NUL". Heap texts come from malloc and
// go back with free(). All functions are reentrant.

// ---- UTF-8

// 1 to 6 by the lead byte's class; 0 for a continuation byte, 0xFE or 0xFF.
int Utf8SequenceLength(unsigned char lead);
// 1 below 0x80, else the count of leading one-bits (0x80 gives 1, 0xFF 8).
int Utf8LeadLength(unsigned char byte);
// True unless byte is a continuation byte.
bool IsCharacterStart(unsigned char byte);
// True when the low 16 bits of value are 0xD800.
bool IsSurrogateStart(uint32_t value);
// True, with the value in valueOut, when bytes[0] announces a sequence of
// length bytes and the next length - 1 bytes are continuation bytes.
bool DecodeUtf8Sequence(const char* bytes, size_t length, uint32_t* valueOut);
// True when text is valid up to its NUL and that NUL lies at position length
// or before it. Overlong forms and 5- and 6-byte forms are accepted; values
// above U+10FFFE and surrogates are not.
bool IsValidUtf8(size_t length, const char* text);
inline bool IsValidUtf8N(size_t length, const char* text) {
  return IsValidUtf8(length, text);
}
// The length of the character that bytes (available bytes long) begins with
// when it is well-formed in the strict sense of JSON and most readers: the
// shortest form, no surrogate, at most U+10FFFF; 0 otherwise.
size_t StrictUtf8CharacterLength(const unsigned char* bytes, size_t available);
// The number of bytes at the end of text that TrimIncompleteUtf8 removes.
size_t IncompleteUtf8TailLength(std::string_view text);
// Removes an incomplete sequence at the end: a final lead byte, or a final run
// of continuation bytes with the byte before it unless that byte announces
// exactly the run's length plus one. A complete character is never cut.
void TrimIncompleteUtf8(std::string& text);

// ---- Native text and UTF-8

// The same string; status (when given) receives 0 when the text up to its
// first NUL is valid UTF-8, else -1.
std::string CheckUtf8(const std::string& text, int* status = nullptr);
std::string CheckUtf8(std::string&& text, int* status = nullptr);
// out holds a copy of length bytes; status (when given) receives 0 when the
// copy up to its NUL is valid UTF-8, else -1. A null text gives the empty
// string (reported when a length other than (size_t)-1 came with it).
void MakeUtf8String(std::string& out, const char* text, size_t length, int* status = nullptr);
// The same string; error (when given) is set to false.
std::string DecodeEncodedString(const std::string& text, bool* error = nullptr);
std::string DecodeEncodedString(std::string&& text, bool* error = nullptr);
// out holds a copy of length bytes; a null text gives the empty string
// (reported when a length other than (size_t)-1 came with it). error (when
// given) is set to false.
void DecodeEncodedString(std::string& out, const char* text, size_t length, bool* error = nullptr);
// A heap copy of length bytes and a NUL (StrNDup: null is reported and gives
// null); lengthOut (when given) receives the length, status 0.
char* DecodeEncodedText(const char* text, size_t* lengthOut, int* status = nullptr,
                        size_t length = static_cast<size_t>(-1));
char* DecodeEncodedText(std::string_view text, size_t* lengthOut, int* status = nullptr);
// A heap copy (null is reported and gives null); error (when given) is set to
// false.
char* DecodeEncodedCString(const char* text, bool* error = nullptr);
// Null for null; else a zero-filled heap copy of length bytes and a NUL, with
// lengthOut (when given) receiving the length up to the copy's first NUL.
// Code pages above 1 are reported and copied the same way.
char* DecodeCodePageText(int codePage, const char* text, size_t length, size_t* lengthOut);
// DecodeEncodedText without the status.
char* Utf8DupWithLength(const char* text, size_t* lengthOut,
                        size_t length = static_cast<size_t>(-1));
inline const char* ToUtf8(const char* text) {
  return text;
}
inline std::string ToUtf8String(const std::string& text) {
  return text;
}
inline std::string ToUtf8String(std::string&& text) {
  return std::move(text);
}
inline std::string FromUtf8String(const std::string& text) {
  return text;
}
inline std::string FromUtf8String(std::string&& text) {
  return std::move(text);
}
// StrDup of text.
char* DupUtf8(const char* text);

// ---- Wide texts

// A heap text in the locale's multibyte encoding, or null for null. When a
// character has no multibyte form, characters from 127 up become ASCII
// stand-ins ("u" for U+00B5 MICRO SIGN, "?" for the rest).
char* WideToMultibyte(const wchar_t* text);
// A heap wide text; an empty one when the text does not convert; null for
// null.
wchar_t* MultibyteToWide(const char* text);
// A heap copy, or null for null.
wchar_t* WcsDup(const wchar_t* text);
// A heap copy of count characters and a 0; null is reported and gives null.
wchar_t* WcsNDup(const wchar_t* text, size_t count);
size_t WcsNLen(const wchar_t* text, size_t count);
size_t WcsLen(const wchar_t* text);

// ---- Per-thread results: each function keeps its result in its own slot of
// the calling thread, freeing the slot's previous text; the result stays valid
// until the same function runs again on the thread, or the thread ends.

// Takes over a heap text and returns it.
const char* SetThreadText(char* text);
// Takes over a heap text and returns it; NextPathComponent keeps its results
// here.
const char* SetThreadPathText(char* text);
const wchar_t* ToThreadWide(const char* text);
const char* ToThreadMultibyte(const wchar_t* text);
