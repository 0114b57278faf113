#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ByteVector.h"

// Base64 (RFC 4648) for secrets in the settings, credentials, session tokens,
// the client id and cloud request fields. Pure functions, callable from any
// thread.
//
// Every decoder accepts the standard and the URL-safe alphabet at once (also
// mixed), passes over tab, line feed, vertical tab, carriage return and space,
// treats trailing "=" as optional and stops at an "=" inside the text.

// A new NUL-terminated text from malloc (release it with free()), or null when
// data is null or the text cannot be allocated. With lineBreaks every line of
// 60 characters, and the last line, ends in CR LF; urlSafe writes "-" and "_"
// for 62 and 63. Both alphabets are padded with "=". outLength, when given,
// receives the text length without the NUL.
char* EncodeBase64(const void* data, size_t length, size_t* outLength = nullptr,
                   bool lineBreaks = false, bool urlSafe = false);

// Standard alphabet, no line breaks; empty when the encoder gives no text.
std::string Base64EncodeString(const void* data, size_t length);
std::string Base64EncodeString(const ByteVector& bytes);

// Bytes written, or -1 for an invalid character, a single leftover character,
// a text of nothing but "=", or a capacity below 3/4 of the text length
// (after the trailing "=" are cut) or above INT32_MAX.
int32_t DecodeBase64ToBuffer(void* out, size_t capacity, const char* text, size_t length);

// The decoded bytes; empty on any error.
ByteVector DecodeBase64(const std::string& text);

// Appends each byte as it is decoded and returns how many were appended, or
// -1; on -1 the bytes appended before the fault stay in out.
int64_t DecodeBase64Append(const std::string& text, ByteVector& out);
