#pragma once

#include <cstdint>

// The main thread's command loop, which the main thread runs once start-up is
// over: it waits on a queue of small messages that any thread posts and ends
// when a quit is asked for. So far it serves the quit; the one-second tick,
// the settings commands and the signals come with the shutdown work.
//
// Threads: any thread posts; RunMainLoop runs on the main thread. The queue
// is made by CreateMainLoopQueue and lives until the process ends.

// Message codes.
constexpr uint32_t kMsgTick = 0x7FFF;
constexpr uint32_t kMsgCommand = 0x8004;
constexpr uint32_t kMsgQuitRequest = 0x8011;
constexpr uint32_t kMsgExitLoop = 0x8012;
// Command ids carried by kMsgCommand.
constexpr uint32_t kCmdQuit = 259;

// Makes the queue and installs the posters of main-loop commands and of quit
// requests (PostMainLoopCommand, RequestQuit); before this they are dropped.
void CreateMainLoopQueue();
// Queues a message; false when there is no queue yet.
bool PostMainLoopMessage(uint32_t code, uint32_t commandId, void* argument);
// Sets the shutting-down flag and tells the loop to end.
void RequestMainLoopQuit();
// The process-wide shutting-down flag.
bool IsShuttingDown();
void SetShuttingDown(bool value);

// Runs the loop until it is told to end, then destroys the core manager and
// returns the exit status (ReportExitStatus). Main thread.
int RunMainLoop();
