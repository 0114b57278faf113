/*
 * Turns the two flags into integers of a nested bencoded dictionary and back, both directions
 * sharing the key constants.
 */
#include "fs/FSBridgeOptions.h"

#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kWinKey = "win";
constexpr const char* kUseExtDirInfoKey = "use_ext_dir_info";
constexpr const char* kUseFinalPathKey = "use_get_final_path_name_by_handle";

}  // namespace

FSBridgeOptions FSBridgeOptions::Load(const BencodedDict& params) {
  FSBridgeOptions options;
  const BencEntity* win = params.Find(kWinKey);
  // A "win" of another type counts as missing, and the test has to come before AsDict.
  if (win == nullptr || !win->IsDict()) return options;
  const BencodedDict& flags = win->AsDict();
  // Both fallbacks repeat the struct's initial values; change them together.
  options.use_ext_dir_info = flags.GetIntAsBool(kUseExtDirInfoKey, false);
  options.use_get_final_path_name_by_handle = flags.GetIntAsBool(kUseFinalPathKey, true);
  return options;
}

void FSBridgeOptions::Save(BencStreamWriter& writer) const {
  writer.AddString(kWinKey).AddToken(BencStreamWriter::kDictStart);
  // Bencoding wants dictionary keys in ascending byte order: "use_e..." goes before "use_g...".
  writer.AddString(kUseExtDirInfoKey).AddInt(use_ext_dir_info ? 1 : 0);
  writer.AddString(kUseFinalPathKey).AddInt(use_get_final_path_name_by_handle ? 1 : 0);
  writer.AddToken(BencStreamWriter::kDictEnd);
}
