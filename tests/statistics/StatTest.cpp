/*
 * Checks how the totals in Stat are loaded from stored bencoded state, saved again and cleared,
 * and which client parameters it reports. States are written as literal bencoded text, parsed by
 * ParseState() and passed to Load(); SavedStat() returns what Save() writes so it can be parsed
 * back and compared. The tests share the single Stat instance, so the fixture resets it before and
 * after each one.
 */
#include "statistics/Stat.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// A parse failure is recorded with the offending bytes but does not stop the test, as a fatal
// assertion cannot be used in a function that returns a value.
BencEntity ParseState(const std::string& bytes) {
  BencEntity entity;
  EXPECT_NE(Bencoding::Parse(bytes.data(), entity, bytes.data() + bytes.size()), nullptr) << bytes;
  return entity;
}

// The "stat" dictionary a save writes, alone.
std::string SavedStat() {
  BencStreamWriter writer;
  Stat::Instance().Save(writer);
  ByteVector bytes;
  writer.CopyTo(bytes);
  const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(text.rfind("4:stat", 0), 0u);
  // Save() writes the key and its dictionary with nothing around them. Dropping the six bytes of
  // "4:stat" leaves a dictionary that parses alone.
  return text.substr(6);
}

class StatTest : public ::testing::Test {
 protected:
  // The cached clocks as the start-up sets them before the first load.
  StatTest() {
    UpdateCachedClocks();
    Stat::Instance().Reset();
  }
  ~StatTest() override { Stat::Instance().Reset(); }
};

TEST_F(StatTest, EveryStoredFormLoadsItsTotals) {
  struct Case {
    const char* name;
    std::string state;
    uint64_t dataDown, dataUp, netDown, netUp;
    int64_t direct, relay;
  };
  // Older forms hold one combined figure, which is halved with the remainder dropped: 1001 gives
  // 500 each way, and 10 direct plus 5 relay gives 7. Where only data totals are stored, the net
  // totals take the same values. The key spellings, odd ones included, are what the loader
  // matches.
  const Case cases[] = {
      {"data only", "d4:statd4:datai1001eee", 500, 500, 500, 500, 0, 0},
      {"direct and relay", "d4:statd6:directi10e5:relayi5eee", 7, 7, 7, 7, 10, 5},
      {"the older totals", "d4:statd16:totalUploadBytesi8e18:totalDownloadDytesi6eee", 6, 8, 6, 8,
       0, 0},
      {"the current totals",
       "d4:statd18:dataTotalDownBytesi1e16:dataTotalUpBytesi2e17:netTotalDownBytesi3e"
       "15:netTotalUpBytesi4eee",
       1, 2, 3, 4, 0, 0},
      {"no stat at all", "d11:directTotali9e10:relayTotali4ee", 0, 0, 0, 0, 9, 4},
  };
  Stat& stat = Stat::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, totals from the previous case could hide a key that the load missed.
    stat.Reset();
    EXPECT_FALSE(stat.IsLoaded());
    const BencEntity state = ParseState(c.state);
    stat.Load(state.AsDict());
    EXPECT_TRUE(stat.IsLoaded());
    EXPECT_EQ(stat.dataTotalDownBytes.load(), c.dataDown);
    EXPECT_EQ(stat.dataTotalUpBytes.load(), c.dataUp);
    EXPECT_EQ(stat.GetNetTotalDownBytes(), c.netDown);
    EXPECT_EQ(stat.GetNetTotalUpBytes(), c.netUp);
    EXPECT_EQ(stat.Counter("direct").load(), c.direct);
    EXPECT_EQ(stat.Counter("relay").load(), c.relay);
  }
  // A last transfer time without a first engagement takes the run's start.
  stat.Reset();
  // The parsed temporary lives until the end of the full statement, so the dictionary stays valid
  // throughout Load().
  stat.Load(ParseState("d4:statd22:lastDataTrasferredTimei1000eee").AsDict());
  EXPECT_EQ(stat.lastDataTransferTime.load(), 1000);
  EXPECT_EQ(stat.firstEngagementTime.load(), Stat::GetRunStartTime());
  // Rules out the comparison above passing because both times are zero.
  EXPECT_NE(stat.firstEngagementTime.load(), 0);
}

