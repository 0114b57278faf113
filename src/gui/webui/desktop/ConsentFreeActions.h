#pragma once

#include <set>
#include <string>

// The actions a page may call before the user has accepted the terms of use:
// those that show the terms, the language and the version and record the
// acceptance. Built before main, only read afterwards; names match exactly.
const std::set<std::string>& ConsentFreeActions();

// The refusal of every other action until then (status 500).
inline constexpr const char* kNeedConsentError = "Need to agree with the user terms";

// Whether the user has accepted the terms (is_firstrun_window_shown).
bool IsUserTermsAccepted();
