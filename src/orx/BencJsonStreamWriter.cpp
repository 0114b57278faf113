#include "orx/BencJsonStreamWriter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "logging/Log.h"
#include "util/BencJsonWriter.h"
#include "util/BencMask.h"

namespace {

// Reference chains longer than this are a loop: written as null.
constexpr int kMaxReferenceHops = 64;
// Nesting deeper than the readers take is written as null, so that a value
// built wrongly cannot exhaust the stack.
constexpr int kMaxDepth = 512;

}  // namespace

BencJsonStreamWriter::BencJsonStreamWriter(size_t initialCapacity)
    : buffer_(kHeaderRoom + (initialCapacity > kHeaderRoom ? initialCapacity - kHeaderRoom : 1)) {}

void BencJsonStreamWriter::Write(const BencEntity& value) {
  WriteValue(value, 0);
}

void BencJsonStreamWriter::Reserve(size_t more) {
  if (size_ + more <= buffer_.size()) return;
  size_t capacity = buffer_.size() * 2;
  while (capacity < size_ + more) capacity *= 2;
  std::vector<char> larger(capacity);
  memcpy(larger.data(), buffer_.data(), size_);
  buffer_.swap(larger);
}

void BencJsonStreamWriter::Append(const char* data, size_t length) {
  Reserve(length);
  memcpy(buffer_.data() + size_, data, length);
  size_ += length;
  if (logging_ && masking_ == 0) logCopy_.append(data, length);
}

void BencJsonStreamWriter::WriteString(std::string_view text) {
  Reserve(text.size() + 2);
  // The one escaping of every JSON text the agent writes: a byte that is not
  // UTF-8 (a script's output, a file name) becomes U+FFFD, so that the
  // console takes the frame.
  BencJson::AppendEscapedString(text.data(), text.size(),
                                [this](const char* piece, size_t size) { Append(piece, size); });
}

void BencJsonStreamWriter::WriteValue(const BencEntity& given, int depth) {
  const BencEntity* value = &given;
  for (int hops = 0; value != nullptr && value->GetKind() == BENC_REF; ++hops) {
    value = hops < kMaxReferenceHops ? value->GetReference() : nullptr;
  }
  if (value == nullptr || depth > kMaxDepth) {
    ASSERT_FAILED();
    Append("null", 4);
    return;
  }
  char number[32];
  switch (value->GetKind()) {
    case BENC_DICT: {
      Append('{');
      bool first = true;
      for (const auto& [key, member] : value->GetMapUnchecked()) {
        if (!first) Append(',');
        first = false;
        WriteString(std::string_view(key.c_str()));
        Append(':');
        if (masking_ == 0 && Bencoding::IsSensitiveKey(key)) {
          if (!logging_) {
            logging_ = true;
            logCopy_.assign(Text().data(), Text().size());
          }
          logCopy_.append("\"***\"");
          ++masking_;
          WriteValue(member, depth + 1);
          --masking_;
        } else {
          WriteValue(member, depth + 1);
        }
      }
      Append('}');
      return;
    }
    case BENC_LIST: {
      Append('[');
      bool first = true;
      for (const BencEntity& element : value->GetVectorUnchecked()) {
        if (!first) Append(',');
        first = false;
        WriteValue(element, depth + 1);
      }
      Append(']');
      return;
    }
    case BENC_INT:
    case BENC_BIGINT: {
      const int length =
          snprintf(number, sizeof(number), "%lld", static_cast<long long>(value->GetInt64(0)));
      Append(number, static_cast<size_t>(length));
      return;
    }
    case BENC_BOOL:
      if (value->GetBool(false)) {
        Append("true", 4);
      } else {
        Append("false", 5);
      }
      return;
    case BENC_STR:
    case BENC_STR_VIEW:
      WriteString(value->GetStringView());
      return;
    case BENC_DOUBLE: {
      const double real = value->GetDouble(0);
      if (!std::isfinite(real)) {
        Append("null", 4);
        return;
      }
      const int length = snprintf(number, sizeof(number), "%.17g", real);
      Append(number, static_cast<size_t>(length));
      return;
    }
    case BENC_NULL:
      Append("null", 4);
      return;
    default:
      // No JSON form (no type, invalid, raw bytes): a value, never "k":,.
      ASSERT_FAILED();
      Append("null", 4);
      return;
  }
}
