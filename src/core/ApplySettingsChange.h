#pragma once

// The application of changed settings-store values to the running agent.
// Both hold SettingsLock (recursive) for their work; any thread.

// Applies the network settings (ApplyNetworkSettings); when the listen
// address or bind_port the settings ask for differs from the torrent
// session's, or force is set, posts the current network state again, which
// reloads the network. With postCommand, then tells the main loop
// (kMainLoopSettingsApplied). Called after the main loop's settings
// transactions, the configuration's reload, the local API, the web UI, the
// console client and the torrent session changed settings.
void ApplySettingsChange(bool force, bool postCommand);

// Pushes the network settings into the network layer: the bind address of
// bind_interface and the machine's interfaces, the outgoing port range and
// the protocol families the bind interface leaves in use
// (NetworkConfiguration), the port-mapping switches (TorrentSession), and the
// quota's precise mode from the agent-level net.rate_limit_precise. It takes
// SettingsLock itself, so the network start calls it as it is.
void ApplyNetworkSettings();
