#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "logging/Log.h"
#include "util/BencEntity.h"

// Writes a value in bencoding to a Sink, which takes the bytes through
// Append(const char* bytes, size_t length). Shared by every bencode writer
// (byte vectors, packet buffers, the compressing writer) so that all of them
// write the same bytes:
//   integers and booleans  "i" <signed decimal> "e"
//   strings, string views  <decimal length> ":" <bytes>
//   lists                  "l" <elements> "e"
//   dictionaries           "d" (<key length> ":" <key> <value>)* "e", in key order
// BENC_NONE is a programming error that ends the process; the other kinds
// that have no bencoding raise a non-fatal assertion and write nothing (in a
// dictionary, not even their key).
template <typename Sink>
class BencodingWriter {
 public:
  explicit BencodingWriter(Sink& sink) : sink_(sink) {}

  void Write(const BencEntity& value) {
    switch (value.GetKind()) {
      case BENC_NONE:
        ASSERT_FATAL();
      case BENC_INT:
      case BENC_BIGINT:
        WriteInteger(value.GetInt64(0));
        break;
      case BENC_BOOL:
        WriteInteger(value.GetBool(false) ? 1 : 0);
        break;
      case BENC_STR:
      case BENC_STR_VIEW:
        WriteBytes(value.GetStringView());
        break;
      case BENC_LIST:
        sink_.Append("l", 1);
        for (const BencEntity& element : value.GetVectorUnchecked()) Write(element);
        sink_.Append("e", 1);
        break;
      case BENC_DICT:
        sink_.Append("d", 1);
        for (const auto& [key, entry] : value.GetMapUnchecked()) {
          // A key without its value would make the rest of the document
          // unreadable, so an unwritable value drops its whole entry.
          if (!HasBencoding(entry.GetKind())) {
            ASSERT_FAILED();
            continue;
          }
          WriteBytes(key);
          Write(entry);
        }
        sink_.Append("e", 1);
        break;
      default:
        ASSERT_FAILED();
        break;
    }
  }

 private:
  // "i" and "e" around the longest int64 (20 characters).
  static constexpr size_t kIntegerRoom = 24;
  // A length prefix and this many bytes go to the sink in one piece.
  static constexpr size_t kShortBytes = 40;

  // BENC_NONE counts: writing it is the fatal programming error.
  static bool HasBencoding(BencKind kind) {
    switch (kind) {
      case BENC_NONE:
      case BENC_INT:
      case BENC_BIGINT:
      case BENC_BOOL:
      case BENC_STR:
      case BENC_STR_VIEW:
      case BENC_LIST:
      case BENC_DICT:
        return true;
      default:
        return false;
    }
  }

  void WriteInteger(int64_t number) {
    char text[kIntegerRoom];
    text[0] = 'i';
    char* end = std::to_chars(text + 1, text + sizeof(text) - 1, number).ptr;
    *end++ = 'e';
    sink_.Append(text, static_cast<size_t>(end - text));
  }

  // The length is written in full: a string of 2^31 bytes or more keeps its
  // true length rather than wrapping to a negative number.
  void WriteBytes(std::string_view bytes) {
    char text[kIntegerRoom + kShortBytes];
    char* end = std::to_chars(text, text + kIntegerRoom, bytes.size()).ptr;
    *end++ = ':';
    if (bytes.size() <= kShortBytes) {
      if (!bytes.empty()) memcpy(end, bytes.data(), bytes.size());
      sink_.Append(text, static_cast<size_t>(end - text) + bytes.size());
      return;
    }
    sink_.Append(text, static_cast<size_t>(end - text));
    sink_.Append(bytes.data(), bytes.size());
  }

  Sink& sink_;
};
