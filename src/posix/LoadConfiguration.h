#pragma once

#include <memory>

class CommandLineParser;
class ConfigStoreSettings;
class SyncConfig;

// Builds the agent's configuration at start-up, on the main thread: the
// console address from `server`, the files named by `config` in their order
// (else "sync.conf" in the default storage folder, else beside the
// executable), then the command-line overrides (proxy role, ports, `setting`
// pairs), and sets the process's proxy-role flag. invokedPath is the first
// command-line word. Null when start-up must end; the reason has been printed
// on standard output. storeSettings takes the settings-store values the files
// give.
std::shared_ptr<SyncConfig> LoadConfiguration(const char* invokedPath, CommandLineParser& parser,
                                              ConfigStoreSettings& storeSettings);

// The environment variable that gives the web UI's password, read before the
// `setting` pairs (a pair of the command line wins): unlike the command
// line, a process's environment is readable only by its own user.
constexpr const char* kWebUIPasswordVariable = "QUORVEX_SYNC_WEBUI_PASSWORD";

// Every command-line word "webui.password=..." overwritten in place with
// spaces, so that /proc/<pid>/cmdline no longer shows the password once the
// configuration holds it. A restart, which runs the command line again,
// skips the blank word and keeps the stored password.
void HideCommandLinePassword(int argc, char** argv);

// A port option's value as a whole decimal number from 1 to 65535; 0 when the
// value is missing, empty, holds anything but digits or is out of that range.
int32_t ParsePortOption(const char* value);
