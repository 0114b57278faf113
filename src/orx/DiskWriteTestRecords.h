#pragma once

#include <string>
#include <vector>

// A note in the agent's storage folder for each disk write test folder that
// may exist: written before the folder is made, removed once it is gone. A
// test the agent did not see to its end (the agent killed, or stopped before
// the clean-up ended) leaves its note, and the next start removes the folder
// the note names. Any thread: each note is one small file, written whole.
class DiskWriteTestRecords {
 public:
  struct Left {
    std::string note;
    std::string folder;
  };

  // Where the notes are kept; empty when the agent has no storage folder.
  static std::string Folder();
  // The note's path for a test folder; empty without a storage folder.
  static std::string NoteFor(const std::string& testFolder);
  // Notes the test folder (an absolute path); the note's path, or empty when
  // it could not be written (logged).
  static std::string Note(const std::string& testFolder);
  static void Remove(const std::string& note);
  // The notes earlier runs left, each with the test folder it names. A note
  // that names no test folder of ours (not absolute, not normal, not a test
  // folder's name, or not the note's own name) is removed, never followed.
  static std::vector<Left> Find();
};
