/*
 * Runs election state machines in a simulated cluster and checks who leads, when, and at which
 * term. Some tests drop all traffic and hand chosen messages to one agent with Inject, so that a
 * single transition can be checked alone. Others let the agents talk while links are cut or
 * members are paused or restarted, then ask FirstViolation whether an invariant broke. Captured
 * log text serves as evidence next to the state. The timing bounds rest on the heartbeat interval
 * of 2 that the fixture sets before each test.
 */
#include "scale/RAFT.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/LogCapture.h"
#include "support/RaftSimulator.h"

namespace {

using Scaleout::FullRaftTerm;
using Scaleout::RaftCommand;
using Scaleout::RaftMessage;
using Election = RaftSimulator::Election;

constexpr uint32_t kVoteRequest = static_cast<uint32_t>(RaftCommand::kVoteRequest);
constexpr uint32_t kVoteReply = static_cast<uint32_t>(RaftCommand::kVoteReply);

// Builds a message for Inject. The command is stored as a plain number, which lets a test send a
// value such as 9 that the receiver doesn't know.
RaftMessage Message(RaftCommand command, FullRaftTerm term, ByteVector payload = {}) {
  RaftMessage message;
  message.command = static_cast<uint32_t>(command);
  message.term = term;
  message.payload = std::move(payload);
  return message;
}

// Joins the ids in the order given, 20 bytes each, without sorting or removing duplicates. This is
// the payload form of a vote reply that names further agents whose approval is required.
ByteVector Ids(std::initializer_list<PeerID> ids) {
  ByteVector bytes;
  for (const PeerID& id : ids) bytes.insert(bytes.end(), id.data(), id.data() + PeerID::kSize);
  return bytes;
}

class RAFTTest : public ::testing::Test {
 protected:
  // The interval is set through a free function and not per simulator, so it has to be in place
  // before a test builds its RaftSimulator, and TearDown has to set another value for whatever
  // runs next.
  void SetUp() override { Scaleout::SetHeartbeatInterval(2); }
  void TearDown() override { Scaleout::SetHeartbeatInterval(7); }

