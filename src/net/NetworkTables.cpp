/*
 * Hands out the SOCKS5 messages as shared, constant byte vectors, each built once on the first
 * call that needs it and returned by reference from then on.
 */
#include "net/NetworkTables.h"

#include <cstring>

#include "logging/Log.h"

namespace Socks5 {

namespace {

ByteVector Bytes(std::initializer_list<uint8_t> bytes) {
  return ByteVector(std::data(bytes), bytes.size());
}

}  // namespace

const ByteVector& Greeting() {
  static const ByteVector bytes = Bytes({0x05, 0x01, 0x00});
  return bytes;
}

const ByteVector& MethodReply() {
  static const ByteVector bytes = Bytes({0x05, 0x00});
  return bytes;
}

const ByteVector& ConnectionRefusedReply() {
  // Ten bytes: four of header, four of IPv4 address and two of port.
  static const ByteVector bytes = Bytes({0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  return bytes;
}

const ByteVector& SuccessReply() {
  static const ByteVector bytes = Bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  return bytes;
}

const ByteVector& BindRequest() {
  return ConnectionRefusedReply();
}

}  // namespace Socks5
