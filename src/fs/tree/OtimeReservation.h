#pragma once

#include <cstdint>

class SyncFileEntry;
class SyncFileEntryTree;

// Holds back the publication of local changes with larger otimes while the
// job that got this otime is still at work. The files controller reserves
// before it gives a changed entry its new otime, keeps the reservation with
// the job and releases it once the job has put the entry into the tree.
// Core thread; the tree's pending set is locked by the tree.
class OtimeReservation {
 public:
  explicit OtimeReservation(SyncFileEntryTree* tree) : tree_(tree) {}
  // Releases a reservation still held.
  ~OtimeReservation();
  OtimeReservation(const OtimeReservation&) = delete;
  OtimeReservation& operator=(const OtimeReservation&) = delete;

  // Gives the entry a new otime and keeps it pending.
  void Reserve(SyncFileEntry* entry);
  // Ends the reservation; the held entries it kept back may be published.
  void Release();
  uint64_t GetOTime() const { return otime_; }

 private:
  void ReleasePending();

  SyncFileEntryTree* tree_;
  uint64_t otime_ = 0;
};