  // Past every agent's quiet start: the heartbeats' base 6, so 11 + 6 s.
  static constexpr int kQuietSeconds = 18;
  // Being a member, it exists before SetUp runs, which is why a test can find the line logged by
  // the interval reset there.
  LogCapture log_;
};

// The first argument counts the other agents, the second says whether there is a witness. The
// results are majorities: two others and a witness make four voters, so 4 / 2 + 1 = 3. The
// exception is an agent alone with the witness, which needs only its own vote instead of two.
TEST_F(RAFTTest, QuorumTable) {
  EXPECT_EQ(Scaleout::ElectionQuorum(0, false), 1u);
  EXPECT_EQ(Scaleout::ElectionQuorum(0, true), 1u);
  EXPECT_EQ(Scaleout::ElectionQuorum(1, false), 2u);
  EXPECT_EQ(Scaleout::ElectionQuorum(1, true), 2u);
  EXPECT_EQ(Scaleout::ElectionQuorum(2, false), 2u);
  EXPECT_EQ(Scaleout::ElectionQuorum(2, true), 3u);
  EXPECT_EQ(Scaleout::ElectionQuorum(3, true), 3u);
}

TEST_F(RAFTTest, HeartbeatIntervalTwoGivesTimeoutsOfSevenToEleven) {
  EXPECT_TRUE(log_.Contains("CL[]: heartbeat interval reset to 2"));
  // Three heartbeats of 2 s. Drawn timeouts start one second above this, so none is as short as 6.
  EXPECT_EQ(Scaleout::GetElectionTimeout(), 6);
  RaftSimulator sim(3, false, 7);
  sim.RunSeconds(120);
  size_t seen = 0;
  for (const std::string& line : log_.Lines()) {
    const size_t at = line.find("timeout=");
    // Only lines that carry both texts describe a candidacy; other lines are passed over.
    if (at == std::string::npos || line.find("candidate term=") == std::string::npos) continue;
    // The 8 is the length of "timeout="; stoi then reads up to the first character that isn't a
    // digit.
    const int timeout = std::stoi(line.substr(at + 8));
    EXPECT_GE(timeout, 7) << line;
    EXPECT_LE(timeout, 11) << line;
    ++seen;
  }
  // Without this the test would pass on a log with no candidacy in it, as the range checks would
  // not run.
  EXPECT_GT(seen, 0u);
}

TEST_F(RAFTTest, OneAgentWithWitnessLeadsAfterOneHeartbeat) {
  RaftSimulator sim(1, true, 1);
  // Logged while the simulator is being built: the quorum is 1, so the agent's own vote is enough
  // and only the one heartbeat of waiting remains.
  EXPECT_TRUE(log_.Contains("will be the leader in 1 heartbeats"));
  EXPECT_TRUE(sim.Leaders().empty());
  sim.RunSeconds(1);
  EXPECT_EQ(sim.Leaders(), std::vector<size_t>{0});
  EXPECT_EQ(sim.GetNode(0).becameLeader, 1);
  EXPECT_TRUE(log_.Contains("taking the lead"));
}

TEST_F(RAFTTest, TwoAgentsNeedEachOtherUnlessTheWitnessBacksOne) {
  {
    // Without a witness the quorum of two agents is 2, so neither can lead while they are apart,
    // however long that lasts.
    RaftSimulator sim(2, false, 3);
    sim.Isolate(0);
    sim.RunSeconds(120);
    EXPECT_TRUE(sim.Leaders().empty());
    sim.HealAll();
    EXPECT_TRUE(sim.RunUntilLeader(60));
    EXPECT_EQ(sim.FirstViolation(), "");
  }
  {
    // The quorum is still 2, but the agent's own vote and the witness's now reach it. Running on
    // for 60 s after the first leader shows that the other agent doesn't get to lead beside it.
    RaftSimulator sim(2, true, 3);
    sim.Isolate(0);
    EXPECT_TRUE(sim.RunUntilLeader(120));
    sim.RunSeconds(60);
    EXPECT_EQ(sim.Leaders().size(), 1u);
    EXPECT_EQ(sim.FirstViolation(), "");
  }
}

// The witness is asked only when its approval completes the quorum: a
// member cut off from the others (not from the console) keeps starting
// candidacies, but never takes the witness's backing from the others' own
// candidate; where the own vote and the witness's are a quorum, it is
// asked at once.
TEST_F(RAFTTest, TheWitnessIsAskedOnlyWhenItsApprovalCompletesTheQuorum) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    RaftSimulator sim(3, true, seed);
    ASSERT_TRUE(sim.RunUntilLeader(120));
    const size_t cut = sim.Leaders().at(0);
    sim.Isolate(cut);
    // Taken after the cut, because requests made while winning the first election are legitimate.
    // From here the count must stand still: with three agents and the witness the quorum is 3, and
    // the cut member could reach only 1 + 1 = 2.
    const size_t asked = sim.WitnessVoteRequests(cut);
    sim.RunSeconds(90);
    EXPECT_EQ(sim.WitnessVoteRequests(cut), asked);
    const std::vector<size_t> leaders = sim.Leaders();
    // The two members still connected have two votes, and the witness's makes three. The old
    // leader must have dropped out of the list by now, although nobody could tell it about the new
    // one.
    ASSERT_EQ(leaders.size(), 1u);
    EXPECT_NE(leaders[0], cut);
    EXPECT_EQ(sim.FirstViolation(), "");
  }
  // Two apart: each one's own vote and the witness's make the quorum.
  RaftSimulator two(2, true, 3);
  two.Isolate(0);
  ASSERT_TRUE(two.RunUntilLeader(120));
  EXPECT_GT(two.WitnessVoteRequests(0), 0u);
  EXPECT_GT(two.WitnessVoteRequests(1), 0u);
}

