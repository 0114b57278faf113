/*
 * Turns the received login bytes into either a path with its requisites or an error code; a failed
 * call leaves parsed untouched.
 */
#include "torrent/PeerLoginData.h"

#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"

bool PeerLoginData::Parse() {
  BencEntity login;
  if (bytes.empty() ||
      Bencoding::ParseInPlace(reinterpret_cast<const char*>(bytes.data()), bytes.size(), login,
                              ParseBounds::kTorrentWire.treeBytes) == nullptr ||
      !login.IsDict()) {
    return false;
  }
  // A string "f" wins when both keys are present; an "f" of another type falls through to "error".
  if (const BencEntity* file = login.Find("f"); file != nullptr && file->IsString()) {
    path = std::string(file->GetStringView());
    requisites = TorrentLoginRequisites(login.AsDict());
  } else if (const BencEntity* name = login.Find("error"); name != nullptr && name->IsString()) {
    error = SyncErrorFromName(std::string(name->GetStringView()).c_str());
  } else {
    return false;
  }
  parsed = true;
  return true;
}
