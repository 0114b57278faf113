#pragma once

#include <functional>
#include <string>

namespace Utp3 {

// The one destination of the engine's own log texts (the in-memory trace's
// dump): at start a writer to standard output, then the event handler of
// the context that installed itself last.
//
// Threads: any thread writes; the swap and the write take one mutex, so a
// context that goes away takes its sink with it safely.
using LogSinkFunction = std::function<void(const std::string&)>;

void WriteToLogSink(const std::string& text);
// owner identifies who installed the sink, for ResetLogSink.
void SetLogSink(const void* owner, LogSinkFunction sink);
// Back to standard output, when owner's sink is the current one.
void ResetLogSink(const void* owner);

}  // namespace Utp3
