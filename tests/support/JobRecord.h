#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"

// A hand-made transfer job record of the type in the state, in the current
// state numbering (its version and the window keys that mark it). The key:
// with inClear the secret as it stands, which an agent reads so only while
// it has no key of its own to protect what it stores (a first start); else
// the secret as the job id, which the load falls back to when the stored
// key cannot be read, whatever the agent's own key.
inline BencEntity MakeJobRecord(int32_t type, int32_t state, const std::string& secret,
                                bool inClear = false) {
  BencEntity record(BENC_DICT);
  BencodedDict& dict = record.AsDict();
  dict.InsertInt("job_type", type);
  dict.InsertInt("job_state", state);
  dict.InsertInt("job_state_version", 18);
  dict.InsertInt("script_execution_window_start", -1);
  dict.InsertInt("script_execution_window_duration", -1);
  if (!inClear) dict.InsertString("job_id", UpperHex(secret.data(), secret.size()));
  BencEntity key(BENC_DICT);
  key.AsDict().InsertString("secret", inClear ? secret : std::string("unprotected"));
  dict.Insert("key", std::move(key));
  return record;
}
