#include "util/RawInflate.h"

#include <cstring>

namespace {

constexpr int kMaxCodeBits = 15;
constexpr int kMaxLiteralLengthCodes = 286;
constexpr int kMaxDistanceCodes = 30;
constexpr int kFixedLiteralLengthCodes = 288;
constexpr int kCodeLengthCodes = 19;
constexpr int kEndOfBlock = 256;
constexpr int kFirstLengthSymbol = 257;

// Decode results that are not symbols.
constexpr int kNoSymbol = -1;
constexpr int kNoInput = -2;

// A canonical Huffman code: how many codes of each length, and the symbols
// ordered by code.
struct HuffmanCode {
  uint16_t count[kMaxCodeBits + 1];
  uint16_t symbol[kFixedLiteralLengthCodes];
};

struct Inflater {
  uint8_t* out;
  size_t capacity;
  size_t produced;
  const uint8_t* in;
  size_t available;
  size_t consumed;
  uint32_t bitBuffer;
  int bitCount;
  // Set by the first read past the input; every caller checks it before it
  // acts on what it read.
  bool inputEnded;

  uint32_t Bits(int need) {
    uint32_t value = bitBuffer;
    while (bitCount < need) {
      if (consumed == available) {
        inputEnded = true;
        return 0;
      }
      value |= static_cast<uint32_t>(in[consumed++]) << bitCount;
      bitCount += 8;
    }
    bitBuffer = value >> need;
    bitCount -= need;
    return value & ((1u << need) - 1);
  }
};

// Builds the code from the code length of each of n symbols. Returns 0 for a
// complete code (or one with no symbols), a negative number when it is
// over-subscribed and a positive one when it is incomplete.
int Construct(HuffmanCode& code, const uint16_t* length, int n) {
  memset(code.count, 0, sizeof(code.count));
  for (int symbol = 0; symbol < n; ++symbol) code.count[length[symbol]]++;
  if (code.count[0] == n) return 0;

  int left = 1;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    left <<= 1;
    left -= code.count[bits];
    if (left < 0) return left;
  }

  uint16_t offset[kMaxCodeBits + 1];
  offset[1] = 0;
  for (int bits = 1; bits < kMaxCodeBits; ++bits)
    offset[bits + 1] = offset[bits] + code.count[bits];
  for (int symbol = 0; symbol < n; ++symbol) {
    if (length[symbol] != 0) code.symbol[offset[length[symbol]]++] = static_cast<uint16_t>(symbol);
  }
  return left;
}

// Reads one symbol, a bit at a time, most significant code bit first.
int Decode(Inflater& s, const HuffmanCode& code) {
  int value = 0;  // the bits read so far
  int first = 0;  // the first code of the current length
  int index = 0;  // the index of that code's symbol
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    value |= static_cast<int>(s.Bits(1));
    if (s.inputEnded) return kNoInput;
    const int count = code.count[bits];
    if (value - count < first) return code.symbol[index + (value - first)];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return kNoSymbol;
}

int32_t SymbolFailure(int decoded) {
  return decoded == kNoInput ? kInflateInputEnded : kInflateBadSymbol;
}

int32_t Stored(Inflater& s) {
  // The rest of the current byte is padding.
  s.bitBuffer = 0;
  s.bitCount = 0;
  if (s.available - s.consumed < 4) return kInflateInputEnded;
  const uint8_t* header = s.in + s.consumed;
  const size_t length = header[0] | (header[1] << 8);
  const size_t complement = header[2] | (header[3] << 8);
  if (length != (~complement & 0xFFFF)) return kInflateBadStoredLength;
  s.consumed += 4;
  if (s.available - s.consumed < length) return kInflateInputEnded;
  if (s.out != nullptr) {
    if (s.capacity - s.produced < length) return kInflateOutputFull;
    memcpy(s.out + s.produced, s.in + s.consumed, length);
  }
  s.produced += length;
  s.consumed += length;
  return kInflateDone;
}

