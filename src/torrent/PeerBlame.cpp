#include "torrent/PeerBlame.h"

PeerBlame::Record& PeerBlame::Of(const ByteVector& peer) {
  return records_.try_emplace(peer).first->second;
}

void PeerBlame::Expire(Record& record, int64_t now) {
  if (record.cut_until != 0 && now >= record.cut_until) {
    record.cut_until = 0;
    record.bad_in_a_row = 0;
    record.bad = 0;
    record.good = 0;
  }
  if (record.reports_ignored_until != 0 && now >= record.reports_ignored_until) {
    record.reports_ignored_until = 0;
    record.false_reports = 0;
  }
}

bool PeerBlame::OnBadPiece(const ByteVector& peer, int64_t now) {
  Record& record = Of(peer);
  Expire(record, now);
  ++record.bad_in_a_row;
  ++record.bad;
  if (record.cut_until != 0) return false;
  const bool share = record.bad >= kBadPiecesForShare && record.bad * 2 >= record.good;
  if (record.bad_in_a_row < kBadPiecesInARow && !share) return false;
  record.cut_until = now + kCutOffSeconds;
  return true;
}

void PeerBlame::OnGoodPiece(const ByteVector& peer) {
  Record& record = Of(peer);
  record.bad_in_a_row = 0;
  ++record.good;
}

bool PeerBlame::OnFalseReport(const ByteVector& peer, int64_t now) {
  Record& record = Of(peer);
  Expire(record, now);
  if (record.reports_ignored_until != 0) return false;
  if (++record.false_reports < kFalseReports) return false;
  record.reports_ignored_until = now + kCutOffSeconds;
  return true;
}

bool PeerBlame::IsCutOff(const ByteVector& peer, int64_t now) const {
  const auto it = records_.find(peer);
  return it != records_.end() && it->second.cut_until != 0 && now < it->second.cut_until;
}

bool PeerBlame::IsOnProbation(const ByteVector& peer) const {
  const auto it = records_.find(peer);
  return it != records_.end() && it->second.bad_in_a_row != 0;
}

bool PeerBlame::IgnoresReports(const ByteVector& peer, int64_t now) const {
  const auto it = records_.find(peer);
  return it != records_.end() && it->second.reports_ignored_until != 0 &&
         now < it->second.reports_ignored_until;
}

PeerBlame::Standings PeerBlame::Running(int64_t now) const {
  Standings running;
  for (const auto& [peer, record] : records_) {
    Standing standing;
    if (record.cut_until > now) standing.cut_until = record.cut_until;
    if (record.reports_ignored_until > now) {
      standing.reports_ignored_until = record.reports_ignored_until;
    }
    if (standing.cut_until != 0 || standing.reports_ignored_until != 0) {
      running.emplace(peer, standing);
    }
  }
  return running;
}

void PeerBlame::TakeOver(const Standings& standings) {
  for (const auto& [peer, standing] : standings) {
    Record& record = Of(peer);
    record.cut_until = std::max(record.cut_until, standing.cut_until);
    record.reports_ignored_until =
        std::max(record.reports_ignored_until, standing.reports_ignored_until);
  }
}
