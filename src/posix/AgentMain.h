#pragma once

// The agent's start-up, on the main thread, before any other work of the
// agent: command line, configuration, storage folder, the help option (before
// anything is written there), log, debug options, settings and language. Each
// step goes on or ends the process with its exit status.

// Returns the process's exit status.
int AgentMain(int argc, char** argv);

// The start-up sequence. -1 when the agent runs and the main loop follows;
// otherwise the exit status (0 or 1).
int InitAgent(int argc, char** argv);
