// Channel planner: a frequency-sorted list of channels placed on the two
// radios of each concentrator chip (each radio tuned to a centre, each
// channel an IF offset from it), from the JSON channel lists or from a
// sub-band preset of AU915, US915 or CN470.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent_log.h"
#include "devconf.h"
#include "lora_plan.h"

namespace {

// Legal transmit band of a region in Hz; applyTxRange copies it to radio 0 of chip 0.
struct TxRange {
  uint32_t min_hz, max_hz;
};

// Indexed by region number.
constexpr TxRange kTxRanges[devconf::kLoraRegions] = {
    {.min_hz = 915000000, .max_hz = 928000000},  // AS923
    {.min_hz = 920900000, .max_hz = 923300000},  // KR920
    {.min_hz = 902000000, .max_hz = 928000000},  // US915
    {.min_hz = 915000000, .max_hz = 928000000},  // AU915
    {.min_hz = 863000000, .max_hz = 870000000},  // EU868
    {.min_hz = 865000000, .max_hz = 867000000},  // IN865
    {.min_hz = 470000000, .max_hz = 510000000},  // CN470
    {.min_hz = 433000000, .max_hz = 435000000},  // EU433
    {.min_hz = 864000000, .max_hz = 870000000},  // RU864
};

// Region numbers that index kTxRanges and select the sub-band presets in dev_set_lora_fsb.
constexpr int kRegionUS915 = 2, kRegionAU915 = 3, kRegionCN470 = 6;

// Sub-band names of AU915 and US915 (indexes 0..11) and of CN470 (0..17).
constexpr const char *kSubBands915[] = {"0_7,64",     "8_15,65",     "16_23,66",    "24_31,67",
                                        "32_39,68",   "40_47,69",    "48_55,70",    "56_63,71",
                                        "0_15,64_65", "16_31,66_67", "32_47,68_69", "48_63,70_71"};
// Indexes 0..11 name eight-channel groups and 12..17 name sixteen-channel groups. Only the index
// drives the planner; the text is just matched.
constexpr const char *kSubBands470[] = {"0_7",   "8_15",  "16_23", "24_31", "32_39", "40_47",
                                        "48_55", "56_63", "64_71", "72_79", "80_87", "88_95",
                                        "0_15",  "16_31", "32_47", "48_63", "64_79", "80_95"};

// Channel frequencies of the presets: base + step * n.
struct ChannelRow {
  uint32_t base_hz, step_hz;
};
// Preset channel n lies at base + step*n, so AU915 narrow channel 16 is 915200000 + 3200000 =
// 918400000 Hz.
constexpr ChannelRow kAU915Narrow = {.base_hz = 915200000, .step_hz = 200000};
// Wide rows are only used from n=64 upward, so AU915 wide channel 66 is 813500000 + 66*1600000 =
// 919100000 Hz; lower n are never generated.
constexpr ChannelRow kAU915Wide = {.base_hz = 813500000, .step_hz = 1600000};
constexpr ChannelRow kUS915Narrow = {.base_hz = 902300000, .step_hz = 200000};
// US915 wide channel 64 lands at 800600000 + 102400000 = 903000000 Hz, between narrow channels 3
// and 4 of sub-band 0.
constexpr ChannelRow kUS915Wide = {.base_hz = 800600000, .step_hz = 1600000};
constexpr ChannelRow kCN470 = {.base_hz = 470300000, .step_hz = 200000};
// Bandwidth and spreading factor given to every wide preset channel; multi-SF preset channels
// carry 0 for both.
constexpr uint32_t kWideBandwidth = 500000;
constexpr uint32_t kWideSpreadingFactor = 8;

// How far from a radio's first channel another may lie.
constexpr int64_t kSpanBothMultiSF = 800000;
// Which limit applies depends on how many of the two compared channels are multi-SF: both, one, or
// none.
constexpr int64_t kSpanOneMultiSF = 700000;
constexpr int64_t kSpanNoMultiSF = 600000;
// Centre offset when a radio mixes a multi-SF channel with another kind.
constexpr int64_t kMixedCentreOffset = 300000;
// At most five channels are gathered on one radio before it is closed.
constexpr size_t kChannelsPerRadio = 5;

struct Limits {
  // Per-chip caps: LORA_MULTISF_CHANNELS multi-SF channels, one standard LoRa channel and one FSK
  // channel.
  int multisf = LORA_MULTISF_CHANNELS, standard = 1, fsk = 1;
};

// The list owns its nodes.
struct ChannelList {
  // Kept sorted by frequency through lora_channel_list_insert. The destructor frees every node, so
  // planners need no cleanup on any return path.
  lora_channel_node *head = nullptr;
  ~ChannelList() { lora_channel_list_free(&head); }
  void add(uint8_t kind, int32_t freq, uint32_t bandwidth, uint32_t datarate) {
    // A failed allocation drops the channel without any log.
    auto *n = static_cast<lora_channel_node *>(std::calloc(1, sizeof(lora_channel_node)));
    if (!n) return;
    *n = {.kind = kind, .freq_hz = freq, .bandwidth = bandwidth, .datarate = datarate, .next = nullptr};
    lora_channel_list_insert(&head, n);
  }
};

bool isMultiSF(const lora_channel_node *n) { return n->kind == LORA_CHANNEL_MULTISF; }

// Example: a multi-SF first channel and a standard candidate may lie 700000 Hz apart, two multi-SF
// channels 800000 Hz apart.
int64_t allowedSpan(const lora_channel_node *a, const lora_channel_node *b) {
  int multi = isMultiSF(a) + isMultiSF(b);
  return multi == 2 ? kSpanBothMultiSF : multi == 1 ? kSpanOneMultiSF : kSpanNoMultiSF;
}

struct ChipCounts {
  int multisf = 0, standard = 0, fsk = 0;
  // room is checked before count, so a chip takes a channel only while its kind is under its cap.
  // Every kind other than multi-SF and standard is treated as FSK.
  bool room(const lora_channel_node *n) const {
    constexpr Limits lim;
    switch (n->kind) {
      case LORA_CHANNEL_MULTISF: return multisf < lim.multisf;
      case LORA_CHANNEL_STD: return standard < lim.standard;
      default: return fsk < lim.fsk;
    }
  }
  void count(const lora_channel_node *n) {
    switch (n->kind) {
      case LORA_CHANNEL_MULTISF: ++multisf; break;
      case LORA_CHANNEL_STD: ++standard; break;
      default: ++fsk;
    }
  }
};

// Tunes radio r of the chip to the channels gathered on it and binds them.
void closeRadio(lora_chip_conf &chip, int c, int r, const std::vector<const lora_channel_node *> &on, int &slot) {
  // Each radio is closed by this call, including an empty one, which only produces this log line.
  agent_log(6, "Radio [%d] Channel nb %d\n", r, static_cast<int>(on.size()));
  if (on.empty()) return;
  const lora_channel_node *first = on.front(), *last = on.back();
  int64_t centre;
  // If both ends are the same kind, the centre is midway between them. Example: multi-SF channels
  // at 902.3 to 902.9 MHz plus a standard channel at 903.0 MHz give a first that is multi-SF and a
  // last that is not, so the centre is 903000000 - 300000 = 902700000.
  if (isMultiSF(first) == isMultiSF(last))
    centre = (static_cast<int64_t>(first->freq_hz) + last->freq_hz) / 2;
  else if (!isMultiSF(first))
    centre = static_cast<int64_t>(first->freq_hz) + kMixedCentreOffset;
  else
    centre = static_cast<int64_t>(last->freq_hz) - kMixedCentreOffset;
  chip.radio[r].enable = 1;
  chip.radio[r].freq_hz = static_cast<uint32_t>(centre);
  for (const lora_channel_node *n : on) {
    // IF is the channel's distance from the centre, negative below it. On a 902700000 centre,
    // 902300000 gives -400000 and 903000000 gives +300000.
    auto ifHz = static_cast<int32_t>(n->freq_hz - centre);
    if (n->kind == LORA_CHANNEL_MULTISF) {
      chip.multisf[slot] = {.enable = 1, .radio = static_cast<uint8_t>(r), .if_hz = ifHz};
      agent_log(6, "SX130x %d MultiSF Channel %d - %d on Radio %d, if = %d\n", c, slot, n->freq_hz, r, ifHz);
      // slot keeps counting across both radios of a chip; the caller resets it for each new chip.
      ++slot;
    } else if (n->kind == LORA_CHANNEL_STD) {
      // A chip has a single standard slot and a single FSK slot, and ChipCounts keeps a second
      // channel of either kind from reaching here.
      chip.lora_std = {.enable = 1, .radio = static_cast<uint8_t>(r), .if_hz = ifHz, .bandwidth = n->bandwidth,
                       .spread_factor = n->datarate};
      agent_log(6, "SX130x %d LoRa-STD Channel %d - %d on Radio %d, if = %d\n", c, 0, n->freq_hz, r, ifHz);
    } else {
      chip.fsk = {.enable = 1, .radio = static_cast<uint8_t>(r), .if_hz = ifHz, .bandwidth = n->bandwidth,
                  .datarate = n->datarate};
      agent_log(6, "SX130x %d FSK Channel %d - %d on Radio %d, if = %d\n", c, 0, n->freq_hz, r, ifHz);
    }
  }
}

// A JSON number that fits a positive uint32.
bool positiveU32(const cJSON *item, uint32_t *out) {
  // 0.5 passes the range test but truncates to 0, which the final check rejects. NaN fails the !(x
  // > 0) test.
  if (!cJSON_IsNumber(item) || !(item->valuedouble > 0) || item->valuedouble > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(item->valuedouble);
  return *out > 0;
}

bool frequencyOf(const cJSON *item, int32_t *hz) {
  // The JSON value is in MHz; mhzToHz rounds it to whole Hz.
  if (cJSON_IsNumber(item) && devconf::mhzToHz(item->valuedouble, hz)) return true;
  agent_log(3, "read frequency error\n");
  return false;
}

void addStandard(ChannelList &list, const cJSON *obj) {
  int32_t freq;
  uint32_t sf, bw;
  if (!frequencyOf(cJSON_GetObjectItemCaseSensitive(obj, "frequency"), &freq)) return;
  if (!positiveU32(cJSON_GetObjectItemCaseSensitive(obj, "sf"), &sf)) {
    agent_log(3, "read sf error\n");
    return;
  }
  if (!positiveU32(cJSON_GetObjectItemCaseSensitive(obj, "bandwidth"), &bw)) {
    agent_log(3, "read bandwidth error\n");
    return;
  }
  // The spreading factor is carried in the node's datarate field.
  list.add(LORA_CHANNEL_STD, freq, bw, sf);
}

void addFsk(ChannelList &list, const cJSON *obj) {
  int32_t freq;
  uint32_t rate;
  if (!frequencyOf(cJSON_GetObjectItemCaseSensitive(obj, "frequency"), &freq)) return;
  if (!positiveU32(cJSON_GetObjectItemCaseSensitive(obj, "datarate"), &rate)) {
    agent_log(3, "read datarate error\n");
    return;
  }
  // FSK nodes from this path carry bandwidth 0 and only the data rate.
  list.add(LORA_CHANNEL_FSK, freq, 0, rate);
}

template <size_t N>
int subBandIndex(const char *const (&names)[N], const char *name) {
  // An unknown or null name gives index 0, the first sub-band.
  for (size_t i = 0; name && i < N; ++i)
    if (std::strcmp(names[i], name) == 0) return static_cast<int>(i);
  return 0;
}

void addRun(ChannelList &list, const ChannelRow &row, int first, int count, uint8_t kind) {
  for (int n = first; n < first + count; ++n) {
    // Computed in unsigned arithmetic and narrowed to int32. The highest preset value, 915200000 +
    // 63*200000 = 927800000, stays below 2^31.
    auto freq = static_cast<int32_t>(row.base_hz + row.step_hz * static_cast<uint32_t>(n));
    if (kind == LORA_CHANNEL_MULTISF) list.add(kind, freq, 0, 0);
    else list.add(kind, freq, kWideBandwidth, kWideSpreadingFactor);
  }
}

int plan915(const char *name, uint8_t pub, int region, const ChannelRow &narrow, const ChannelRow &wide) {
  ChannelList list;
  int k = subBandIndex(kSubBands915, name);
  // k 0..7 takes eight narrow channels and one wide channel, for example k=2 gives narrow 16..23
  // and wide 66. k 8..11 takes sixteen narrow and two wide, for example k=9 gives narrow 16..31
  // and wide 66..67.
  if (k < 8) {
    addRun(list, narrow, 8 * k, 8, LORA_CHANNEL_MULTISF);
    addRun(list, wide, 64 + k, 1, LORA_CHANNEL_STD);
  } else {
    addRun(list, narrow, 16 * (k - 8), 16, LORA_CHANNEL_MULTISF);
    addRun(list, wide, 64 + 2 * (k - 8), 2, LORA_CHANNEL_STD);
  }
  lora_chip_conf chips[LORA_CHIPS_MAX] = {};
  // The array starts zeroed, so radios and slots the planner does not fill are written as
  // disabled.
  dev_assign_lora_channels(list.head, chips, LORA_CHIPS_MAX);
  devconf::applyTxRange(chips, region);
  devconf::writeChips(chips, pub);
  return 0;
}

}  // namespace

bool devconf::applyTxRange(lora_chip_conf *chips, int region) {
  if (region < 0 || region >= kLoraRegions) {
    agent_log(4, "region %d has no TX range, TX stays disabled\n", region);
    return false;
  }
  // Only radio 0 of chip 0 is given TX; every other radio keeps the zeroed TX settings.
  chips[0].radio[0].tx_enable = 1;
  chips[0].radio[0].tx_freq_min = kTxRanges[region].min_hz;
  chips[0].radio[0].tx_freq_max = kTxRanges[region].max_hz;
  return true;
}

void devconf::writeChips(lora_chip_conf *chips, uint8_t lorawan_public) {
  for (int n = 0; n < LORA_CHIPS_MAX; ++n) {
    // Every chip slot is written, including those the planner left empty, and all get the same
    // public flag.
    chips[n].lorawan_public = lorawan_public;
    dev_set_lora_sx130x_conf(&chips[n], n);
  }
}

bool devconf::mhzToHz(double mhz, int32_t *hz) {
  // Adding 0.5 before truncating rounds to the nearest Hz, so 868.1 gives 868100000. Non-finite
  // input, non-positive MHz and results of 2^31 Hz or more are refused.
  double v = mhz * 1000000.0 + 0.5;
  if (!std::isfinite(v) || !(mhz > 0) || v >= 2147483648.0) return false;
  *hz = static_cast<int32_t>(v);
  return *hz > 0;
}

extern "C" {

lora_channel_node *lora_channel_list_insert(lora_channel_node **head, lora_channel_node *node) {
  if (!head || !node) return nullptr;
  lora_channel_node **at = head;
  while (*at && (*at)->freq_hz <= node->freq_hz) at = &(*at)->next;
  node->next = *at;
  *at = node;
  return node;
}

void lora_channel_list_free(lora_channel_node **head) {
  if (!head) return;
  // Each node is unlinked before it is freed, so head stays valid at every step and ends as null.
  while (lora_channel_node *n = *head) {
    *head = n->next;
    std::free(n);
  }
}

void dev_assign_lora_channels(const lora_channel_node *list, lora_chip_conf *chips, int chip_count) {
  agent_log(6, "SX130x Nb %d\n", chip_count);
  if (!list) {
    agent_log(3, "Channel List is NULL\n");
    return;
  }
  if (!chips) return;
  // c and r are the current chip and radio, slot indexes the chip's multi-SF channels, and on
  // holds the open radio's channels.
  int c = 0, r = 0, slot = 0;
  ChipCounts counts;
  std::vector<const lora_channel_node *> on;
  const lora_channel_node *cur = list;
  // Runs while chips remain and either channels remain or a radio is still open, so the last
  // gathered radio also gets closed.
  while (c < chip_count && (cur || !on.empty())) {
    bool added = false;
    if (cur && on.size() < kChannelsPerRadio) {
      // A channel joins when the radio is empty or lies within allowedSpan of the radio's first
      // channel, and its chip has room for its kind. Otherwise the radio is closed and the same
      // channel is tried on the next radio.
      bool joins = on.empty() ||
                   std::llabs(static_cast<int64_t>(on.front()->freq_hz) - cur->freq_hz) <= allowedSpan(on.front(), cur);
      if (joins && counts.room(cur)) {
        agent_log(6, "Push Channel %d to Radio : idx = %d\n", cur->freq_hz, static_cast<int>(on.size()));
        counts.count(cur);
        on.push_back(cur);
        cur = cur->next;
        added = true;
      }
    }
    if (added) continue;
    closeRadio(chips[c], c, r, on, slot);
    on.clear();
    // After radio 1 the next chip starts at radio 0, with slot 0 and fresh counts.
    if (++r > 1) {
      ++c;
      r = 0;
      slot = 0;
      counts = {};
    }
  }
  int left = 0;
  // Channels still unplaced when the chips run out are only counted and logged.
  for (; cur; cur = cur->next) ++left;
  if (left) agent_log(4, "%d channels left without a chip\n", left);
}

int dev_set_lora_channels_json(const cJSON *multi_sf, const cJSON *standard, const cJSON *fsk, int region,
                               uint8_t lorawan_public) {
  // Fails when all three arrays are absent or any present one is not an array. Invalid elements
  // inside an array are skipped with a log instead.
  if (!multi_sf && !standard && !fsk) return -1;
  for (const cJSON *a : {multi_sf, standard, fsk})
    if (a && !cJSON_IsArray(a)) return -1;
  ChannelList list;
  const cJSON *item;
  cJSON_ArrayForEach(item, multi_sf) {
    int32_t freq;
    if (frequencyOf(item, &freq)) list.add(LORA_CHANNEL_MULTISF, freq, 0, 0);
  }
  cJSON_ArrayForEach(item, standard) {
    if (cJSON_IsObject(item)) addStandard(list, item);
  }
  cJSON_ArrayForEach(item, fsk) {
    if (cJSON_IsObject(item)) addFsk(list, item);
  }
  // The chips are planned from scratch, so the written set replaces every stored channel.
  lora_chip_conf chips[LORA_CHIPS_MAX] = {};
  dev_assign_lora_channels(list.head, chips, LORA_CHIPS_MAX);
  devconf::applyTxRange(chips, region);
  devconf::writeChips(chips, lorawan_public);
  return 0;
}

int dev_set_lora_fsb_au915(const char *name, uint8_t lorawan_public) {
  return plan915(name, lorawan_public, kRegionAU915, kAU915Narrow, kAU915Wide);
}

int dev_set_lora_fsb_us915(const char *name, uint8_t lorawan_public) {
  return plan915(name, lorawan_public, kRegionUS915, kUS915Narrow, kUS915Wide);
}

int dev_set_lora_fsb_cn470(const char *name, uint8_t lorawan_public) {
  ChannelList list;
  int k = subBandIndex(kSubBands470, name);
  // For example, "16_31" is index 13, giving channels 16..31 from 473500000 to 476500000 Hz.
  if (k < 12) addRun(list, kCN470, 8 * k, 8, LORA_CHANNEL_MULTISF);
  else addRun(list, kCN470, 16 * (k - 12), 16, LORA_CHANNEL_MULTISF);
  lora_chip_conf chips[LORA_CHIPS_MAX] = {};
  dev_assign_lora_channels(list.head, chips, LORA_CHIPS_MAX);
  devconf::applyTxRange(chips, kRegionCN470);
  devconf::writeChips(chips, lorawan_public);
  return 0;
}

int dev_set_lora_fsb(int region, const char *name, uint8_t lorawan_public) {
  // Regions without presets skip channel planning. The sub-band name is stored either way, with
  // null stored as the empty string, and only this write's result is returned.
  if (region == kRegionAU915) dev_set_lora_fsb_au915(name, lorawan_public);
  else if (region == kRegionCN470) dev_set_lora_fsb_cn470(name, lorawan_public);
  else if (region == kRegionUS915) dev_set_lora_fsb_us915(name, lorawan_public);
  return uci_set_config_option("lora_pkt_fwd.freq_plan.FSB", name ? name : "");
}

}  // extern "C"
