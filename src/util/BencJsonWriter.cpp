#include "util/BencJsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "logging/Log.h"
#include "util/BencEntity.h"

namespace BencJson {

namespace {

void WriteInteger(std::string& out, int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, static_cast<size_t>(result.ptr - text));
}

void WriteList(WriteContext& context, const BencEntity& list) {
  std::string& out = *context.out;
  out.push_back('[');
  bool first = true;
  for (const BencEntity& element : list.GetVectorUnchecked()) {
    if (!first) out.push_back(',');
    first = false;
    WriteValue(context, element);
  }
  out.push_back(']');
}

void WriteDict(WriteContext& context, const BencEntity& dict) {
  std::string& out = *context.out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : dict.GetMapUnchecked()) {
    if (!first) out.push_back(',');
    first = false;
    // Keys match as C strings, so that is how they are written.
    WriteEscapedString(context, key.c_str(), strlen(key.c_str()));
    out.push_back(':');
    WriteValue(context, value);
  }
  out.push_back('}');
}

}  // namespace

size_t FormatDouble(double value, char* buffer) {
  if (!std::isfinite(value)) {
    memcpy(buffer, "null", 4);
    return 4;
  }
  const auto result = std::to_chars(buffer, buffer + kDoubleTextSize - 2, value);
  size_t length = static_cast<size_t>(result.ptr - buffer);
  if (memchr(buffer, '.', length) == nullptr && memchr(buffer, 'e', length) == nullptr) {
    memcpy(buffer + length, ".0", 2);
    length += 2;
  }
  return length;
}

void WriteEscapedString(WriteContext& context, const char* bytes, size_t length) {
  std::string& out = *context.out;
  if (bytes == nullptr) length = 0;
  AppendEscapedString(bytes, length,
                      [&out](const char* piece, size_t size) { out.append(piece, size); });
}

void WriteValue(WriteContext& context, const BencEntity& value) {
  std::string& out = *context.out;
  switch (value.GetKind()) {
    case BENC_NONE:
    case BENC_NULL:
      out.append("null");
      return;
    case BENC_INT:
    case BENC_BIGINT:
      WriteInteger(out, value.GetInt64(0));
      return;
    case BENC_BOOL:
      out.append(value.GetBool(false) ? "true" : "false");
      return;
    case BENC_STR:
    case BENC_STR_VIEW: {
      const std::string_view text = value.GetStringView();
      WriteEscapedString(context, text.data(), text.size());
      return;
    }
    case BENC_LIST:
      WriteList(context, value);
      return;
    case BENC_DICT:
      WriteDict(context, value);
      return;
    case BENC_REF: {
      const BencEntity* target = value.GetReference();
      while (target != nullptr && target->GetKind() == BENC_REF) target = target->GetReference();
      if (target != nullptr) {
        WriteValue(context, *target);
        return;
      }
      break;
    }
    case BENC_DOUBLE: {
      char text[kDoubleTextSize];
      out.append(text, FormatDouble(value.GetDouble(0), text));
      return;
    }
    default:
      break;
  }
  // A kind JSON cannot hold: reported, and written as null so that the text
  // around it stays valid.
  ASSERT_FAILED();
  out.append("null");
}

}  // namespace BencJson

std::string BencEntity::ToJson() const {
  std::string out;
  out.reserve(4096);
  BencJson::WriteContext context{&out};
  BencJson::WriteValue(context, *this);
  return out;
}
