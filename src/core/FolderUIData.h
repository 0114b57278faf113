#pragma once

class BencStreamWriter;
class BencodedDict;
class SyncFolder;

// What a sync folder keeps only for the user interface, across restarts:
// whether the notice about changes made in a read-only folder was shown.
// Owned by its folder, saved with the folder's state. Core thread only.
class FolderUIData {
 public:
  // A new folder's data: the notice not shown.
  explicit FolderUIData(const SyncFolder* folder) : folder_(folder) {}
  // Saved data: shown only for the integer 1.
  FolderUIData(const BencodedDict& saved, const SyncFolder* folder);

  // Appends {"wasRoChangesNotifShown": 0 or 1}.
  void Save(BencStreamWriter& writer) const;

  // Meant for read-only folders: on a folder that may write, an assertion
  // is logged and the flag still read or stored.
  bool GetRoChangesNotifShown() const;
  void SetRoChangesNotifShown(bool shown);

 private:
  void CheckReadOnlyFolder() const;

  bool wasRoChangesNotifShown_ = false;
  const SyncFolder* folder_;  // not owned; may be null
};
