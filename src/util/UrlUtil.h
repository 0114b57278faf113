#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class ByteVector;

// URL recognition, percent-encoding and decoding. Every function takes text
// from outside (links, request lines, tracker addresses) and reads no further
// than the text's end. Reentrant; any thread.

// ---- Schemes (matched without regard to case)

// url itself when it begins with "http://", "https://" or "magnet:?"; null
// otherwise and for null.
const char* IsHttpOrMagnetUrl(const char* url);
bool IsUdpUrl(const char* url);
// For a URL that begins with "http://", "https://" or "udp://": the text after
// the scheme, cut (a NUL written) at its first "/" and then at its first ":".
// Any other text comes back unchanged; null gives null.
char* UrlHostInPlace(char* url);

// ---- Decoding

// Decodes text in place: "+" becomes a space; "%" and the two characters
// after it become one byte, the first character giving the high four bits and
// the second the low four as hexadecimal digits of either case. Characters
// that are no hexadecimal digits are not refused: the high half is their low
// four bits, plus 9 above "9"; the low half their code minus "0" up to "9",
// else their upper-case code minus 55; the byte keeps the low eight bits. A
// "%" with fewer than two characters after it stays. Returns the new length.
size_t UrlDecodeInPlace(char* text);
// The same on a string, which ends at the first NUL the decoding gives.
// Returns its new length.
size_t UrlDecodeString(std::string& text);

// "%" and two characters become one byte: "0"-"9", "a"-"f" and "A"-"F" give
// their hexadecimal value, any other character its own code, and the byte is
// the low eight bits of (first << 4) | second. A "%" with fewer than two
// characters after it and every other character (also "+") are copied.
std::string UrlDecode(std::string_view text);

// ---- Encoding

// Letters, digits and "-", ".", "_", "~" are copied; every other byte becomes
// "%" and two upper-case hexadecimal digits (a space is "%20", "/" is "%2F").
std::string UrlEncode(std::string_view bytes);
std::string UrlEncode(const ByteVector& bytes);
std::string UrlEncode(const void* bytes, size_t length);
std::string UrlEncodeString(const std::string& text);
// The same with "/" copied too: a path of segments (an object key).
std::string UrlEncodePath(std::string_view bytes);

// Copies with every space written as "%20".
std::string EscapeSpaces(std::string_view text);
// A heap copy (free() it), with its length in lengthOut; null when it cannot
// be allocated.
char* EscapeSpacesWithLength(const char* text, size_t* lengthOut);
