#pragma once

#include <cstdint>
#include <string>

// The code, reason and flag with which the agent was asked to quit, kept until
// the main loop ends and reports them. Written by the thread that asks for the
// quit, read by the main loop after the quit command arrived and by the status
// report; any thread, under the status's own mutex.

// Stores the three values; the reason is copied.
void SetExitStatus(int32_t code, const std::string& reason, int32_t flag);
int32_t GetExitCode();
std::string GetExitReason();
int32_t GetExitFlag();

// A state file that the shutdown could not save: the exit code becomes 1
// unless a quit request set another, and the text joins the reason that
// ReportExitStatus prints, so that a lost save never looks like a clean stop.
void AddShutdownSaveFailure(const std::string& text);

// Posts the quit command to the main loop. Start-up installs it once the main
// loop exists; before that a quit request only stores its status.
using QuitCommandPoster = void (*)();
void SetQuitCommandPoster(QuitCommandPoster poster);

// The platform layer's quit request: stores the status, then asks the main
// loop to quit.
void PostQuitCommand(int32_t code, const std::string& reason, int32_t flag);

// The main loop's last step: when the reason is not empty, writes a block
// beginning "**** ERROR ****" with the reason, the build revision and the
// version to standard error. Returns the code, the process's exit code.
int32_t ReportExitStatus(const std::string& revision, const std::string& version);
