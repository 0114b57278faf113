#pragma once

#include <cstddef>
#include <cstdint>

// Results of RawInflate.
enum RawInflateStatus : int32_t {
  kInflateDone = 0,                  // the final block was decoded
  kInflateOutputFull = 1,            // the capacity was reached before the end
  kInflateInputEnded = 2,            // the input ended before the final block did
  kInflateBadBlockType = -1,         // a block of the reserved type 3
  kInflateBadStoredLength = -2,      // LEN does not match the one's complement NLEN
  kInflateTooManyCodes = -3,         // more than 286 literal/length or 30 distance codes
  kInflateBadCodeLengthCode = -4,    // code-length code over-subscribed or incomplete
  kInflateRepeatWithoutLength = -5,  // code 16 with no previous length
  kInflateRepeatTooLong = -6,        // repeated lengths run past the declared count
  kInflateBadLiteralLengths = -7,    // literal/length code over-subscribed or incomplete
  kInflateBadDistanceLengths = -8,   // distance code over-subscribed or incomplete
  kInflateBadSymbol = -9,            // a code that matches no symbol, or length symbol > 285
  kInflateDistanceTooFar = -10,      // a distance before the first byte produced
};

// Decodes a raw deflate stream (RFC 1951) into out, allocating nothing: its
// state lives on the caller's stack. *outLength holds the capacity on entry,
// *inLength the bytes available. On kInflateDone or a negative status they
// receive the bytes produced and the bytes consumed; on kInflateOutputFull and
// kInflateInputEnded they keep their values. A null out decodes and checks
// everything but only counts the bytes: it measures the decoded size. Never
// reads past the input nor writes past the capacity. Any thread.
int32_t RawInflate(void* out, size_t* outLength, const void* in, size_t* inLength);
