/*
 * Splits the query part of a URL into name and value pairs and answers lookups by name. The
 * constructor copies the text, cuts it in place with NULs and records offsets into that copy; the
 * lookups walk those pairs in URL order. Returned pointers lead into the copy and so live as long
 * as the object.
 */
#include "net/http/HttpGetParams.h"

#include <strings.h>

#include <cstring>

#include "logging/Log.h"
#include "util/string/HexText.h"

namespace {

// Decodes in place: "+" to a blank, "%" and two hexadecimal digits to that
// byte; a "%" without them stays.
void HttpDecodeValue(char* text) {
  // out never gets ahead of in, because an escape shrinks three bytes to one, so decoding needs no
  // second buffer: "a%2Bb+c" becomes "a+b c".
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && HexDigitValue(in[1]) >= 0 && HexDigitValue(in[2]) >= 0) {
      *out++ = static_cast<char>(HexDigitValue(in[1]) << 4 | HexDigitValue(in[2]));
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

}  // namespace

HttpGetParams::HttpGetParams(const char* url) {
  if (url == nullptr) {
    ASSERT_FAILED();
    return;
  }
  const size_t length = strlen(url);
  text_ = std::make_unique<char[]>(length + 1);
  memcpy(text_.get(), url, length + 1);
  char* query = strchr(text_.get(), '?');
  if (query == nullptr) return;
  // An upper bound, one more than the number of "&": "a=1&b&c=3" gives 3, which the loop lowers to
  // 2 on skipping "b".
  int32_t expected = 1;
  for (const char* at = query + 1; *at != '\0'; ++at) expected += *at == '&' ? 1 : 0;
  if (expected > kInlinePairs) {
    heap_.resize(static_cast<size_t>(expected));
    positions_ = heap_.data();
  }
  int32_t stored = 0;
  char* parameter = query + 1;
  while (parameter != nullptr) {
    char* amp = strchr(parameter, '&');
    if (amp != nullptr) *amp = '\0';
    // The "&" is already a NUL, so this search cannot run into the next parameter.
    char* equals = strchr(parameter, '=');
    if (equals != nullptr && equals != parameter) {
      *equals = '\0';
      HttpDecodeValue(equals + 1);
      positions_[stored++] = {static_cast<uint32_t>(parameter - text_.get()),
                              static_cast<uint32_t>(equals + 1 - text_.get())};
    } else {
      --expected;
    }
    parameter = amp != nullptr ? amp + 1 : nullptr;
  }
  count_ = stored;
  if (stored != expected) ASSERT_FAILED();
}

const char* HttpGetParams::Get(const char* name) const {
  int32_t position = 0;
  return GetNext(name, &position);
}

const char* HttpGetParams::GetNext(const char* name, int32_t* position) const {
  while (*position < count_) {
    const Pair& pair = positions_[(*position)++];
    if (strcasecmp(text_.get() + pair.name, name) == 0) return text_.get() + pair.value;
  }
  return nullptr;
}

bool HttpGetParams::HasValue(const char* name, const char* value) const {
  int32_t position = 0;
  while (const char* found = GetNext(name, &position)) {
    if (strcasecmp(found, value) == 0) return true;
  }
  return false;
}
