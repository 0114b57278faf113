#pragma once

class BencodedDict;
class BencStreamWriter;

// The two option flags of a folder's storage bridge, kept in the folder's
// configuration under "fs_bridge_params" as the dictionary "win". No bridge
// of this platform acts on them; the files controller keeps them so that the
// configuration reads back as it was written. A plain value.
struct FSBridgeOptions {
  bool use_ext_dir_info = false;
  bool use_get_final_path_name_by_handle = true;

  // From the "fs_bridge_params" dictionary: "win" must be a dictionary of
  // integers, else the defaults hold; a missing flag keeps its default.
  static FSBridgeOptions Load(const BencodedDict& params);
  // Writes the key "win" and its dictionary into the dictionary the caller
  // has opened for "fs_bridge_params".
  void Save(BencStreamWriter& writer) const;
};
