// The page's English texts.
window.QM_TEXT = {
  paused: "Paused",
  running: "Running",
  pause: "Pause",
  resume: "Resume",
  loading: "Loading",
  saved: "Saved",
  statuses: {1: "Paused", 2: "Stopped", 3: "Synced", 4: "Syncing", 5: "Indexing", 6: "Waiting",
             7: "No peers", 8: "No peers", 11: "Never connected"},
};
