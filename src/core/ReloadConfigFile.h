#pragma once

// Reads the configuration file that the core manager runs with into a new
// record and, when it loads, applies that record as a later start would
// ("Reloading config file...") and makes it the manager's; the changed
// settings are then applied to the running agent. A file that no longer
// loads is logged ("Error while reloading config: %s") and the running
// configuration stays, its queued store values included. Nothing without a
// core manager, or when it runs without a configuration file. The main loop
// runs it on the main thread when SIGHUP asked for it.
void ReloadConfigFile();
