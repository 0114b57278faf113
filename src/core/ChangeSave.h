#pragma once

#include <cstdint>
#include <string>

// The save a change made by a local party (API v1, REST, the web UI) passes
// before and after it is made: while the file the change lives in cannot be
// written, the change is refused with the write's error, so that nothing is
// answered as done that a stop would lose. So is every change while what is
// stored now would not read after a restart (AppSecrets::UnsavableReason).
//
// Threads: any; takes the core lock (recursive) for the writes.
namespace ChangeSave {

// The files a change lives in.
enum Keeps : uint8_t {
  kKeepsNothing = 0,
  kKeepsState = 1,     // sync.dat
  kKeepsSettings = 2,  // settings.dat
  kKeepsBoth = kKeepsState | kKeepsSettings,
};

// Writes now the files of keeps; "" when they were written, else the
// refusal's text ("the settings cannot be saved: No space left on device").
std::string SaveKept(Keeps keeps);

}  // namespace ChangeSave
