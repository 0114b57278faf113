#pragma once

#include <string>
#include <string_view>

#include "crypto/Secrets.h"
#include "util/BencodedDict.h"

// The record helpers that the five credentials types share: secrets go into
// records only in their stored form, under the settings key.
namespace CredentialsRecord {

// Makes the settings key when none is installed yet (a first start before
// the state's key is saved), so that no record holds a secret in the clear.
void EnsureSettingsKey();
// The stored form of secret under key; the temporary copy is wiped.
void WriteSecret(BencodedDict& record, const char* key, const Secrets::String& secret);
// secret takes the stored form under key (empty when absent or no string).
void ReadSecret(const BencodedDict& record, const char* key, Secrets::String& secret);
// The text under key, empty when absent or no string.
std::string ReadText(const BencodedDict& record, const char* key);
// "useSSL" of a console record: "https" when true, "http" when false;
// proto unchanged without the key.
void ReadUseSsl(const BencodedDict& record, std::string& proto);

}  // namespace CredentialsRecord
