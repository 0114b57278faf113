// An accepting TLS-PSK handler fed a peer's first bytes, split in two at the
// input's first byte: extension 224 and 225 parsing, the identity look-up and
// the direct BIOs must take any input without a crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "net/DiscoverySettings.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/PSKEncryptHandler.h"
#include "net/SyncDiscovery.h"

namespace {

class Sink : public EncryptHandlerReturnPipe {
 public:
  bool WriteDown(const void*, size_t) override { return true; }
  void DeliverUp(const void*, size_t) override {}
  void OnError() override { failed = true; }
  bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto context = std::make_shared<RunContext>();
  static const auto discovery = [] {
    auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    key->SetAllowLegacyPsk(true);
    static DiscoverySettings settings(context->settings.Get(), nullptr, 3);
    return SyncDiscovery::Create(context, key, nullptr, &settings, false, std::nullopt);
  }();
  Sink sink;
  auto memory = std::make_unique<PSKEncryptHandler>(context);
  memory->SetServerMode(true);
  std::unique_ptr<EncryptHandler> handler = memory->CreateDirect(&sink);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  ByteVector input(data, split);
  bool established = handler->Process(input, &sink, true);
  if (!sink.failed) {
    ByteVector rest(data + split, size - split);
    input.insert(input.end(), rest.begin(), rest.end());
    if (!established) {
      established = handler->Process(input, &sink, true);
    } else {
      handler->Decrypt(input.data(), input.size(), &sink);
    }
  }
  return 0;
}