TEST_F(RAFTTest, ProbeTermQuorumOnlyPromotesToTerm257) {
  RaftSimulator sim(3, false, 5);
  sim.SetDropPercent(100);
  // That is 30 s in all: past the quiet start of at most 17 s, with 12 s left for an election
  // timeout of at most 11. With all traffic dropped, agent 0 can only end up a candidate.
  sim.RunSeconds(kQuietSeconds + 12);
  Election& election = sim.GetElection(0);
  ASSERT_EQ(election.GetState(), Election::kCandidate);
  const FullRaftTerm probe = election.GetTerm();
  // Terms below 256 are probes: winning one shows that a quorum can be reached, but doesn't make a
  // leader.
  ASSERT_LT(probe.term, 256u);
  // An agent outside the member set approves: it counts for nothing.
  uint8_t outsiderBytes[PeerID::kSize] = {0x24, 1, 2, 3};
  const PeerID outsider = PeerID::FromBytes(outsiderBytes, sizeof outsiderBytes);
  sim.AddStrangerLink(0, outsider);
  // Agent 0 has its own vote and needs one more for the quorum of 2, so if this reply were
  // counted, the term would change at once.
  sim.Inject(0, outsider, Message(RaftCommand::kVoteReply, probe));
  EXPECT_EQ(election.GetTerm(), probe);
  EXPECT_EQ(election.GetState(), Election::kCandidate);

  // The same reply from a member completes the quorum. The candidate moves to term 257 and has to
  // collect votes again there.
  sim.Inject(0, sim.GetNode(1).id, Message(RaftCommand::kVoteReply, probe));
  EXPECT_EQ(election.GetTerm().term, 257u);
  EXPECT_EQ(election.GetState(), Election::kCandidate);
  EXPECT_TRUE(log_.Contains("candidate term=1:257"));
  EXPECT_FALSE(log_.Contains("taking the lead"));
}

TEST_F(RAFTTest, RequiredApprovalDelaysTheLeadUnlessItArrives) {
  for (const bool arrives : {false, true}) {
    SCOPED_TRACE(arrives);
    // The heartbeat count at the end of the loop body covers the whole log, so lines of the
    // previous pass must go first.
    log_.Clear();
    RaftSimulator sim(3, false, 5);
    sim.SetDropPercent(100);
    sim.RunSeconds(kQuietSeconds + 12);
    Election& election = sim.GetElection(0);
    const PeerID one = sim.GetNode(1).id;
    const PeerID two = sim.GetNode(2).id;
    // The first reply wins the probe and lifts the term to 257. Votes count for one term only, so
    // the next reply has to read GetTerm again.
    sim.Inject(0, one, Message(RaftCommand::kVoteReply, election.GetTerm()));
    ASSERT_EQ(election.GetTerm().term, 257u);
    // Agent 1 followed agent 2 before: agent 2 must approve too.
    sim.Inject(0, one, Message(RaftCommand::kVoteReply, election.GetTerm(), Ids({two})));
    EXPECT_TRUE(log_.Contains("will be the leader in 3 heartbeats"));
    EXPECT_EQ(election.GetState(), Election::kLeaderElect3);
    if (arrives) {
      // The missing approval shortens the wait from three heartbeats to one. It doesn't skip the
      // wait altogether.
      sim.Inject(0, two, Message(RaftCommand::kVoteReply, election.GetTerm()));
      EXPECT_TRUE(log_.Contains("got all required votes"));
      EXPECT_EQ(election.GetState(), Election::kLeaderElect1);
    }
    int ticks = 0;
    // One pass takes up to two seconds, which is one heartbeat interval. The limit of 5 ends the
    // loop if the agent never comes to lead, and the state check after it then fails.
    while (election.GetState() != Election::kLeader && ticks < 5) {
      sim.RunSeconds(1);
      ++ticks;
      // Agent 1 approves each heartbeat's term.
      sim.Inject(0, one, Message(RaftCommand::kVoteReply, election.GetTerm()));
      if (election.GetState() != Election::kLeader) sim.RunSeconds(1);
    }
    EXPECT_EQ(election.GetState(), Election::kLeader);
    // One heartbeat is sent for each step of waiting: one after kLeaderElect1, three from
    // kLeaderElect3 down. An approval that never comes thus delays the lead but can't block it.
    EXPECT_EQ(log_.CountContaining("sending leader heartbeat"), arrives ? 1u : 3u);
    EXPECT_EQ(sim.FirstViolation(), "");
  }
}

