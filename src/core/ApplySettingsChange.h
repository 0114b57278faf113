#pragma once

// The application of changed settings-store values to the running agent.
// Both hold SettingsLock (recursive) for their work; any thread.

// Pushes the network settings into the network layer: the bind address of
// bind_interface and the machine's interfaces, the outgoing port range and
// the protocol families the bind interface leaves in use
// (NetworkConfig), the port-mapping switches (TorrentSession), and the
// quota's precise mode from the agent-level net.rate_limit_precise. It takes
// SettingsLock itself, so the network start calls it as it is.
void ApplyNetworkSettings();
