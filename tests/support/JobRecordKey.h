#pragma once

#include <cstring>
#include <string>

#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"

// A hand-made transfer job record's key: the secret as the job id, which
// the record's load falls back to when the stored key cannot be read (a
// secret that the agent never protected cannot), and the window keys that
// mark the record as written in the current state numbering.
inline void InsertJobRecordKey(BencodedDict& record, const std::string& secret) {
  record.InsertString("job_id", UpperHex(secret.data(), secret.size()));
  BencEntity key(BENC_DICT);
  key.AsDict().InsertString("secret", "unprotected");
  record.Insert("key", std::move(key));
  record.InsertInt("script_execution_window_start", -1);
  record.InsertInt("script_execution_window_duration", -1);
}