TEST_F(StatTest, ASaveAfterALoadWritesTheSameValuesInItsOwnKeyOrder) {
  const std::string peerA(20, 'A');
  const std::string peerB(20, 'B');
  // Each number is different, from 1 to 20, so two fields swapped in loading or saving would show.
  // The peer ids must be exactly 20 bytes to match their length prefix.
  const std::string stored =
      "d4:statd6:directi1e5:relayi2e3:tpri3e3:ppri4e2:fri5e3:enfi6e3:eafi7e2:tii8e1:li9e"
      "2:lai10e4:ssfsi11e4:ssfdi12e4:ssfci13e22:lastDataTrasferredTimei14e"
      "19:firstEngagementTimei15e16:dataTotalUpBytesi16e18:dataTotalDownBytesi17e"
      "15:netTotalUpBytesi18e17:netTotalDownBytesi19e12:randomNumberi20e"
      "4:refsd5:peersld7:peer_id20:" +
      peerA + "ed7:peer_id20:" + peerB + "eeeee";
  Stat& stat = Stat::Instance();
  stat.Load(ParseState(stored).AsDict());
  const std::string saved = SavedStat();
  TempFolder folder;
  const std::string path = folder.Path() + "/stat.benc";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(path, std::ios::binary) << saved;
  std::string keys;
  ASSERT_TRUE(RunProgram({"node", SourceDir() + "/tools/bencode-check.js", "keys", path}, keys));
  // The script's first output line lists the keys as they stand in the file, which a parsed
  // dictionary would not show.
  EXPECT_EQ(keys.substr(0, keys.find('\n')),
            "direct,relay,tpr,ppr,fr,enf,eaf,ti,l,la,ssfs,ssfd,ssfc,lastDataTrasferredTime,"
            "firstEngagementTime,dataTotalUpBytes,dataTotalDownBytes,netTotalUpBytes,"
            "netTotalDownBytes,randomNumber,refs");
  // The same values: the stored dictionary less its key order.
  const BencEntity original = ParseState(stored);
  const BencEntity again = ParseState(saved);
  EXPECT_TRUE(again.Equals(*original.AsDict().Find("stat")));
  // One for each of the two stored peers.
  EXPECT_EQ(stat.GetRefCount(), 2u);
}

TEST_F(StatTest, AResetClearsWhatTheNextSaveWrites) {
  Stat& stat = Stat::Instance();
  stat.Load(ParseState("d4:statd3:tpri3e16:dataTotalUpBytesi16eee").AsDict());
  // Adds live traffic to the loaded totals, so the reset has both to clear.
  stat.AddDataDownBytes(5);
  stat.Reset();
  EXPECT_FALSE(stat.IsLoaded());
  const BencEntity saved = ParseState(SavedStat());
  for (const char* key : {"tpr", "dataTotalUpBytes", "dataTotalDownBytes", "netTotalUpBytes",
                          "lastDataTrasferredTime"}) {
    // The default of -1 tells a missing key from a stored zero.
    EXPECT_EQ(saved.AsDict().GetInt64(key, -1), 0) << key;
  }
  const int32_t random = saved.AsDict().GetInt("randomNumber", -1);
  // Unlike the totals, this is not expected to be zero after a reset, only within 0 to 99; a
  // missing key would give -1 and fail.
  EXPECT_GE(random, 0);
  EXPECT_LE(random, 99);
}

TEST_F(StatTest, TheClientParametersNameTheAgent) {
  Stat& stat = Stat::Instance();
  // Fixed here because a reset may leave any number from 0 to 99.
  stat.randomNumber.store(42);
  const std::map<std::string, std::string> params = stat.GetClientParams();
  const std::map<std::string, std::string> expected = {{"b", "it"},         {"lang", ""},
                                                       {"pl", "linux"},     {"rn", "42"},
                                                       {"sysver", "linux"}, {"v", "67174401"}};
  // Comparing whole maps also fails on a parameter that is extra or absent.
  EXPECT_EQ(params, expected);
}

}  // namespace
