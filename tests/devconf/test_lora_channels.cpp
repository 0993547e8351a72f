// The channel planner on its own: lists placed on chip records, no UCI.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "devconf.h"
#include "harness/devconf_support.h"
#include "lora_plan.h"

namespace {

// One channel as a test specifies it. bw and rate default to zero, and some cases reuse bw only to
// tell apart nodes of equal frequency.
struct Ch {
  uint8_t kind;
  int32_t hz;
  uint32_t bw = 0, rate = 0;
};

// Owns a list built through lora_channel_list_insert, so node order is decided by the library and
// not by the initializer order. The destructor frees the whole list.
struct List {
  lora_channel_node *head = nullptr;
  explicit List(std::initializer_list<Ch> chans) {
    for (const Ch &c : chans) {
      // Each node is zero-allocated on the heap and handed to the list, which places it.
      auto *n = static_cast<lora_channel_node *>(std::calloc(1, sizeof(lora_channel_node)));
      *n = {.kind = c.kind, .freq_hz = c.hz, .bandwidth = c.bw, .datarate = c.rate, .next = nullptr};
      lora_channel_list_insert(&head, n);
    }
  }
  ~List() { lora_channel_list_free(&head); }
};

// Short names for the three channel kinds keep the case tables readable.
constexpr uint8_t M = LORA_CHANNEL_MULTISF, S = LORA_CHANNEL_STD, F = LORA_CHANNEL_FSK;

// A channel as read back from chip records, compared field by field by the defaulted operator==.
struct Placed {
  int chip, radio;
  int64_t hz;
  uint8_t kind;
  bool operator==(const Placed &) const = default;
};

// Lets gtest print Placed values in failure messages.
std::ostream &operator<<(std::ostream &os, const Placed &p) {
  return os << "{chip " << p.chip << " radio " << p.radio << " " << p.hz << " kind " << int(p.kind) << "}";
}

// Every enabled channel with its absolute frequency, chip by chip.
std::vector<Placed> placed(const lora_chip_conf *chips, int n) {
  std::vector<Placed> out;
  for (int c = 0; c < n; ++c) {
    // Absolute frequency is the radio centre plus the IF offset, widened to 64 bits before adding.
    // For example, radio 867500000 with IF -400000 gives 867100000.
    auto abs = [&](uint8_t r, int32_t ifHz) { return int64_t(chips[c].radio[r].freq_hz) + ifHz; };
    // Multi-SF slots are listed first, then the standard channel, then FSK. That is why the
    // expected lists put S and F after M on the same chip.
    for (const auto &m : chips[c].multisf)
      if (m.enable) out.push_back({c, m.radio, abs(m.radio, m.if_hz), M});
    if (chips[c].lora_std.enable) out.push_back({c, chips[c].lora_std.radio, abs(chips[c].lora_std.radio, chips[c].lora_std.if_hz), S});
    if (chips[c].fsk.enable) out.push_back({c, chips[c].fsk.radio, abs(chips[c].fsk.radio, chips[c].fsk.if_hz), F});
  }
  return out;
}

// Equal frequencies keep arrival order. The two 867100000 nodes come out with bw 1 before bw 2,
// and at 868300000 the M inserted first stays ahead of the S.
TEST(LoraChannelList, InsertKeepsFrequencyOrderAndArrivalOrderOfEquals) {
  List l({{M, 868300000}, {M, 867100000, 1}, {S, 868300000}, {M, 867100000, 2}});
  std::vector<std::pair<int32_t, uint8_t>> order;
  for (auto *n = l.head; n; n = n->next) order.push_back({n->freq_hz, n->kind});
  EXPECT_EQ(order, (std::vector<std::pair<int32_t, uint8_t>>{{867100000, M}, {867100000, M}, {868300000, M}, {868300000, S}}));
  EXPECT_EQ(l.head->bandwidth, 1u);  // the first of the equal ones came first
  lora_channel_node *head = nullptr;
  // A null node or a null head pointer makes insert return null without touching any list.
  EXPECT_EQ(lora_channel_list_insert(&head, nullptr), nullptr);
  EXPECT_EQ(lora_channel_list_insert(nullptr, l.head), nullptr);
}

TEST(LoraAssign, EightEuropeanChannelsOnOneChip) {
  List l({{M, 868100000}, {M, 868300000}, {M, 868500000}, {M, 867100000},
          {M, 867300000}, {M, 867500000}, {M, 867700000}, {M, 867900000}});
  lora_chip_conf chips[2] = {};
  // Eight channels spanning 867.1–868.5 MHz fit one chip. Radio 0 is centred at 867.5 MHz and
  // radio 1 at 868.3 MHz.
  dev_assign_lora_channels(l.head, chips, 2);
  EXPECT_EQ(chips[0].radio[0].enable, 1);
  EXPECT_EQ(chips[0].radio[0].freq_hz, 867500000u);
  EXPECT_EQ(chips[0].radio[1].freq_hz, 868300000u);
  std::vector<int32_t> ifs;
  for (const auto &m : chips[0].multisf) ifs.push_back(m.if_hz);
  // The first five channels sit on radio 0: 867.1−867.5 = −400 kHz up to 867.9−867.5 = +400 kHz.
  // The last three sit on radio 1: 868.1, 868.3 and 868.5 against 868.3, giving −200, 0 and +200
  // kHz.
  EXPECT_EQ(ifs, (std::vector<int32_t>{-400000, -200000, 0, 200000, 400000, -200000, 0, 200000}));
  EXPECT_EQ(chips[0].multisf[4].radio, 0);
  EXPECT_EQ(chips[0].multisf[5].radio, 1);
  // The second chip was offered but not needed, so its radio stays disabled.
  EXPECT_EQ(chips[1].radio[0].enable, 0);
}

TEST(LoraAssign, PlacementTable) {
  struct Case {
    const char *name;
    std::initializer_list<Ch> list;
    int chips;
    std::vector<Placed> want;
    std::vector<uint32_t> centres;  // chip 0 radio 0, radio 1, chip 1 radio 0, radio 1
  };
  // Each case runs on fresh zeroed chips. The centres list holds two entries per chip, with zero
  // for a disabled radio.
  const Case cases[] = {
      {"standard channel 300 kHz above the opening multi-SF one",
       {{M, 868100000}, {S, 868400000, 250000, 7}},
       1,
       {{0, 0, 868100000, M}, {0, 0, 868400000, S}},
       {868100000, 0}},
      {"second standard channel goes to the next chip, radio 1 stays empty",
       {{S, 868300000, 250000, 7}, {S, 868500000, 125000, 9}},
       2,
       {{0, 0, 868300000, S}, {1, 0, 868500000, S}},
       {868300000, 0, 868500000, 0}},
      {"FSK opening a radio before multi-SF channels",
       {{F, 868800000, 125000, 50000}, {M, 869000000}, {M, 869200000}},
       1,
       {{0, 0, 869000000, M}, {0, 0, 869200000, M}, {0, 0, 868800000, F}},
       {869100000, 0}},  // first not multi-SF, last multi-SF: first + 300 kHz
      {"channels too far apart take a radio each",
       {{M, 863500000}, {M, 869000000}},
       1,
       {{0, 0, 863500000, M}, {0, 1, 869000000, M}},
       {863500000, 869000000}},
      {"multi-SF limit per chip: the ninth channel opens chip 1",
       {{M, 867100000}, {M, 867300000}, {M, 867500000}, {M, 867700000}, {M, 867900000},
        {M, 868100000}, {M, 868300000}, {M, 868500000}, {M, 868700000}},
       2,
       {{0, 0, 867100000, M}, {0, 0, 867300000, M}, {0, 0, 867500000, M}, {0, 0, 867700000, M},
        {0, 0, 867900000, M}, {0, 1, 868100000, M}, {0, 1, 868300000, M}, {0, 1, 868500000, M},
        {1, 0, 868700000, M}},
       {867500000, 868300000, 868700000, 0}},
      {"channels left when the chips run out are not placed",
       {{M, 863100000}, {M, 865100000}, {M, 867100000}},
       1,
       {{0, 0, 863100000, M}, {0, 1, 865100000, M}},
       {863100000, 865100000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    harness::devconf::clearLog();
    List l(c.list);
    lora_chip_conf chips[2] = {};
    dev_assign_lora_channels(l.head, chips, c.chips);
    EXPECT_EQ(placed(chips, c.chips), c.want);
    std::vector<uint32_t> centres;
    for (int i = 0; i < c.chips; ++i)
      for (int r = 0; r < 2; ++r) centres.push_back(chips[i].radio[r].enable ? chips[i].radio[r].freq_hz : 0);
    EXPECT_EQ(centres, c.centres);
  }
  // The log is cleared at the start of each case, so only the last case can leave the warning
  // (priority 4). There, 863.1 and 865.1 MHz take both radios of the only chip and 867.1 MHz is
  // left over.
  bool leftLogged = false;
  for (const auto &line : harness::devconf::logLines())
    leftLogged |= line.priority == 4 && line.text.find("1 channels left") != std::string::npos;
  EXPECT_TRUE(leftLogged);
}

TEST(LoraAssign, EmptyListLogsAndLeavesChipsAlone) {
  harness::devconf::clearLog();
  lora_chip_conf chip = {};
  dev_assign_lora_channels(nullptr, &chip, 1);
  EXPECT_EQ(chip.radio[0].enable, 0);
  auto log = harness::devconf::logLines();
  // The empty list writes two log lines, the second an error (priority 3) naming the null list,
  // and the chip stays zeroed.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].priority, 3);
  EXPECT_EQ(log[1].text, "Channel List is NULL\n");
}

TEST(LoraTxRange, EveryRegionOfTheTableAndNone) {
  struct Row {
    const char *name;
    uint32_t min, max;
  };
  const Row rows[] = {{"AS923", 915000000, 928000000}, {"KR920", 920900000, 923300000},
                      {"US915", 902000000, 928000000}, {"AU915", 915000000, 928000000},
                      {"EU868", 863000000, 870000000}, {"IN865", 865000000, 867000000},
                      {"CN470", 470000000, 510000000}, {"EU433", 433000000, 435000000},
                      {"RU864", 864000000, 870000000}};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(rows[i].name);
    // Each region's index in this table is also the value applyTxRange takes, from 0 to 8; 9 means
    // no match.
    EXPECT_EQ(lora_region_from_name(rows[i].name), i);
    lora_chip_conf chips[1] = {};
    EXPECT_TRUE(devconf::applyTxRange(chips, i));
    EXPECT_EQ(chips[0].radio[0].tx_enable, 1);
    EXPECT_EQ(chips[0].radio[0].tx_freq_min, rows[i].min);
    EXPECT_EQ(chips[0].radio[0].tx_freq_max, rows[i].max);
  }
  // Matching is case-sensitive ("eu868" fails), and empty or null names give 9.
  for (const char *name : {"eu868", "XX999", "", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(lora_region_from_name(name), 9);
  }
  harness::devconf::clearLog();
  // Index 9 (no range), negative and too large indexes are all refused. They leave TX off and
  // write one log line each, hence three lines.
  for (int region : {9, -1, 1000}) {
    lora_chip_conf chips[1] = {};
    EXPECT_FALSE(devconf::applyTxRange(chips, region));
    EXPECT_EQ(chips[0].radio[0].tx_enable, 0);
    EXPECT_EQ(chips[0].radio[0].tx_freq_max, 0u);
  }
  EXPECT_EQ(harness::devconf::logLines().size(), 3u);
}

TEST(LoraMhz, RoundsAndRefusesWhatDoesNotFit) {
  int32_t hz = 0;
  EXPECT_TRUE(devconf::mhzToHz(868.1, &hz));
  EXPECT_EQ(hz, 868100000);
  EXPECT_TRUE(devconf::mhzToHz(869.525, &hz));
  EXPECT_EQ(hz, 869525000);
  // 868.1 MHz gives exactly 868100000 Hz although 868.1 has no exact double. Zero, negatives, NaN
  // and values above the int32 range are refused; 2147.5 MHz is already past 2147483647 Hz.
  for (double bad : {0.0, -868.1, 2147.5, 1e300, std::nan("")}) EXPECT_FALSE(devconf::mhzToHz(bad, &hz)) << bad;
}

}  // namespace
