#pragma once

#include <cstddef>
#include <string>

#include "util/BencEntity.h"

// The event tap, a test facility: when the configuration names a tap, the
// agent writes one JSON line per event at a few fixed points (the core's
// one-second tick, job and torrent state changes, archive clean-up, file
// moves) to the harness and blocks until the harness answers with a JSON
// text. Without a tap nothing is opened and every event point goes on at once.
//
// The harness makes two FIFOs in a folder private to the agent's user:
// "<name>-a2t" (agent to harness) and "<name>-t2a" (harness to agent).
//
// Threads: Open at start-up, before the event points run. Exchange from any
// thread: a mutex covers a whole exchange, so a harness that does not answer
// holds every event point. The tap goes off for good after a failed open or
// write.
namespace Interceptor {

// Replies longer than this are read to their end and dropped as unparsable.
constexpr size_t kMaxReplySize = 64 * 1024;

// Opens "<folder>/<name>-a2t" for writing, then "<folder>/<name>-t2a" for
// reading; each open waits until the harness has opened the other end, so the
// harness opens a2t for reading and t2a for writing. Does nothing for an
// empty name. Refused: a name holding "/", a folder that is not the agent
// user's own with no access for others, anything but a FIFO of that user
// (links are not followed). True when the tap is on; a failure logs
// "INTERCEPTOR: Failed to open pipe (<errno>)".
bool Open(const std::string& name, const std::string& folder);

// Event points check this first; when the tap is off they send nothing and
// read the reply as an empty dictionary.
bool IsOpen();

// Writes the message and a newline, then returns the harness's reply: the
// bytes that arrive in one burst, read as JSON. A reply that is not a
// dictionary, and every failure, gives an empty dictionary; a failed write
// turns the tap off.
BencEntity Exchange(const void* message, size_t length);

// Turns the tap off: both FIFOs are closed.
void Close();

}  // namespace Interceptor
