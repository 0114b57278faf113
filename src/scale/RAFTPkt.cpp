#include "scale/RAFTPkt.h"

#include <cstring>

#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/BencodedDict.h"
#include "util/LittleEndian.h"

namespace Scaleout {

bool RAFTPkt::IsCommand(uint8_t command) {
  return (command >= 1 && command <= 7) || command == 10;
}

RAFTPkt RAFTPkt::ReadHeader(const uint8_t* header) {
  RAFTPkt packet;
  packet.command = header[0];
  packet.dataSize = LoadLittleEndian32(header + 4);
  packet.term.term = LoadLittleEndian32(header + 8);
  packet.term.version = LoadLittleEndian64(header + 16);
  return packet;
}

void RAFTPkt::WriteHeader(uint8_t* header, const RAFTPkt& packet) {
  std::memset(header, 0, kHeaderSize);
  header[0] = packet.command;
  StoreLittleEndian32(header + 4, packet.dataSize);
  StoreLittleEndian32(header + 8, packet.term.term);
  StoreLittleEndian64(header + 16, packet.term.version);
}

ByteVector RAFTPkt::Make(RaftCommand command, const FullRaftTerm& term, const ByteVector& data) {
  ByteVector bytes;
  bytes.resize(kHeaderSize + data.size());
  RAFTPkt header(command, term);
  header.dataSize = static_cast<uint32_t>(data.size());
  WriteHeader(bytes.data(), header);
  if (!data.empty()) std::memcpy(bytes.data() + kHeaderSize, data.data(), data.size());
  return bytes;
}

ByteVector RAFTPkt::VoteReplyData(const std::set<PeerID>& previous, const PeerID& receiver) {
  ByteVector data;
  for (const PeerID& id : previous)
    if (id != receiver) data.insert(data.end(), id.data(), id.data() + PeerID::kSize);
  return data;
}

ByteVector RAFTPkt::ConfigData(const BencodedDict& config) {
  static constexpr const char* kShared[] = {"agents", "config", "name", "peerid", "type", "v"};
  BencEntity shared(BENC_DICT);
  for (const char* key : kShared) {
    if (const BencEntity* value = config.Find(key)) shared.Insert(key, BencEntity(*value));
  }
  return Bencoding::Serialize(shared);
}

RaftMessage RAFTPkt::ToMessage(const RAFTPkt& header, ByteVector data) {
  RaftMessage message;
  message.command = header.command;
  message.term = header.term;
  message.payload = std::move(data);
  return message;
}

RaftMessage RAFTPkt::ToMessage(const RAFTPkt& packet) {
  ByteVector data;
  if (packet.data.data != nullptr && packet.dataSize != 0)
    data.assign(packet.data.data, packet.data.data + packet.dataSize);
  return ToMessage(packet, std::move(data));
}

}  // namespace Scaleout
