// The lock server's "sl" requests come from the folder's peers: whatever a
// request holds, the server answers or refuses it without a crash, and its
// tree, hashes and dump stay usable. An input that reads as a list is a
// conversation of three peers in turn, so that later requests meet the locks,
// tokens and names earlier ones left; between them the clock moves, time-outs
// run and a version of a file arrives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "shared-locks/SharedLocksServer.h"
#include "tests/shared-locks/LockTestSupport.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UpdateCachedClocks();
  BencEntity input;
  if (Bencoding::ParseInPlace(reinterpret_cast<const char*>(data), size, input) == nullptr) {
    return 0;
  }
  std::vector<const BencEntity*> messages;
  if (input.IsDict()) {
    messages.push_back(&input);
  } else if (input.IsList()) {
    for (size_t i = 0; i < input.AsList().GetCount(); ++i) {
      const BencEntity* item = input.AsList().ElementAt(i);
      if (item != nullptr && item->IsDict()) messages.push_back(item);
    }
  }
  if (messages.empty()) return 0;

  FakeLocksHost host(Sha2Provider::Instance());
  // The second peer joined with the read-only secret.
  host.readOnly.insert(Key(2));
  host.versions["docs/a.txt"] = SLFileVersion(5, Key(1), 5);
  std::shared_ptr<SharedLocksServer> server = SharedLocksServer::Create(host);
  server->SetLockTimeout(1, false);
  size_t turn = 0;
  for (const BencEntity* message : messages) {
    const uint64_t owner = Key(static_cast<uint8_t>(1 + turn++ % 3));
    // The first peer proves write access as a writer does, once; the others
    // prove only what their requests prove.
    if (turn == 1) ProveFakeWriter(*server, owner);
    server->OnMessage(FakeCaller(owner), message->AsDict(),
                      [](const BencodedDict& reply) { (void)reply.Serialize(); });
    server->OnFileVersionEvent(PathVector::FromString("docs/a.txt", '/'),
                               SLFileVersion(static_cast<int64_t>(turn), owner, turn));
    server->OnTick();
  }
  BencEntity dump(BENC_DICT);
  server->DumpLocks(dump.AsDict());
  (void)server->GetTreeHash();
  server->ForceRevoke({"docs", "a.txt"}, 0);
  server->Detach();
  return 0;
}
