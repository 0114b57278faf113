#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Utp3 {

// The first byte of every packet; uTP3 owns 0xBF to 0xC8 of the shared UDP
// port, the older generations the rest.
enum class PktType : uint8_t {
  Data = 0xBF,
  Fin = 0xC0,
  Reset = 0xC1,
  Ack = 0xC2,
  Syn = 0xC3,
  SynAck = 0xC4,
  SackBitmap = 0xC5,  // read, never sent
  SackRle = 0xC6,
  SackBloom = 0xC7,  // read, never sent
  SackRleLast = 0xC8,
};

inline constexpr size_t kHeaderSize = 16;
// The report records an acknowledgement carries: four of 12 bytes or none.
inline constexpr size_t kReportRecordSize = 12;
inline constexpr size_t kReportRecordCount = 4;
inline constexpr size_t kReportSize = kReportRecordSize * kReportRecordCount;

bool IsAckType(uint8_t type);

// One report record of an acknowledgement: how the peer received the data
// packets stamped with one period id.
struct ReportRecord {
  uint32_t periodId = 0;
  uint32_t rate = 0;  // packets per second; 0xFFFFFFFF when all came at one instant
  uint32_t count = 0;
  bool operator==(const ReportRecord&) const = default;
};
using ReportRecords = std::array<ReportRecord, kReportRecordCount>;

// The 16-byte header every packet opens with, little-endian on the wire. The
// eight bytes from offset 8 mean something different per type; the accessors
// name them.
struct PacketHeader {
  uint8_t type = 0;
  uint16_t connectionId = 0;
  uint32_t sequence = 0;
  uint16_t word8 = 0;   // bytes 8-9
  uint16_t word10 = 0;  // bytes 10-11
  uint32_t word12 = 0;  // bytes 12-15

  PktType Type() const { return static_cast<PktType>(type); }

  // Data: the payload length. SYN and SYN-ACK: the sender's packet size.
  // Acknowledgements: the loss map's length.
  uint16_t PayloadLength() const { return word8; }
  uint16_t PacketSize() const { return word8; }
  uint16_t MapLength() const { return word8; }
  // SYN and SYN-ACK: the port list's length. Acknowledgements: the report
  // section's length.
  uint16_t PortListLength() const { return word10; }
  uint16_t ReportLength() const { return word10; }
  // SYN-ACK: the sender's speed-limit value. Acknowledgements: the high sequence.
  uint32_t SpeedLimit() const { return word12; }
  uint32_t HighSequence() const { return word12; }
  // Data and FIN: bytes 10-13, the sender's rate-measurement period.
  uint32_t PeriodId() const { return word10 | (static_cast<uint32_t>(word12 & 0xFFFF) << 16); }

  // The header of data, which must hold at least kHeaderSize bytes.
  static PacketHeader Read(const uint8_t* data);
  // Writes the 16 bytes; byte 1 and whatever the type leaves unwritten are 0.
  void Write(uint8_t* out) const;
};

// The check every datagram of the shared port meets before anything else: at
// least a header, a uTP3 type, and long enough for the parts its header
// announces. A datagram that fails is another generation's.
bool IsUtp3Datagram(const uint8_t* data, size_t length);

// The bytes a sender puts on the wire for a packet with this header.
size_t TransmittedLength(const PacketHeader& header);

// Both ends use the smaller of their packet sizes, a multiple of 16.
uint16_t NegotiatePacketSize(uint16_t own, uint16_t offered);

// The reset answering (or ending) connection connectionId.
std::array<uint8_t, kHeaderSize> MakeReset(uint16_t connectionId);

// Data: bytes 0-9 and the payload; bytes 10-15 are stamped at each
// transmission by StampPeriodId.
void WriteDataHeader(uint8_t* out, uint16_t connectionId, uint32_t sequence,
                     uint16_t payloadLength);
void StampPeriodId(uint8_t* packet, uint32_t periodId);
std::array<uint8_t, kHeaderSize> MakeFin(uint16_t connectionId, uint32_t sequence);

// A SYN (speedLimit 0) or SYN-ACK into out, which holds packetSize bytes or
// more; ports are the local ports without the terminating 0. The list goes in
// only when the packet size holds it (else it is left out and logged).
// Returns the bytes to transmit.
size_t WriteHandshake(uint8_t* out, PktType type, uint16_t connectionId, uint32_t sequence,
                      uint16_t packetSize, uint32_t speedLimit, std::span<const uint16_t> ports);

// An acknowledgement-type packet into out (room for 16 + 48 + map bytes):
// reports are written when given. Returns the bytes to transmit.
size_t WriteAck(uint8_t* out, PktType type, uint16_t connectionId, uint32_t low, uint32_t high,
                const ReportRecords* reports, std::span<const uint8_t> lossMap);

// The report records of a checked acknowledgement datagram: at most the first
// four whole records of its report section. Returns how many were read.
size_t ReadReports(const uint8_t* datagram, const PacketHeader& header, ReportRecords& out);

// The loss map of a checked acknowledgement datagram (empty for 0xC2).
std::span<const uint8_t> LossMapOf(const uint8_t* datagram, const PacketHeader& header);

}  // namespace Utp3
