#include "scale/ClusterAlignment.h"

#include <cstdio>

#include "util/BigEndian.h"
#include "util/PacketBuffer.h"

namespace Scaleout {

namespace {

// Room in front of a frame: its length and the layers below.
constexpr size_t kLengthSize = 4;
constexpr size_t kLowerHeadroom = 40;
constexpr size_t kFirstBuffer = 1024;

}  // namespace

std::shared_ptr<AlignmentConnection> AlignmentConnection::Wrap(AlignmentConnection* connection) {
  return std::shared_ptr<AlignmentConnection>(
      connection, [](AlignmentConnection* pipe) { DataPipe::Delete(pipe); });
}

void AlignmentConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                              SocketPipe::WriteContinue* next) {
  ReadFramedPackets(received, next);
}

bool AlignmentConnection::AcceptFrameLength(uint32_t length) {
  if (length <= kMaxFrameSize) return true;
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "AlignmentConnection",
                                             "frame of " + std::to_string(length) +
                                                 " bytes above the limit"));
  return false;
}

bool AlignmentConnection::SendDict(const BencodedDict& dict) {
  const State state = DeliveredState();
  if (state != kConnected && state != kReady) return false;
  bool refused = false;
  PacketBuffer buffer(kFirstBuffer, [this, &refused](size_t capacity) {
    PacketSpan span = AllocSendSpan(capacity, kLengthSize + kLowerHeadroom);
    if (span.data == nullptr) {
      refused = true;
      return PacketBuffer::HeapAllocator(kLengthSize + kLowerHeadroom)(capacity);
    }
    return PacketArea{span.data, std::move(span.owner)};
  });
  BencodedDict::SerializeToSpan(buffer, dict.AsEntity());
  if (refused) {
    Log("send buffer refused, member list dropped");
    return false;
  }
  PacketSpan span = buffer.Finish();
  StoreBigEndian32(span.data - kLengthSize, static_cast<uint32_t>(span.length));
  span.data -= kLengthSize;
  span.length += kLengthSize;
  SendMT(std::move(span));
  return true;
}

std::map<PeerID, std::set<PeerID>> DivideAlignment(const std::set<PeerID>& keys,
                                                   const std::vector<PeerID>& remote) {
  std::map<PeerID, std::set<PeerID>> table;
  for (const PeerID& key : keys) table.emplace(key, std::set<PeerID>());
  const size_t n = remote.size();
  const size_t k = keys.size();
  if (n == 0 || k == 0) return table;
  size_t p = 0;
  size_t j = 0;
  for (auto& [key, set] : table) {
    const size_t bound = (j + 1) * n;
    set.insert(remote[p / k]);
    while (p + k < bound) {
      p += k;
      set.insert(remote[p / k]);
    }
    if (p + k == bound) p = bound;
    ++j;
  }
  return table;
}

std::string AlignmentText(const std::map<PeerID, std::set<PeerID>>& table) {
  std::string text;
  char id[8];
  for (const auto& [key, set] : table) {
    if (!text.empty()) text += "; ";
    std::snprintf(id, sizeof id, "%04X", key.ShortTag());
    text += "{ ";
    text += id;
    text += ": ";
    bool first = true;
    for (const PeerID& member : set) {
      if (!first) text += ", ";
      first = false;
      std::snprintf(id, sizeof id, "%04X", member.ShortTag());
      text += id;
    }
    text += " }";
  }
  return text;
}

bool ReadMemberList(const BencodedDict& dict, std::vector<PeerID>* members) {
  const BencEntity* list = dict.Find("members");
  if (list == nullptr || !list->IsList()) return false;
  members->clear();
  for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
    const BencEntity* element = list->AsList().ElementAt(i);
    std::string_view bytes;
    if (element != nullptr && element->IsString()) bytes = element->GetStringView();
    members->push_back(bytes.size() == PeerID::kSize
                           ? PeerID::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               PeerID::kSize)
                           : PeerID());
  }
  return true;
}

}  // namespace Scaleout
