#pragma once

#include <string>

#include "util/BencEntity.h"

class BencodedDict;
class SyncLogController;

// The UI's "history" request: entries chosen by "start" (a time), "startid",
// "length" and "order" (0 newest first, 1 oldest first), each a text holding
// a decimal or "0x" hexadecimal number.
class HistoryQuery {
 public:
  struct Reply {
    int status = 200;
    // Set with status 500.
    std::string error;
    // A list of entry dictionaries, peer ids as Base32 text.
    BencEntity value{BENC_LIST};
  };

  static Reply Run(SyncLogController& history, const BencodedDict& params, bool shuttingDown);
};