TEST_F(RAFTTest, StaleHeartbeatIsIgnoredAndApprovesNothing) {
  RaftSimulator sim(3, false, 5);
  sim.SetDropPercent(100);
  sim.RunSeconds(kQuietSeconds + 12);
  Election& election = sim.GetElection(0);
  const FullRaftTerm current = election.GetTerm();
  const size_t replies = sim.SentCount(kVoteReply);
  // The heartbeat carries exactly the receiver's own term. Equal is already stale: only a higher
  // term could make a candidate follow.
  sim.Inject(0, sim.GetNode(1).id,
             Message(RaftCommand::kLeaderHeartbeat, FullRaftTerm{current.version, current.term}));
  EXPECT_TRUE(log_.Contains("got heartbeat from stale leader"));
  EXPECT_EQ(sim.SentCount(kVoteReply), replies);
  EXPECT_EQ(election.GetTerm(), current);
  EXPECT_FALSE(election.GetLeader().has_value());
}

TEST_F(RAFTTest, NewerConfigurationVersionMakesTheReceiverAskAndWait) {
  RaftSimulator sim(3, false, 5);
  sim.SetDropPercent(100);
  sim.RunSeconds(kQuietSeconds + 12);
  Election& election = sim.GetElection(0);
  // SentCount includes messages that are then dropped, so it shows what the agent tried to send
  // even with all traffic lost.
  const size_t requests = sim.SentCount(kVoteRequest);
  sim.Inject(0, sim.GetNode(1).id,
             Message(RaftCommand::kLeaderHeartbeat, FullRaftTerm{2, election.GetTerm().term + 5}));
  EXPECT_TRUE(log_.Contains("requesting config v=2 from 1002"));
  EXPECT_TRUE(log_.Contains("old candidate term="));
  // Three agents have three votes at most, so a quorum of 4 can't be reached. The agent stays a
  // candidate without being able to win until it has the newer configuration.
  EXPECT_TRUE(log_.Contains("quorum=4"));
  EXPECT_EQ(election.GetState(), Election::kCandidate);
  EXPECT_EQ(sim.SentCount(kVoteRequest), requests);
  sim.RunSeconds(6);
  EXPECT_EQ(sim.SentCount(kVoteRequest), requests);
}

TEST_F(RAFTTest, ConfigurationOnlyFromMembersAndOnlyOneDictionary) {
  RaftSimulator sim(2, false, 5);
  sim.SetDropPercent(100);
  BencEntity config(BENC_DICT);
  config.InsertInt64("v", int64_t{1} << 40);
  const ByteVector bytes = Bencoding::Serialize(config);
  uint8_t outsiderBytes[PeerID::kSize] = {0x24, 9};
  const PeerID outsider = PeerID::FromBytes(outsiderBytes, sizeof outsiderBytes);
  sim.AddStrangerLink(0, outsider);
  // The link lets the message in, yet the sender isn't in the member set, so the version stays at
  // 1.
  sim.Inject(0, outsider, Message(RaftCommand::kConfig, FullRaftTerm{}, bytes));
  EXPECT_EQ(sim.GetNode(0).version, 1u);

  ByteVector trailing = bytes;
  trailing.push_back('i');
  // An empty payload, a dictionary with one byte left over after it, and a valid value that is no
  // dictionary. Each must be refused whole, before its "v" is looked at; the middle one does hold
  // a good version.
  for (const ByteVector& bad : {ByteVector(), trailing, Bencoding::Serialize(BencEntity(BENC_LIST))})
    sim.Inject(0, sim.GetNode(1).id, Message(RaftCommand::kConfig, FullRaftTerm{}, bad));
  EXPECT_EQ(log_.CountContaining("not one dictionary"), 3u);
  EXPECT_EQ(sim.GetNode(0).version, 1u);

  sim.Inject(0, sim.GetNode(1).id, Message(static_cast<RaftCommand>(9), FullRaftTerm{}));
  EXPECT_TRUE(log_.Contains("dropping unknown command 9 from 1002"));

  // "v" above 32 bits is read whole.
  sim.Inject(0, sim.GetNode(1).id, Message(RaftCommand::kConfig, FullRaftTerm{}, bytes));
  EXPECT_TRUE(log_.Contains("updating config from peer 1002"));
  // Cut to 32 bits, this version would be 0.
  EXPECT_EQ(sim.GetNode(0).version, uint64_t{1} << 40);
}

