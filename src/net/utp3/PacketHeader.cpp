#include "net/utp3/PacketHeader.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/LittleEndian.h"

namespace Utp3 {

bool IsAckType(uint8_t type) {
  return type == static_cast<uint8_t>(PktType::Ack) ||
         (type >= static_cast<uint8_t>(PktType::SackBitmap) &&
          type <= static_cast<uint8_t>(PktType::SackRleLast));
}

PacketHeader PacketHeader::Read(const uint8_t* data) {
  PacketHeader header;
  header.type = data[0];
  header.connectionId = LoadLittleEndian16(data + 2);
  header.sequence = LoadLittleEndian32(data + 4);
  header.word8 = LoadLittleEndian16(data + 8);
  header.word10 = LoadLittleEndian16(data + 10);
  header.word12 = LoadLittleEndian32(data + 12);
  return header;
}

void PacketHeader::Write(uint8_t* out) const {
  out[0] = type;
  out[1] = 0;
  StoreLittleEndian16(out + 2, connectionId);
  StoreLittleEndian32(out + 4, sequence);
  StoreLittleEndian16(out + 8, word8);
  StoreLittleEndian16(out + 10, word10);
  StoreLittleEndian32(out + 12, word12);
}

namespace {

// The bytes the variable part of a packet of this header needs after the header.
size_t Utp3AnnouncedLength(const PacketHeader& header) {
  switch (header.Type()) {
    case PktType::Data:
      return header.word8;
    case PktType::Syn:
    case PktType::SynAck:
      return header.word10;
    case PktType::Fin:
    case PktType::Reset:
      return 0;
    default:
      return static_cast<size_t>(header.word8) + header.word10;
  }
}

}  // namespace

bool IsUtp3Datagram(const uint8_t* data, size_t length) {
  if (length < kHeaderSize) return false;
  if (data[0] < static_cast<uint8_t>(PktType::Data) ||
      data[0] > static_cast<uint8_t>(PktType::SackRleLast))
    return false;
  return length >= kHeaderSize + Utp3AnnouncedLength(PacketHeader::Read(data));
}

size_t TransmittedLength(const PacketHeader& header) {
  return kHeaderSize + Utp3AnnouncedLength(header);
}

uint16_t NegotiatePacketSize(uint16_t own, uint16_t offered) {
  return static_cast<uint16_t>(std::min(own, offered) & ~0xFu);
}

std::array<uint8_t, kHeaderSize> MakeReset(uint16_t connectionId) {
  std::array<uint8_t, kHeaderSize> packet{};
  PacketHeader header;
  header.type = static_cast<uint8_t>(PktType::Reset);
  header.connectionId = connectionId;
  header.Write(packet.data());
  return packet;
}

void WriteDataHeader(uint8_t* out, uint16_t connectionId, uint32_t sequence,
                     uint16_t payloadLength) {
  PacketHeader header;
  header.type = static_cast<uint8_t>(PktType::Data);
  header.connectionId = connectionId;
  header.sequence = sequence;
  header.word8 = payloadLength;
  header.Write(out);
}

void StampPeriodId(uint8_t* packet, uint32_t periodId) {
  StoreLittleEndian32(packet + 10, periodId);
}

std::array<uint8_t, kHeaderSize> MakeFin(uint16_t connectionId, uint32_t sequence) {
  std::array<uint8_t, kHeaderSize> packet{};
  PacketHeader header;
  header.type = static_cast<uint8_t>(PktType::Fin);
  header.connectionId = connectionId;
  header.sequence = sequence;
  header.Write(packet.data());
  return packet;
}

size_t WriteHandshake(uint8_t* out, PktType type, uint16_t connectionId, uint32_t sequence,
                      uint16_t packetSize, uint32_t speedLimit, std::span<const uint16_t> ports) {
  PacketHeader header;
  header.type = static_cast<uint8_t>(type);
  header.connectionId = connectionId;
  header.sequence = sequence;
  header.word8 = packetSize;
  header.word12 = speedLimit;
  if (!ports.empty()) {
    const size_t listLength = (ports.size() + 1) * 2;
    if (packetSize < listLength + kHeaderSize) {
      LogDebug(LogCategory::kNetwork,
               "MTU is too low, failed to write local port list, multiport mode off");
    } else {
      uint8_t* list = out + kHeaderSize;
      for (uint16_t port : ports) {
        StoreLittleEndian16(list, port);
        list += 2;
      }
      StoreLittleEndian16(list, 0);
      header.word10 = static_cast<uint16_t>(listLength);
    }
  }
  header.Write(out);
  return TransmittedLength(header);
}

size_t WriteAck(uint8_t* out, PktType type, uint16_t connectionId, uint32_t low, uint32_t high,
                const ReportRecords* reports, std::span<const uint8_t> lossMap) {
  PacketHeader header;
  header.type = static_cast<uint8_t>(type);
  header.connectionId = connectionId;
  header.sequence = low;
  header.word8 = static_cast<uint16_t>(lossMap.size());
  header.word10 = reports != nullptr ? static_cast<uint16_t>(kReportSize) : 0;
  header.word12 = high;
  header.Write(out);
  uint8_t* cursor = out + kHeaderSize;
  if (reports != nullptr) {
    for (const ReportRecord& record : *reports) {
      StoreLittleEndian32(cursor, record.periodId);
      StoreLittleEndian32(cursor + 4, record.rate);
      StoreLittleEndian32(cursor + 8, record.count);
      cursor += kReportRecordSize;
    }
  }
  if (!lossMap.empty()) std::memcpy(cursor, lossMap.data(), lossMap.size());
  return TransmittedLength(header);
}

size_t ReadReports(const uint8_t* datagram, const PacketHeader& header, ReportRecords& out) {
  const size_t count =
      std::min<size_t>(header.ReportLength() / kReportRecordSize, kReportRecordCount);
  const uint8_t* cursor = datagram + kHeaderSize;
  for (size_t i = 0; i < count; ++i, cursor += kReportRecordSize) {
    out[i] = {LoadLittleEndian32(cursor), LoadLittleEndian32(cursor + 4),
              LoadLittleEndian32(cursor + 8)};
  }
  return count;
}

std::span<const uint8_t> LossMapOf(const uint8_t* datagram, const PacketHeader& header) {
  if (header.Type() == PktType::Ack) return {};
  return {datagram + kHeaderSize + header.ReportLength(), header.MapLength()};
}

}  // namespace Utp3
