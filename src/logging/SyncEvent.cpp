#include "logging/SyncEvent.h"

#include "util/Base32.h"
#include "util/BencodedDict.h"

BencEntity SyncEvent::ToDict(bool peerIdAsBase32) const {
  BencEntity dict(BENC_DICT);
  if (folder != nullptr) {
    BencodedDict& holder = *dict.AsDict().InsertDict("folder");
    holder.InsertInt64("id", folder->id);
    holder.InsertString("name", folder->name);
  }
  dict.AsDict().InsertInt64("id", id);
  dict.AsDict().InsertString("msg", message);
  if (peer != nullptr) {
    BencodedDict& holder = *dict.AsDict().InsertDict("peer");
    if (peerIdAsBase32) {
      holder.InsertString("id", EncodeBase32(peer->id.data(), peer->id.size()));
    } else {
      holder.InsertBytes("id", peer->id.data(), peer->id.size());
    }
    holder.InsertString("name", peer->name);
  }
  dict.AsDict().InsertInt64("timestamp", timestamp);
  dict.AsDict().InsertInt("type", type);
  return dict;
}