int32_t Codes(Inflater& s, const HuffmanCode& literalLength, const HuffmanCode& distance) {
  static constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr uint16_t kDistanceBase[kMaxDistanceCodes] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static constexpr uint8_t kDistanceExtra[kMaxDistanceCodes] = {
      0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

  for (;;) {
    int symbol = Decode(s, literalLength);
    if (symbol < 0) return SymbolFailure(symbol);
    if (symbol < kEndOfBlock) {
      if (s.out != nullptr) {
        if (s.produced == s.capacity) return kInflateOutputFull;
        s.out[s.produced] = static_cast<uint8_t>(symbol);
      }
      s.produced++;
      continue;
    }
    if (symbol == kEndOfBlock) return kInflateDone;

    symbol -= kFirstLengthSymbol;
    if (symbol >= 29) return kInflateBadSymbol;
    const size_t length = kLengthBase[symbol] + s.Bits(kLengthExtra[symbol]);
    if (s.inputEnded) return kInflateInputEnded;

    // The distance code holds no symbol above 29 (at most 30 are declared).
    symbol = Decode(s, distance);
    if (symbol < 0) return SymbolFailure(symbol);
    const size_t back = kDistanceBase[symbol] + s.Bits(kDistanceExtra[symbol]);
    if (s.inputEnded) return kInflateInputEnded;
    if (back > s.produced) return kInflateDistanceTooFar;

    if (s.out != nullptr) {
      if (s.capacity - s.produced < length) return kInflateOutputFull;
      // Byte by byte: a distance shorter than the length repeats the pattern.
      uint8_t* to = s.out + s.produced;
      const uint8_t* from = to - back;
      for (size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    s.produced += length;
  }
}

struct FixedCodes {
  HuffmanCode literalLength;
  HuffmanCode distance;
};

FixedCodes BuildFixedCodes() {
  FixedCodes codes;
  uint16_t length[kFixedLiteralLengthCodes];
  int symbol = 0;
  for (; symbol < 144; ++symbol) length[symbol] = 8;
  for (; symbol < 256; ++symbol) length[symbol] = 9;
  for (; symbol < 280; ++symbol) length[symbol] = 7;
  for (; symbol < kFixedLiteralLengthCodes; ++symbol) length[symbol] = 8;
  Construct(codes.literalLength, length, kFixedLiteralLengthCodes);
  // Distance symbols 30 and 31 have codes but no meaning: they decode as no
  // symbol.
  for (symbol = 0; symbol < kMaxDistanceCodes; ++symbol) length[symbol] = 5;
  Construct(codes.distance, length, kMaxDistanceCodes);
  return codes;
}

int32_t Fixed(Inflater& s) {
  // Built once for the process, also when the first decodes start together.
  static const FixedCodes codes = BuildFixedCodes();
  return Codes(s, codes.literalLength, codes.distance);
}

int32_t Dynamic(Inflater& s) {
  static constexpr uint8_t kOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
  const int literalLengthCount = static_cast<int>(s.Bits(5)) + kFirstLengthSymbol;
  const int distanceCount = static_cast<int>(s.Bits(5)) + 1;
  const int codeLengthCount = static_cast<int>(s.Bits(4)) + 4;
  if (s.inputEnded) return kInflateInputEnded;
  if (literalLengthCount > kMaxLiteralLengthCodes || distanceCount > kMaxDistanceCodes) {
    return kInflateTooManyCodes;
  }

  uint16_t length[kMaxLiteralLengthCodes + kMaxDistanceCodes];
  int index = 0;
  for (; index < codeLengthCount; ++index) length[kOrder[index]] = static_cast<uint16_t>(s.Bits(3));
  if (s.inputEnded) return kInflateInputEnded;
  for (; index < kCodeLengthCodes; ++index) length[kOrder[index]] = 0;

  HuffmanCode literalLength;
  HuffmanCode distance;
  if (Construct(literalLength, length, kCodeLengthCodes) != 0) return kInflateBadCodeLengthCode;

  const int total = literalLengthCount + distanceCount;
  index = 0;
  while (index < total) {
    int symbol = Decode(s, literalLength);
    if (symbol < 0) return SymbolFailure(symbol);
    if (symbol < 16) {
      length[index++] = static_cast<uint16_t>(symbol);
      continue;
    }
    uint16_t repeated = 0;
    if (symbol == 16) {
      if (index == 0) return kInflateRepeatWithoutLength;
      repeated = length[index - 1];
      symbol = 3 + static_cast<int>(s.Bits(2));
    } else if (symbol == 17) {
      symbol = 3 + static_cast<int>(s.Bits(3));
    } else {
      symbol = 11 + static_cast<int>(s.Bits(7));
    }
    if (s.inputEnded) return kInflateInputEnded;
    if (index + symbol > total) return kInflateRepeatTooLong;
    while (symbol-- > 0) length[index++] = repeated;
  }

  // A code of one symbol may be incomplete; one of none fails at its first
  // use.
  int built = Construct(literalLength, length, literalLengthCount);
  if (built < 0 || (built > 0 && literalLengthCount - literalLength.count[0] != 1)) {
    return kInflateBadLiteralLengths;
  }
  built = Construct(distance, length + literalLengthCount, distanceCount);
  if (built < 0 || (built > 0 && distanceCount - distance.count[0] != 1)) {
    return kInflateBadDistanceLengths;
  }
  return Codes(s, literalLength, distance);
}

}  // namespace

int32_t RawInflate(void* out, size_t* outLength, const void* in, size_t* inLength) {
  Inflater s{};
  s.out = static_cast<uint8_t*>(out);
  s.capacity = *outLength;
  s.in = static_cast<const uint8_t*>(in);
  s.available = *inLength;

  int32_t status = kInflateDone;
  bool last = false;
  do {
    last = s.Bits(1) != 0;
    const uint32_t type = s.Bits(2);
    if (s.inputEnded) {
      status = kInflateInputEnded;
      break;
    }
    switch (type) {
      case 0:
        status = Stored(s);
        break;
      case 1:
        status = Fixed(s);
        break;
      case 2:
        status = Dynamic(s);
        break;
      default:
        status = kInflateBadBlockType;
        break;
    }
  } while (status == kInflateDone && !last);

  if (status <= 0) {
    *outLength = s.produced;
    *inLength = s.consumed;
  }
  return status;
}
