#pragma once

// What the event log of one transfer job does when the job ends: it writes
// its pending events out and archives the job's event log. Neither the log
// nor its archive is built yet: the call says so once per process at debug
// level and does nothing. Core thread.
class TransferEventHandler {
 public:
  static void ArchiveEventLog();
};
