#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/FormatSink.h"

struct GrowableArray;

// The agent's printf-style formatter with its own conversions. It is not a
// wrapper over the C library: every conversion is written here, so the output
// is the same on every platform and locale. Any thread may format at any time.
//
// A conversion: "%" [flags] [width] [.precision] [length] letter. Flags: - +
// space # (the prefix "0x", in every base) 0 and ":" (the last precision
// digits of an integer go after a point). Width and precision may be "*" (an
// int argument). The integer conversions take the C lengths with their C
// widths: hh 8 bits, h 16, none 32, l ll j z t 64, and L 64 (the agent's own).
// A directive that is not a conversion is written as it stands and consumes
// no argument. FormatDirective.h holds the parse.
//
//   %d %i int            %u %x %X %o %b unsigned     %t %z uint64_t always
//   %p pointer           %c int (one byte)           %f double
//   %s %S C string (null prints "<NULL>")            %m bytes (precision of them)
//   %w %W const std::string_view* (low 32 bits of the length)
//   %U %e C string, URL- or percent-encoded (the first precision bytes)
//   %B const ByteVector*, %D pointer and int count: upper-case hexadecimal
//   %h %H 20 bytes (hash, peer id): 40 hexadecimal digits, lower or upper
//   %R const ByteVector* as text (a log tag)    %O const StringSerializable*
//   %I uint32_t IPv4 (first octet most significant)    %V in6_addr by value
//   %A %a const SockAddr*, with or without port
//   %Y uint64_t bytes per second as a bit rate ("12 Kb", "2.0 Mb", "1.60 Gb")
//   %Z uint64_t bytes (%lZ: uint32_t) in 1024-based units ("1.5 kB", %#Z "1.50 kB")

// Bound for temporary buffers that a caller builds on the stack.
size_t GetMaxStackBuffer();

// The most characters of a heap-formatted text.
constexpr uint64_t kMaxFormattedText = 1 << 20;

// Formats into a prepared sink; the result is in the sink.
void FormatArgs(FormatSink* sink, const char* format, va_list args);

// Formats into buffer (size >= 1); at most size - 1 characters and a NUL.
// Returns the number of characters written.
size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...);
size_t VFormatToBuffer(char* buffer, size_t size, const char* format, va_list args);

// Formats into buffer while the text fits, else into a new heap text (at most
// 1 MiB). Returns buffer or the heap text, which the caller frees with free().
// A null buffer formats on the heap from the start. forLog formats a log
// line: the text arguments write their control bytes as escapes and mask
// the log's secrets before any cut (FormatSink).
char* VFormatToBufferOrNew(char* buffer, size_t size, const char* format, size_t* lengthOut,
                           va_list args, bool forLog = false);

// New NUL-terminated heap texts (never null, at most 1 MiB); the caller frees
// them with free().
char* FormatToNewString(const char* format, ...);
char* VFormatToNewString(const char* format, va_list args);
char* FormatToNewStringWithLength(size_t* lengthOut, const char* format, ...);
char* VFormatToNewStringWithLength(const char* format, size_t* lengthOut, va_list args);

// The text stays owned by the calling thread until its next call.
const char* FormatToThreadString(const char* format, ...);

// Writes the text to standard output; returns 0.
int PrintToStdout(const char* format, ...);

// out holds the text up to its first NUL.
void FormatString(std::string& out, const char* format, ...);

// Appends at most 32767 formatted characters to a byte array; returns where
// they were appended.
void* AppendFormat(GrowableArray* array, const char* format, ...);
