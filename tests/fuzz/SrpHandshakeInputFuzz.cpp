// An SRP handler fed a peer's handshake bytes, split in two at the input's
// second byte. The first byte chooses the role and, for the accepting side,
// whether a well-formed first message of a known share comes first, so that
// the later messages (and the SRP engine behind them) see any input too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "crypto/Secrets.h"
#include "net/DiscoverySettings.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/SyncDiscovery.h"
#include "net/SyncEncryptHandler.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

class SrpFuzzSink : public EncryptHandlerReturnPipe {
 public:
  bool WriteDown(const void*, size_t) override { return true; }
  void DeliverUp(const void*, size_t) override {}
  void OnError() override { failed = true; }
  bool failed = false;
};

ByteVector SrpFuzzHello(const FolderKey& key) {
  BencEntity hello(BENC_DICT);
  hello.AsDict().InsertByteVector("share", key.GetShareId());
  hello.AsDict().InsertString("nonce", "0123456789abcdef");
  const ByteVector body = Bencoding::Serialize(hello);
  ByteVector message(reinterpret_cast<const uint8_t*>("TEMRI\0"), 6);
  for (int shift = 24; shift >= 0; shift -= 8) {
    message.push_back(static_cast<uint8_t>(body.size() >> shift));
  }
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto context = std::make_shared<RunContext>();
  static const auto key = [] {
    auto made =
        FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"), 2);
    made->SetSrpPermission(1);
    return made;
  }();
  static DiscoverySettings settings(context->settings.Get(), nullptr, 3);
  static const auto discovery =
      SyncDiscovery::Create(context, key, nullptr, &settings, false, std::nullopt);
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  SrpFuzzSink sink;
  const bool server = (mode & 1) == 0;
  auto handler = server ? std::make_unique<SyncEncryptHandler>(context)
                        : std::make_unique<SyncEncryptHandler>(key, PeerID(), true);
  handler->SetServerMode(server);
  ByteVector input;
  if (server && (mode & 2) != 0) input = SrpFuzzHello(*key);
  bool established = handler->Process(input, &sink, true);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  for (const auto& [begin, count] :
       {std::pair{data, split}, std::pair{data + split, size - split}}) {
    if (sink.failed) break;
    if (established) {
      handler->Decrypt(begin, count, &sink);
      continue;
    }
    input.insert(input.end(), begin, begin + count);
    established = handler->Process(input, &sink, true);
  }
  return 0;
}
