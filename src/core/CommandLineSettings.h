#pragma once

class BencEntity;
class TransferSettings;

// Applies the name=value pairs of the `setting` options (the configuration's
// command-line settings, a dictionary of texts) to node, the agent-wide typed
// settings, on every start, a first one included. A pair whose name no typed
// setting carries, or whose value does not convert, is logged and left for
// the core manager's start (the console's addresses are among them). Main
// thread, at start-up.
void ApplyCommandLineSettings(const BencEntity& settings, TransferSettings& node);

// The pairs of the same dictionary whose name no typed setting of node
// carries but a settings-store key that users may set does: stored as the
// web UI's settings methods store them, so that `webui.password` becomes the
// web UI's salt and digest at once (otherwise a password given on the
// command line was dropped without a word and the web UI stayed without
// one). A value the key refuses is logged and skipped; values are never
// logged in the clear. Main thread, at start-up, after the load of the
// settings store and the configuration file.
void ApplyCommandLineStoreKeys(const BencEntity& settings, const TransferSettings& node);
