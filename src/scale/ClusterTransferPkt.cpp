#include "scale/ClusterTransferPkt.h"

#include <cstring>

#include "util/Bencoding.h"
#include "util/BencodedDict.h"
#include "util/LittleEndian.h"

namespace Scaleout {

ClusterTransferPkt ClusterTransferPkt::ReadHeader(const uint8_t* header) {
  ClusterTransferPkt packet;
  packet.command = header[0];
  packet.dataSize = LoadLittleEndian32(header + 4);
  return packet;
}

void ClusterTransferPkt::WriteHeader(uint8_t* header, const ClusterTransferPkt& packet) {
  std::memset(header, 0, kHeaderSize);
  header[0] = packet.command;
  StoreLittleEndian32(header + 4, packet.dataSize);
}

ByteVector ClusterTransferPkt::Make(Command command, const std::string& data) {
  ByteVector bytes;
  bytes.resize(kHeaderSize + data.size());
  ClusterTransferPkt header(command);
  header.dataSize = static_cast<uint32_t>(data.size());
  WriteHeader(bytes.data(), header);
  if (!data.empty()) std::memcpy(bytes.data() + kHeaderSize, data.data(), data.size());
  return bytes;
}

std::string ClusterTransferPkt::Text() const {
  if (data.data == nullptr || dataSize == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(data.data), dataSize);
}

BencEntity ClusterTransferPkt::ProbeDict(const SameStorageCheckRequest& request) {
  BencEntity dict(BENC_DICT);
  dict.InsertInt64("diskdev", static_cast<int64_t>(request.deviceId));
  dict.InsertInt64("diskid", static_cast<int64_t>(request.diskId));
  dict.InsertString("probe", request.probeName.c_str(), request.probeName.size());
  return dict;
}

std::optional<SameStorageCheckRequest> ClusterTransferPkt::ReadProbe(const uint8_t* data,
                                                                     size_t size,
                                                                     const PeerID& requester) {
  if (data == nullptr || size == 0) return std::nullopt;
  const BencEntity value = BencEntity::Parse(reinterpret_cast<const char*>(data), size);
  if (!value.IsDict()) return std::nullopt;
  SameStorageCheckRequest request;
  request.probeName = std::string(value.AsDict().GetStringView("probe"));
  request.creator = requester;
  request.diskId = static_cast<uint64_t>(value.AsDict().GetInt64("diskid", 0));
  request.deviceId = static_cast<uint64_t>(value.AsDict().GetInt64("diskdev", 0));
  return request;
}

}  // namespace Scaleout