TEST_F(RAFTTest, UnhealthyLeaderLowersItsTermAndRestarts) {
  RaftSimulator sim(3, false, 11);
  ASSERT_TRUE(sim.RunUntilLeader(120));
  const size_t leader = sim.Leaders()[0];
  Election& election = sim.GetElection(leader);
  sim.GetNode(leader).healthy = false;
  const uint32_t before = election.GetTerm().term;
  // The check comes with a later heartbeat, so up to three seconds are allowed, stopping as soon
  // as the line is logged.
  for (int s = 0; s < 3 && !log_.Contains("rejecting leadership for unhealthy cluster"); ++s) {
    sim.RunSeconds(1);
  }
  EXPECT_TRUE(log_.Contains("rejecting leadership for unhealthy cluster"));
  // Up to two raises by heartbeats may come before the term falls by 10. From 300, for example, it
  // must end at 292 or lower. A leader's term is at least 257, so the unsigned subtraction can't
  // wrap.
  EXPECT_LE(election.GetTerm().term, before + 2 - 10);
  EXPECT_FALSE(election.IsLeader());
  EXPECT_GE(sim.GetNode(leader).lostLeadership, 1);
  EXPECT_EQ(sim.FirstViolation(), "");
}

TEST_F(RAFTTest, RestartedVoterGivesNoSecondVote) {
  RaftSimulator sim(3, false, 5);
  sim.SetDropPercent(100);
  sim.RunSeconds(kQuietSeconds + 12);
  // Agent 2 votes for agent 0 at a real term, then its process restarts.
  const FullRaftTerm term{1, 400};
  sim.Inject(2, sim.GetNode(0).id, Message(RaftCommand::kVoteRequest, term));
  EXPECT_EQ(sim.SentCount(kVoteReply), 1u);
  sim.Restart(2);
  // Same term, different candidate. Had the restarted agent answered, one voter would have backed
  // two candidates at term 400, and both could have reached a quorum of 2.
  sim.Inject(2, sim.GetNode(1).id, Message(RaftCommand::kVoteRequest, term));
  EXPECT_EQ(sim.SentCount(kVoteReply), 1u);
  EXPECT_TRUE(log_.Contains("not approving term=1:400 of 1002 yet"));
  // Once the longest election timeout and three heartbeats have passed, it
  // votes again.
  sim.RunSeconds(kQuietSeconds);
  sim.Inject(2, sim.GetNode(1).id, Message(RaftCommand::kVoteRequest, FullRaftTerm{1, 900}));
  EXPECT_EQ(sim.SentCount(kVoteReply), 2u);
}

TEST_F(RAFTTest, PausedLeaderLeadsNothingUntilApprovedAgain) {
  RaftSimulator sim(3, false, 21);
  ASSERT_TRUE(sim.RunUntilLeader(120));
  sim.RunSeconds(10);
  ASSERT_EQ(sim.Leaders().size(), 1u);
  const size_t leader = sim.Leaders()[0];
  sim.Pause(leader);
  sim.RunSeconds(30);
  // The state of a paused agent can't move, so it still reads kLeader. IsLeader must be false all
  // the same, which is why callers can't take the state alone as proof of leading.
  EXPECT_EQ(sim.GetElection(leader).GetState(), Election::kLeader);
  EXPECT_FALSE(sim.GetElection(leader).IsLeader());
  ASSERT_EQ(sim.Leaders().size(), 1u);
  EXPECT_NE(sim.Leaders()[0], leader);
  sim.Resume(leader);
  // Checked before any time passes: merely waking up must not bring the lead back.
  EXPECT_FALSE(sim.GetElection(leader).IsLeader());
  sim.RunSeconds(30);
  EXPECT_EQ(sim.Leaders().size(), 1u);
  EXPECT_EQ(sim.FirstViolation(), "");
}

