// Texts of the known-hosts setting (from the console and the API) and LAN
// datagrams: the host pattern over any text, and the sync packet's readers
// over any bytes, must take any input without a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/KnownHosts.h"
#include "net/SyncPacket.h"
#include "util/BencEntity.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KnownHosts hosts(nullptr);
  hosts.SetHostsFromText(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& host : hosts.GetHosts()) Check(host->GetPort() != 0);

  const int32_t detected = SyncPacket::Detect(data, size);
  const int32_t kind = SyncPacket::GetKind(data, size);
  Check(detected == 2 ? size < SyncPacket::kMagicLength : (detected == 1) == (kind != 0));
  BencEntity body;
  if (SyncPacket::ParseBody(data, size, body)) Check(body.IsDict() && kind >= 0);
  return 0;
}
