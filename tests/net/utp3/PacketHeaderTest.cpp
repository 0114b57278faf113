/*
 * Checks the Utp3 packet header byte by byte: what the writers produce, what the readers take back
 * and which datagrams the receive check accepts. Expected bytes are given as Python struct
 * expressions, so a layout mistake shared by the reader and the writer still shows up. Small
 * helpers build filled buffers and datagrams, and no state passes from one test to the next. The
 * last two tests cover packet size negotiation and sequence number comparison.
 */
#include "net/utp3/PacketHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/utp3/SequenceNumber.h"
#include "support/LogCapture.h"
#include "support/PythonStruct.h"
#include "util/ByteVector.h"

namespace {

using Utp3::PacketHeader;
using Utp3::PktType;

ByteVector PacketHeaderFilled(size_t size, uint8_t fill) {
  ByteVector bytes;
  bytes.resize(size);
  std::fill(bytes.begin(), bytes.end(), fill);
  return bytes;
}

// Both pointers must lie in one buffer with begin not after end, because the difference is cast to
// an unsigned size.
ByteVector PacketHeaderSpan(const uint8_t* begin, const uint8_t* end) {
  return ByteVector(begin, static_cast<size_t>(end - begin));
}

ByteVector PacketHeaderDatagram(uint8_t type, uint16_t word8, uint16_t word10, size_t length) {
  ByteVector datagram = PacketHeaderFilled(length, 0);
  PacketHeader header;
  header.type = type;
  header.word8 = word8;
  header.word10 = word10;
  // Write fills 16 bytes, so a shorter datagram gets just its type byte, and an empty one is left
  // untouched.
  if (length >= Utp3::kHeaderSize)
    header.Write(datagram.data());
  else if (length > 0)
    datagram[0] = type;
  return datagram;
}

struct PacketHeaderCheckCase {
  const char* name;
  uint8_t type;
  uint16_t word8;
  uint16_t word10;
  size_t length;
  bool isUtp3;
};

TEST(PacketHeaderTest, ReceiveCheckTakesOnlyWholeUtp3Packets) {
  // The words count as lengths only for some types. Data needs 16 + word8 bytes (16 + 1000 =
  // 1016), a SYN 16 + word10 (16 + 8 = 24), an acknowledgement 16 + both (16 + 4 + 48 = 68). FIN
  // and reset ignore them, so 0xFFFF in each still passes with 16 bytes.
  const PacketHeaderCheckCase cases[] = {
      {"data one byte short of a header", 0xBF, 0, 0, 15, false},
      {"data short of its announced payload", 0xBF, 1000, 0, 1015, false},
      {"data with its whole payload", 0xBF, 1000, 0, 1016, true},
      {"data longer than announced", 0xBF, 1000, 0, 1500, true},
      {"type below the range", 0xBE, 0, 0, 1500, false},
      {"type above the range", 0xC9, 0, 0, 1500, false},
      {"bare FIN", 0xC0, 0xFFFF, 0xFFFF, 16, true},
      {"bare reset", 0xC1, 0xFFFF, 0xFFFF, 16, true},
      {"SYN short of its port list", 0xC3, 0x0570, 8, 23, false},
      {"SYN with its port list", 0xC4, 0x0570, 8, 24, true},
      {"acknowledgement short of map and reports", 0xC2, 4, 48, 67, false},
      {"acknowledgement with map and reports", 0xC8, 4, 48, 68, true},
      {"Bloom acknowledgement adds both lengths", 0xC7, 0xFFFF, 0xFFFF, 200, false},
  };
  for (const PacketHeaderCheckCase& c : cases) {
    const ByteVector datagram = PacketHeaderDatagram(c.type, c.word8, c.word10, c.length);
    EXPECT_EQ(Utp3::IsUtp3Datagram(datagram.data(), datagram.size()), c.isUtp3) << c.name;
  }
}

TEST(PacketHeaderTest, HeaderFieldsAreLittleEndianAtTheirOffsets) {
  const ByteVector bytes =
      PythonBytes("struct.pack('<BBHIHHI', 0xBF, 0, 0xBEEF, 0x01020304, 1376, 0x0506, 0x0708)");
  const PacketHeader header = PacketHeader::Read(bytes.data());
  EXPECT_EQ(header.Type(), PktType::Data);
  EXPECT_EQ(header.connectionId, 0xBEEF);
  EXPECT_EQ(header.sequence, 0x01020304u);
  EXPECT_EQ(header.PayloadLength(), 1376);
  // The period id is the four bytes from offset 10, here 06 05 08 07, and so overlaps the last two
  // header fields.
  EXPECT_EQ(header.PeriodId(), 0x07080506u);
  // The 0xAA fill exposes a byte that Write skips, including those that must be zero.
  ByteVector written = PacketHeaderFilled(Utp3::kHeaderSize, 0xAA);
  header.Write(written.data());
  EXPECT_EQ(written, bytes);
}

TEST(PacketHeaderTest, ResetFinAndDataCarryOnlyTheirFields) {
  const auto reset = Utp3::MakeReset(0x1234);
  EXPECT_EQ(ByteVector(reset.data(), reset.size()),
            PythonBytes("struct.pack('<BBH12x', 0xC1, 0, 0x1234)"));

  const auto fin = Utp3::MakeFin(0x0102, 0xFFFFFFFF);
  EXPECT_EQ(ByteVector(fin.data(), fin.size()),
            PythonBytes("struct.pack('<BBHI8x', 0xC0, 0, 0x0102, 0xFFFFFFFF)"));

  ByteVector data = PacketHeaderFilled(Utp3::kHeaderSize + 3, 0);
  Utp3::WriteDataHeader(data.data(), 7, 0x10, 3);
  Utp3::StampPeriodId(data.data(), 0x00ABCDEF);
  data[16] = 'a';
  data[17] = 'b';
  data[18] = 'c';
  EXPECT_EQ(data,
            PythonBytes("struct.pack('<BBHIHIH', 0xBF, 0, 7, 0x10, 3, 0xABCDEF, 0) + b'abc'"));
  // The 16 header bytes and the announced payload of 3 make 19, the size of the buffer.
  EXPECT_EQ(Utp3::TransmittedLength(PacketHeader::Read(data.data())), data.size());
}

TEST(PacketHeaderTest, HandshakeCarriesThePortListOnlyWhenItFits) {
  const uint16_t ports[] = {40000, 40001, 40002};
  ByteVector out = PacketHeaderFilled(1488, 0);
  // Three ports take 6 bytes, but the list is padded with a zero port to 8, and that padded length
  // goes into the header: 24 bytes in all.
  const size_t synAck =
      Utp3::WriteHandshake(out.data(), PktType::SynAck, 0x0A0B, 99, 1488, 867, ports);
  EXPECT_EQ(
      PacketHeaderSpan(out.data(), out.data() + synAck),
      PythonBytes(
          "struct.pack('<BBHIHHI4H', 0xC4, 0, 0x0A0B, 99, 1488, 8, 867, 40000, 40001, 40002, 0)"));

  LogCapture log(0xFFFFFFFFu);
  ByteVector small = PacketHeaderFilled(32, 0);
  // A packet size of 16 is used up by the header, so the list is dropped and its length written as
  // 0.
  const size_t syn = Utp3::WriteHandshake(small.data(), PktType::Syn, 5, 1, 16, 0, ports);
  EXPECT_EQ(PacketHeaderSpan(small.data(), small.data() + syn),
            PythonBytes("struct.pack('<BBHIHHI', 0xC3, 0, 5, 1, 16, 0, 0)"));
  EXPECT_TRUE(log.Contains("MTU is too low, failed to write local port list, multiport mode off"));

  const size_t bare = Utp3::WriteHandshake(small.data(), PktType::Syn, 5, 1, 0x0578, 0, {});
  EXPECT_EQ(PacketHeaderSpan(small.data(), small.data() + bare),
            PythonBytes("struct.pack('<BBHIHHI', 0xC3, 0, 5, 1, 0x578, 0, 0)"));
}

TEST(PacketHeaderTest, AcknowledgementCarriesReportsThenMap) {
  // The unused fourth record stays zero, yet it is sent and counted when read back. Four records
  // of 12 bytes make the 48 in the header.
  const Utp3::ReportRecords reports = {{{9, 0, 100}, {8, 5000, 64}, {7, 0xFFFFFFFF, 1}, {0, 0, 0}}};
  const uint8_t map[] = {3, 0x00, 1, 0x05};
  ByteVector out = PacketHeaderFilled(Utp3::kHeaderSize + Utp3::kReportSize + sizeof(map), 0xAA);
  const size_t length =
      Utp3::WriteAck(out.data(), PktType::SackRleLast, 0x77, 0, 1000, &reports, map);
  EXPECT_EQ(length, out.size());
  EXPECT_EQ(out, PythonBytes("struct.pack('<BBHIHHI12I4B', 0xC8, 0, 0x77, 0, 4, 48, 1000, "
                             "9, 0, 100, 8, 5000, 64, 7, 0xFFFFFFFF, 1, 0, 0, 0, 3, 0, 1, 5)"));
  const PacketHeader header = PacketHeader::Read(out.data());
  Utp3::ReportRecords read{};
  EXPECT_EQ(Utp3::ReadReports(out.data(), header, read), 4u);
  EXPECT_EQ(read, reports);
  const auto lossMap = Utp3::LossMapOf(out.data(), header);
  EXPECT_EQ(ByteVector(lossMap.data(), lossMap.size()), ByteVector(map, sizeof(map)));

  // A report section that is no whole number of records: only whole ones
  // are read, and never more than four.
  ByteVector odd = PythonBytes("struct.pack('<BBHIHHI', 0xC2, 0, 1, 0, 0, 30, 5) + bytes(30)");
  // 30 bytes hold two records of 12; the other 6 are ignored.
  EXPECT_EQ(Utp3::ReadReports(odd.data(), PacketHeader::Read(odd.data()), read), 2u);
  ByteVector wide = PythonBytes("struct.pack('<BBHIHHI', 0xC2, 0, 1, 0, 0, 60, 5) + bytes(60)");
  // 60 bytes would hold five records, but ReportRecords has room for four.
  EXPECT_EQ(Utp3::ReadReports(wide.data(), PacketHeader::Read(wide.data()), read), 4u);
  EXPECT_TRUE(Utp3::LossMapOf(wide.data(), PacketHeader::Read(wide.data())).empty());

  // The buffer still holds the previous acknowledgement, so only the returned length is compared.
  const size_t bare = Utp3::WriteAck(out.data(), PktType::Ack, 0x77, 0, 41, nullptr, {});
  EXPECT_EQ(PacketHeaderSpan(out.data(), out.data() + bare),
            PythonBytes("struct.pack('<BBHIHHI', 0xC2, 0, 0x77, 0, 0, 0, 41)"));
}

TEST(PacketHeaderTest, PacketSizeIsTheSmallerRoundedToSixteen) {
  // The smaller value, 1400, is rounded down to 87 × 16 = 1392.
  EXPECT_EQ(Utp3::NegotiatePacketSize(1488, 1400), 1392);
  EXPECT_EQ(Utp3::NegotiatePacketSize(1392, 1500), 1392);
  EXPECT_EQ(Utp3::NegotiatePacketSize(1392, 1392), 1392);
  // Anything below 16 rounds down to 0, which callers must expect as a result.
  EXPECT_EQ(Utp3::NegotiatePacketSize(1392, 15), 0);
}

TEST(PacketHeaderTest, SequenceNumbersCompareAcrossTheWrap) {
  struct {
    uint32_t a, b;
    bool aBeforeB, bBeforeA;
    // Steps forward from a to b modulo 2^32: from 0xFFFFFFFE to 2 is 4. Up to 0x7FFFFFFF steps a
    // is before b; at exactly 0x80000000 neither is before the other, so two false answers don't
    // prove the numbers equal.
    uint32_t distance;
  } const cases[] = {
      {0xFFFFFFFE, 0x00000002, true, false, 4},
      {0x80000001, 0x00000000, true, false, 0x7FFFFFFF},
      {0x00000000, 0x80000000, false, false, 0x80000000},
      {5, 5, false, false, 0},
      {5, 6, true, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utp3::SequenceNumber::IsBefore(c.a, c.b), c.aBeforeB) << c.a << " " << c.b;
    EXPECT_EQ(Utp3::SequenceNumber::IsBefore(c.b, c.a), c.bBeforeA) << c.a << " " << c.b;
    EXPECT_EQ(Utp3::SequenceNumber::Distance(c.a, c.b), c.distance) << c.a << " " << c.b;
  }
  // 3 is numerically smaller but lies four steps past 0xFFFFFFFF, so a plain maximum would pick
  // the wrong one.
  EXPECT_EQ(Utp3::SequenceNumber::Later(0xFFFFFFFF, 3), 3u);
}

}  // namespace