// Members that ran nothing for longer than a lease, as processes stopped
// with SIGSTOP for 30 s: what waited for one comes in before its timers run,
// with the core second it had before the stop. A leader stopped alone comes
// back a follower of the leader the others elected meanwhile and takes
// nothing back; members all stopped at once come back followers, and none
// leads before a whole election timeout has passed.
TEST_F(RAFTTest, MembersStoppedLongerThanALeaseComeBackAsFollowers) {
  struct Case {
    const char* name;
    bool witness;
    bool all;
  };
  const Case cases[] = {
      {"the leader of three", false, false},
      {"the leader of three with the witness", true, false},
      {"all three", false, true},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      RaftSimulator sim(3, c.witness, seed);
      ASSERT_TRUE(sim.RunUntilLeader(120));
      sim.RunSeconds(5);
      ASSERT_EQ(sim.Leaders().size(), 1u);
      const size_t stopped = sim.Leaders()[0];
      for (size_t i = 0; i < sim.Size(); ++i)
        if (c.all || i == stopped) sim.Pause(i);
      sim.RunSeconds(30);
      const std::vector<size_t> during = sim.Leaders();
      std::vector<int> leads;
      // Drops what was logged up to the stop and during it, so that the count of rejoining members
      // covers only the resumes below.
      log_.Clear();
      for (size_t i = 0; i < sim.Size(); ++i) {
        sim.Resume(i);
        // Read after the member's resume, so these counts are the baseline for the time that
        // follows.
        leads.push_back(sim.GetNode(i).becameLeader);
      }
      if (c.all) {
        ASSERT_TRUE(during.empty());
        // The shortest drawn election timeout is the lease.
        for (int s = 1; s < Scaleout::GetElectionTimeout() + 1; ++s) {
          sim.RunSeconds(1);
          EXPECT_TRUE(sim.Leaders().empty()) << s << " s after the resume";
        }
        // Leaders is looked at once a second; the counter also shows a lead that was won and lost
        // in between.
        for (size_t i = 0; i < sim.Size(); ++i)
          EXPECT_EQ(sim.GetNode(i).becameLeader, leads[i]) << "agent " << i;
        EXPECT_TRUE(sim.RunUntilLeader(60));
      } else {
        ASSERT_EQ(during.size(), 1u);
        ASSERT_NE(during[0], stopped);
        // The leader elected during the stop must keep its place: a returning member that forced a
        // new election would change the list or one of the counters.
        for (int s = 1; s <= 20; ++s) {
          sim.RunSeconds(1);
          EXPECT_EQ(sim.Leaders(), during) << s << " s after the resume";
        }
        for (size_t i = 0; i < sim.Size(); ++i)
          EXPECT_EQ(sim.GetNode(i).becameLeader, leads[i]) << "agent " << i;
        EXPECT_EQ(sim.GetElection(stopped).GetState(), Election::kFollower);
      }
      // The stopped ones alone.
      EXPECT_EQ(log_.CountContaining("rejoining as a follower"), c.all ? 3u : 1u);
      EXPECT_EQ(sim.FirstViolation(), "");
    }
  }
}

TEST_F(RAFTTest, AgentThatLeavesTheConfigurationStopsLeading) {
  RaftSimulator sim(3, false, 9);
  ASSERT_TRUE(sim.RunUntilLeader(120));
  const size_t leader = sim.Leaders()[0];
  RaftSimulator::Node& node = sim.GetNode(leader);
  std::set<PeerID> rest;
  for (size_t i = 0; i < sim.Size(); ++i)
    if (i != leader) rest.insert(sim.GetNode(i).id);
  const int lost = node.lostLeadership;
  // The new member set leaves out the agent itself. The loss must be reported during this call,
  // not at the next heartbeat, as the counter is compared right after it.
  node.election->UpdateClusterVersion(2, rest);
  EXPECT_EQ(node.lostLeadership, lost + 1);
  EXPECT_FALSE(node.election->IsLeader());
  // Long enough for several election timeouts, so an agent outside its own member set would have
  // had time to start a candidacy.
  sim.RunSeconds(60);
  EXPECT_FALSE(node.election->IsLeader());
  EXPECT_EQ(node.election->GetState(), Election::kFollower);
}

// Runs of several agents with faults, the invariants checked after every
// event; each ends healed with exactly one leader.
struct Scenario {
  const char* name;
  size_t agents;
  bool witness;
  int dropPercent;
  int maxDelayMs;
  std::function<void(RaftSimulator&)> script;
};

