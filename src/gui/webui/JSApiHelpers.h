#pragma once

#include <cstdint>
#include <string>

class BaseTransfer;
class BencodedDict;

// The text of a request parameter; null when it is missing or no text.
const std::string* JSApiTextParam(const BencodedDict& params, const char* name);
// A switch parameter: ParseBoolString of its text; fallback when it is
// missing or no text.
bool JSApiBoolParam(const BencodedDict& params, const char* name, bool fallback = false);
// A download or upload limit of the actions: -1 (none) or 1 and more, as
// decimal text within 32 bits; false, rate unchanged, for anything else.
bool JSApiParseRate(const std::string& text, int32_t& rate);
// A global switch as the core manager's settings give it; false without a
// core manager.
bool JSApiGlobalBool(uint32_t key);

// The transfer a script-interface request names: with "isfolder" false, the
// transfer job of that "id", else the sync folder of that "id"; null for a
// missing, unparsable or zero id. The caller holds the core lock.
BaseTransfer* FindTransferForRequest(const BencodedDict& params);
// Any transfer, folder or job, whose id the request's "id" gives; null for a
// missing, unparsable, zero or unknown id. The caller holds the core lock.
BaseTransfer* FindAnyTransferForRequest(const BencodedDict& params);
