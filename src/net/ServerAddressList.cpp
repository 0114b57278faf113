#include "net/ServerAddressList.h"

#include <algorithm>

#include "logging/Log.h"
#include "util/BencStreamWriter.h"

namespace {

// Where a peer id's part that picks a relay group begins: its last 8 bytes.
constexpr size_t kIdPickOffset = 12;

const ServerAddressList::Group& EmptyGroup() {
  static const ServerAddressList::Group kEmpty;
  return kEmpty;
}

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void ServerAddressList::Assign(std::vector<Group> groups) {
  std::erase_if(groups, [](const Group& group) { return group.empty(); });
  groups_ = std::move(groups);
}

void ServerAddressList::WriteBencoded(BencStreamWriter& writer) const {
  writer.AddToken(BencStreamWriter::kListStart);
  for (const Group& group : groups_) {
    writer.AddToken(BencStreamWriter::kDictStart).AddString("addrs");
    writer.AddToken(BencStreamWriter::kListStart);
    for (const ConfigAddress& address : group) writer.AddString(address.HostString().c_str());
    writer.AddToken(BencStreamWriter::kListEnd).AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
}

const ServerAddressList::Group& ServerAddressList::PickByHash(const ByteVector& bytes,
                                                              bool /*noHost*/) const {
  if (groups_.empty() || bytes.empty()) return EmptyGroup();
  if (groups_.size() > 1) {
    // Spreading folders over several groups is not built yet: every folder
    // uses the first group, which every agent of the folder picks alike.
    LogDebug(LogCategory::kNetwork,
             "ServerAddressList: choice among %z groups not built, using the first",
             static_cast<uint64_t>(groups_.size()));
  }
  return groups_.front();
}

const ServerAddressList::Group& ServerAddressList::PickByIds(const uint8_t* firstId,
                                                             const uint8_t* secondId) const {
  if (groups_.empty()) return EmptyGroup();
  const uint64_t mixed =
      ReadLittleEndian64(firstId + kIdPickOffset) ^ ReadLittleEndian64(secondId + kIdPickOffset);
  return groups_[mixed % groups_.size()];
}
