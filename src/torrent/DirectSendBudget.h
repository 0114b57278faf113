#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// What the seeding direct torrents of the agent may hold at once: the bytes
// of files read, or being read, for sending and not yet let go of by the
// network. A read that would take the total past the cap, or its party (the
// peer it is read for) past half of it, waits until sent bytes make room; a
// read is always let through when nothing is held, so a file larger than the
// cap still goes. A party's hold past its half (one large read) counts as
// its half against the cap, so a peer that stops reading on a large file
// keeps no more from the others than one that filled its half with small
// ones. Reads of one party start in the order asked, and a read
// that waits for room in the total holds up the reads behind it; one that
// waits for its party's share does not. So what waits to go is bounded in
// bytes whatever the transport below and however many peers and files ask
// at once, and a peer that stops reading keeps at most half of it from the
// others.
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
  // Enough for a loopback or LAN link to keep its pipe full with small
  // files (a party's half of it), far below what a burst of 20,000 of them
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
  // What the cap is judged against: held_, with each party's hold past its
  // share counted as its share.
  uint64_t Counted() const;

  const uint64_t cap_;
  const Post post_;
  uint64_t held_ = 0;
  uint64_t mostHeld_ = 0;
  std::unordered_map<const void*, uint64_t> heldBy_;
  std::deque<Waiter> waiting_;
  // Given back on other threads and not yet taken by a drain, and whether
  // that drain is posted.
  std::mutex givenBackLock_;
  std::vector<std::pair<const void*, uint64_t>> givenBack_;
  bool drainPosted_ = false;
};
