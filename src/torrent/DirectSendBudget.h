#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// What the seeding direct torrents of the agent may hold: the bytes of files
// read, or being read, for sending and not yet let go of by the network. A
// read for a party (the peer it is read for) that would take what the party
// holds past half the cap waits until the party's sent bytes make room;
// reads for no party share the whole cap alike. A read is always let
// through when its party holds nothing, so a file larger than the share
// still goes. Reads of one party start in the order asked, and a party
// never waits for another's room: a peer that reads slowly, or stops
// reading, holds up its own reads alone, whatever others do, so that what
// waits to go is bounded in bytes for each peer whatever the transport
// below and however many files ask at once.
//
// A read let through gets a Hold of its bytes; every copy of the hold (the
// torrent's own, each message handed to a socket) keeps them counted, and
// the last one to go gives them back, on whatever thread it goes.
//
// Threads: Request, Later and the grants on the core thread; holds go on
// any thread (under givenBackLock_, and for the first after a drain one post
// to the core thread). Always made by std::make_shared: holds and the posted
// drain keep the budget.
class DirectSendBudget : public std::enable_shared_from_this<DirectSendBudget> {
 public:
  // A party's half of it is enough for a loopback or LAN link to keep its
  // pipe full with small files, far below what a burst of 20,000 of them
  // held at once. What a read counts is its file: its read buffer and then
  // its message take about twice that at their peak.
  static constexpr uint64_t kAgentCap = uint64_t{16} << 20;
  // What a message takes besides its file: the metadata, the entry and the
  // buffer's page.
  static constexpr uint64_t kMessageOverhead = 4096;

  using Hold = std::shared_ptr<const void>;
  // Runs a function on the core thread later; false when it was refused.
  using Post = std::function<bool(std::function<void()>)>;

  // post: the core thread's queue (PostFunctionToMessageThread) unless told.
  explicit DirectSendBudget(uint64_t cap, Post post = nullptr);
  DirectSendBudget(const DirectSendBudget&) = delete;
  DirectSendBudget& operator=(const DirectSendBudget&) = delete;

  // The agent's one budget, made with the first use and kept for the life
  // of the process.
  static const std::shared_ptr<DirectSendBudget>& Agent();

  // Calls start with the hold of bytes for party (null: no party's share)
  // now when they fit, else once earlier holds have gone. A waiter whose
  // owner is gone by its turn is passed over and takes nothing.
  void Request(uint64_t bytes, const void* party, std::weak_ptr<void> owner,
               std::function<void(Hold)> start);
  // Runs function on the core thread after the current step (the torrent's
  // request, once the connection it was made for is known).
  bool Later(std::function<void()> function) { return post_(std::move(function)); }

  uint64_t Cap() const { return cap_; }
  uint64_t Held() const { return held_; }
  uint64_t HeldFor(const void* party) const;
  // The most ever held at once.
  uint64_t MostHeld() const { return mostHeld_; }
  size_t Waiting() const { return waiting_.size(); }

 private:
  struct Waiter {
    uint64_t bytes = 0;
    const void* party = nullptr;
    std::weak_ptr<void> owner;
    std::function<void(Hold)> start;
  };
  class Charge;

  Hold Take(uint64_t bytes, const void* party);
  // Any thread: the bytes of a hold that went.
  void GiveBackAnyThread(uint64_t bytes, const void* party);
  // Core thread: takes what went and lets the waiters that now fit start.
  void Drain();
  void Grant();
  // Whether waiter's read fits what its party (or the reads of no party)
  // may hold now.
  bool Fits(const Waiter& waiter) const;

  const uint64_t cap_;
  const Post post_;
  uint64_t held_ = 0;
  uint64_t mostHeld_ = 0;
  std::unordered_map<const void*, uint64_t> heldBy_;
  uint64_t heldWithoutParty_ = 0;
  std::deque<Waiter> waiting_;
  // Given back on other threads and not yet taken by a drain, and whether
  // that drain is posted.
  std::mutex givenBackLock_;
  std::vector<std::pair<const void*, uint64_t>> givenBack_;
  bool drainPosted_ = false;
};
