// The page's English texts.
window.QM_TEXT = {
  paused: "Paused",
  running: "Running",
  pause: "Pause",
  resume: "Resume",
  loading: "Loading",
  saved: "Saved",
  localChangesKept: "Local changes kept (not synced)",
  keptFiles: "kept here:",
  connected: "connected",
  notConnected: "not connected",
  lastSynced: "last synced",
  never: "never",
  noConsoleNotice: "(the agent keeps its folders without one and tries again every 30 s)",
  // By the transfer's status code.
  statuses: {1: "Paused", 2: "Stopped", 3: "Receiving", 4: "Sending", 5: "Syncing",
             6: "Incomplete", 7: "Synced", 8: "No peers", 9: "Pending", 10: "Invalid",
             11: "Never connected", 12: "Aborted"},
};
