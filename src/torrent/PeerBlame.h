#pragma once

#include <algorithm>
#include <cstdint>
#include <map>

#include "logging/LogThrottle.h"
#include "util/ByteVector.h"

// What one torrent has seen of each peer's honesty, by PeerID: the pieces
// that failed their hash with the peer as their only sender, the pieces it
// helped to verify, and its bad-piece reports that our own copy proved
// false. A peer that fails a few pieces in a row (or a share of what it sent)
// is asked for nothing more of the file for a while; a peer whose reports
// keep proving false has its reports ignored for a while. Without these
// bounds one peer makes the torrent discard, rewrite or re-read the whole
// file over and over.
//
// Core thread only (the torrent's).
class PeerBlame {
 public:
  // A peer is cut off after this many bad pieces in a row, or after at
  // least kBadPiecesForShare bad ones that are a third of its pieces.
  static constexpr uint32_t kBadPiecesInARow = 3;
  static constexpr uint32_t kBadPiecesForShare = 8;
  // Reports of sound pieces taken before the peer's reports are ignored.
  static constexpr uint32_t kFalseReports = 3;
  // How long a cut-off or ignoring lasts; afterwards the peer starts afresh.
  static constexpr int64_t kCutOffSeconds = 600;

  struct Record {
    uint32_t bad_in_a_row = 0;
    uint32_t bad = 0;
    uint32_t good = 0;
    uint32_t false_reports = 0;
    // Monotonic seconds until which the peer is asked nothing, and until
    // which its reports are ignored; 0 when not.
    int64_t cut_until = 0;
    int64_t reports_ignored_until = 0;
    // The lines this peer's traffic repeats, one a second each.
    LogThrottle hash_failure_log;
    LogThrottle bad_piece_log;
    LogThrottle report_log;
    LogThrottle unknown_report_log;
  };

  // A piece that peer alone sent failed its hash at now; true when this
  // cuts the peer off.
  bool OnBadPiece(const ByteVector& peer, int64_t now);
  // A piece peer contributed to was verified.
  void OnGoodPiece(const ByteVector& peer);
  // A bad-piece report of peer proved false at now; true when its reports
  // are ignored from now on.
  bool OnFalseReport(const ByteVector& peer, int64_t now);
  bool IsCutOff(const ByteVector& peer, int64_t now) const;
  // The peer's last piece failed its hash and none of its pieces verified
  // since.
  bool IsOnProbation(const ByteVector& peer) const;
  bool IgnoresReports(const ByteVector& peer, int64_t now) const;
  // The peer's record, made when new.
  Record& Of(const ByteVector& peer);

  // What still runs of a peer's cut-off and of the ignoring of its
  // reports, by PeerID: the file's next torrent takes it over, so that
  // unloading a torrent does not make a peer's lies new again.
  struct Standing {
    int64_t cut_until = 0;
    int64_t reports_ignored_until = 0;
    // The later end of each.
    void Extend(const Standing& other) {
      cut_until = std::max(cut_until, other.cut_until);
      reports_ignored_until = std::max(reports_ignored_until, other.reports_ignored_until);
    }
  };
  using Standings = std::map<ByteVector, Standing>;
  // The peers whose cut-off or ignoring runs at now.
  Standings Running(int64_t now) const;
  // Standings of a torrent of the same file before; a later end stays.
  void TakeOver(const Standings& standings);

 private:
  // A peer whose cut-off or ignoring has ended starts with clean counts.
  static void Expire(Record& record, int64_t now);

  std::map<ByteVector, Record> records_;
};
