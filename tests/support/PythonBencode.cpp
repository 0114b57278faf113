/*
 * Has python3 decode the bytes, as a check independent of the project's own bencode code. The
 * script's value returns a decoded value and the index just after it, so lists and dictionaries
 * recurse, and show turns the result into one line of text. The C++ side only passes the bytes in
 * and hands the printed line back.
 */
#include "support/PythonBencode.h"

#include <vector>

#include "support/RunProgram.h"
#include "util/string/HexText.h"

namespace {

// A strict reader: integers without leading zeros, keys in strictly
// increasing byte order, nothing after the value.
constexpr const char* kPythonBdecodeScript = R"(
import sys
def value(b, i):
    c = b[i:i+1]
    if c == b'i':
        e = b.index(b'e', i)
        t = b[i+1:e]
        if t != b'0' and (t.startswith(b'0') or t.startswith(b'-0') or t == b'-'):
            raise ValueError('integer form')
        return int(t), e + 1
    if c == b'l':
        i += 1; out = []
        while b[i:i+1] != b'e':
            v, i = value(b, i); out.append(v)
        return out, i + 1
    if c == b'd':
        i += 1; out = {}; last = None
        while b[i:i+1] != b'e':
            k, i = value(b, i)
            if not isinstance(k, bytes) or (last is not None and k <= last):
                raise ValueError('key order')
            last = k
            out[k], i = value(b, i)
        return out, i + 1
    if c.isdigit():
        colon = b.index(b':', i)
        n = int(b[i:colon])
        start = colon + 1
        if start + n > len(b):
            raise ValueError('short string')
        return b[start:start+n], start + n
    raise ValueError('bad byte')
def show(v):
    if isinstance(v, int):
        return str(v)
    if isinstance(v, bytes):
        if all(32 <= c < 127 and c not in b"'\\" for c in v):
            return "'" + v.decode() + "'"
        return "x'" + v.hex() + "'"
    if isinstance(v, list):
        return '[' + ', '.join(show(x) for x in v) + ']'
    return '{' + ', '.join(show(k) + ': ' + show(x) for k, x in v.items()) + '}'
data = bytes.fromhex(sys.argv[1])
try:
    v, end = value(data, 0)
    if end != len(data):
        raise ValueError('trailing bytes')
    print(show(v))
except Exception as e:
    print('error: %s' % e)
)";

}  // namespace

std::string PythonDecodeBencode(const uint8_t* data, size_t length) {
  std::string output;
  // The bytes travel as hex because a program argument ends at its first zero byte. For example,
  // d1:ai1ee is passed as 64313A6169316565 and comes back as {'a': 1} and a newline.
  if (!RunProgram({"python3", "-c", kPythonBdecodeScript, UpperHex(data, length)}, output)) {
    // Decoding errors do not come this way: the script catches them and prints them, so i01e gives
    // "error: integer form" through output.
    return "error: python3 did not run";
  }
  return output;
}

std::string PythonDecodeBencode(const ByteVector& bytes) {
  return PythonDecodeBencode(bytes.data(), bytes.size());
}
