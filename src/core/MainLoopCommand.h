#pragma once

#include <cstdint>

// Commands that any thread posts to the main thread's command loop. Start-up
// installs the loop's poster once the loop's queue exists; until then a
// command is dropped. Any thread.

// Runs the update check at once; the argument holds its flags.
constexpr uint32_t kMainLoopCheckUpdate = 307;
// The same as kMainLoopCheckUpdate.
constexpr uint32_t kMainLoopCheckUpdate2 = 308;
// Changed settings have been applied; no argument. The loop has nothing to do
// for it.
constexpr uint32_t kMainLoopSettingsApplied = 262;

// Queues the command with its argument for the main loop and wakes it; true
// when the loop took it.
using MainLoopPoster = bool (*)(uint32_t command, void* argument);
void SetMainLoopPoster(MainLoopPoster poster);

// Hands the command to the installed poster; false when there is none yet or
// the loop did not take it.
bool PostMainLoopCommand(uint32_t command, void* argument);

// The core thread's one-second tick for the main loop, installed with the
// loop's queue like the command poster.
using MainLoopTickPoster = bool (*)();
void SetMainLoopTickPoster(MainLoopTickPoster poster);
// False when there is no poster yet or the loop did not take the tick.
bool PostMainLoopTick();