// The scripts don't check whether RunUntilLeader succeeded, so there may be no leader here. Agent
// 0 then takes the fault, and the script goes on without reading an empty vector.
size_t LeaderOrFirst(RaftSimulator& sim) {
  const std::vector<size_t> leaders = sim.Leaders();
  return leaders.empty() ? 0 : leaders[0];
}

// Each of the eight scenarios runs with four seeds. The scripts only cause faults and let time
// pass; what must hold is checked in one place, after the common healing at the end.
TEST_F(RAFTTest, ScenariosKeepTheInvariants) {
  const Scenario scenarios[] = {
      {"steady three", 3, false, 0, 50, [](RaftSimulator& sim) { sim.RunSeconds(120); }},
      {"lossy and reordered five", 5, false, 20, 900, [](RaftSimulator& sim) { sim.RunSeconds(300); }},
      {"leader partitioned then healed", 3, false, 0, 50,
       [](RaftSimulator& sim) {
         sim.RunUntilLeader(120);
         sim.Isolate(LeaderOrFirst(sim));
         sim.RunSeconds(60);
         sim.HealAll();
         sim.RunSeconds(60);
       }},
      {"leader partitioned with witness", 3, true, 0, 50,
       [](RaftSimulator& sim) {
         sim.RunUntilLeader(120);
         // The two members left behind need the witness here, since with it the quorum of three
         // agents is 3.
         sim.Isolate(LeaderOrFirst(sim));
         sim.RunSeconds(60);
         sim.HealAll();
         sim.RunSeconds(60);
       }},
      {"one member cut off from the leader alone", 3, false, 0, 50,
       [](RaftSimulator& sim) {
         sim.RunUntilLeader(120);
         const size_t leader = LeaderOrFirst(sim);
         // Cuts a single link, so the third member still hears both sides. The modulo wraps the
         // neighbour: with agent 2 leading, it is agent 0.
         sim.Partition(leader, (leader + 1) % sim.Size());
         sim.RunSeconds(90);
         sim.HealAll();
         sim.RunSeconds(30);
       }},
      {"leader paused thirty seconds", 3, false, 0, 50,
       [](RaftSimulator& sim) {
         sim.RunUntilLeader(120);
         const size_t leader = LeaderOrFirst(sim);
         sim.Pause(leader);
         sim.RunSeconds(30);
         sim.Resume(leader);
         sim.RunSeconds(60);
       }},
      {"voters restarted one after another", 3, false, 5, 200,
       [](RaftSimulator& sim) {
         sim.RunUntilLeader(120);
         for (int round = 0; round < 6; ++round) {
           // Six rounds restart each of the three members twice. The 15 s between them are shorter
           // than the 17 s of silence after a restart, so one voter can still be holding back when
           // the next goes down.
           sim.Restart(static_cast<size_t>(round) % sim.Size());
           sim.RunSeconds(15);
         }
         sim.RunSeconds(60);
       }},
      {"split four", 4, true, 0, 100,
       [](RaftSimulator& sim) {
         sim.RunUntilLeader(120);
         // These four cuts separate agents 0 and 1 from agents 2 and 3. Each half has two votes of
         // the quorum of 3, so the witness decides which half can lead.
         sim.Partition(0, 2);
         sim.Partition(0, 3);
         sim.Partition(1, 2);
         sim.Partition(1, 3);
         sim.RunSeconds(90);
         sim.HealAll();
         sim.RunSeconds(60);
       }},
  };
  for (const Scenario& scenario : scenarios) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(scenario.name) + " seed " + std::to_string(seed));
      RaftSimulator sim(scenario.agents, scenario.witness, seed);
      sim.SetDropPercent(scenario.dropPercent);
      sim.SetMaxDelayMs(scenario.maxDelayMs);
      scenario.script(sim);
      // Loss is switched off and links are restored whatever the script left behind. The delay
      // stays as set, so the single leader has to emerge within 60 s under that scenario's
      // latency.
      sim.SetDropPercent(0);
      sim.HealAll();
      sim.RunSeconds(60);
      EXPECT_EQ(sim.FirstViolation(), "");
      EXPECT_EQ(sim.Leaders().size(), 1u);
    }
  }
}

}  // namespace
