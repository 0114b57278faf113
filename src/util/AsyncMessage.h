#pragma once

// A message for the person running the agent, shown without blocking the
// caller. The agent has no desktop: the message goes to the log as one line,
// "<title>: <text>". Any thread; one message at a time, process-wide.

// False, and nothing shown, when title or text is null or empty, or while the
// previous message is still being shown. Otherwise copies both and shows them
// on a detached thread; true when that thread started.
bool ShowMessageAsync(const char* title, const char* text);
