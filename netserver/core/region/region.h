// Regional band plans: the nine LoRaWAN regions behind one table of
// operations, dispatched on the configured region. Each region lives in its
// own file (eu868.cpp, us915.cpp, ...) over the shared logic in common.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

struct nsMote;

// ---------------------------------------------------------------------------
// Regions
// ---------------------------------------------------------------------------
enum lwRegionId : uint8_t {
    LW_REGION_AS923 = 0,
    LW_REGION_AU915 = 1,
    LW_REGION_CN470 = 2,
    LW_REGION_EU433 = 4,
    LW_REGION_EU868 = 5,
    LW_REGION_KR920 = 6,
    LW_REGION_IN865 = 7,
    LW_REGION_US915 = 8,
    LW_REGION_RU864 = 10,
    LW_REGION_NONE = 11,
};

// "EU868", "US915", ... -> region ID; for "AS923" the variation "1".."4"
// selects sub-plan 0..3 (stored in `subPlan` when given). -1 for anything
// else.
int lwRegionIdByName(const char *region, const char *variation, uint8_t *subPlan);

// ---------------------------------------------------------------------------
// Radio parameters
// ---------------------------------------------------------------------------
enum : uint8_t { LW_MOD_NONE = 0, LW_MOD_LORA = 0x10, LW_MOD_FSK = 0x20 };
enum : uint8_t { LW_BW_500 = 1, LW_BW_250 = 2, LW_BW_125 = 3 };
constexpr uint32_t lwSfBit(int sf) { return sf >= 7 && sf <= 12 ? 1u << (sf - 6) : 0; }

// One row of a region's DR table; modulation 0 marks an unused DR.
struct lwDrTableEntry {
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t rate;  // SF bit, or FSK bit/s
};

// Kinds of configured channels (the configuration's `model`).
enum lwChannelKind { LORA_MULTI = 0, LORA_STD = 1, FSK_STD = 2 };

// ---------------------------------------------------------------------------
// Global LoRaWAN parameters: the region's defaults, then the configuration.
// ---------------------------------------------------------------------------
struct lwMacParams {
    uint8_t region = LW_REGION_NONE;
    uint8_t subPlan;          // AS923 sub-plan 0..3
    uint32_t receiveDelay1;   // RECEIVE_DELAY1, us
    uint8_t rx1DrOffset;
    uint32_t rx2Freq;         // Hz
    uint8_t rx2Dr;
    uint8_t upDwell;
    uint8_t downDwell;
    uint8_t maxEirp;          // MaxEIRP code 0..15
    uint32_t beaconFreq;      // Hz (`beacon_channel`); 0 = hopping
    uint32_t pingSlotFreq;    // Hz (`pingslot_channel`); 0 = hopping
    uint8_t pingSlotDr;       // `pingslot_dr`
    uint8_t adrEnable;
    uint8_t macCmdDisable;
    int adrMarginDb;
    int drMax;
    int drMin;
    uint8_t networkId;
    int dlPwr;                // dBm
    uint32_t statusInterval;  // s, 0 = never ask
};
extern lwMacParams lwParams;

// ---------------------------------------------------------------------------
// Channel plan of the configured region (filled by the add-channel
// operation): dynamic plans use mask word 0 and the 16 channels, fixed plans
// (US915, AU915, CN470) the enabled-channel mask words.
// ---------------------------------------------------------------------------
constexpr int LW_PLAN_CHANNELS = 16;
constexpr int LW_PLAN_MASK_WORDS = 6;
struct lwPlanChannel {
    uint32_t freq;            // Hz, 0 = unused
    uint8_t drRange;          // high nibble max DR, low nibble min DR
    uint8_t subBand;          // duty-cycle sub-band
};
struct lwPlanState {
    uint16_t mask[LW_PLAN_MASK_WORDS];
    lwPlanChannel ch[LW_PLAN_CHANNELS];
};
extern lwPlanState lwPlan;

// ---------------------------------------------------------------------------
// Downlink windows
// ---------------------------------------------------------------------------
enum lwTxSlot { LW_SLOT_RX1 = 0, LW_SLOT_RX2 = 1, LW_SLOT_IMMEDIATE = 2, LW_SLOT_PING = 4 };
enum : uint8_t { LW_TXMODE_IMMEDIATE = 0, LW_TXMODE_TIMESTAMP = 1, LW_TXMODE_GPS = 2 };

struct lwTxConfigReq {
    uint8_t slot;             // lwTxSlot
    uint8_t rx1DrOffset;
    uint8_t rx2Dr;
    uint32_t rx2Freq;         // Hz
    uint32_t receiveDelay1;   // us
    uint32_t pingFreq;        // device's ping-slot frequency, 0 = hopping
    uint8_t pingDr;
    uint64_t pingGpsMs;       // the ping slot (GPS ms)
    uint32_t devAddr;         // for ping-slot hopping
    uint8_t uplinkDr;
    uint32_t uplinkFreq;      // Hz
    uint8_t join;             // answering a join request
    uint8_t downDwell;        // device's downlink dwell time
};

struct lwTxConfig {
    uint8_t dr;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t rate;            // SF bit or FSK bit/s
    uint32_t freq;            // Hz
    uint8_t rfChain;
    uint8_t txMode;           // LW_TXMODE_*
    uint32_t delayUs;         // after the uplink (timestamp mode)
    uint64_t gpsTimeMs;       // GPS mode
};

// Join accepts are answered later than data: RX1 5 s, RX2 6 s.
constexpr uint32_t LW_JOIN_ACCEPT_DELAY1 = 5000000;

// ---------------------------------------------------------------------------
// PhyParam queries
// ---------------------------------------------------------------------------
// Types a plan does not know answer 0.
enum lwPhyType {
    LW_PHY_MIN_RX_DR = 1,
    LW_PHY_MAX_UPLINK_DR = 4,     // argument unused; dwell: device's uplink dwell
    LW_PHY_DEF_DR = 5,
    LW_PHY_DEF_TX_POWER = 9,
    LW_PHY_MIN_TX_POWER_IDX = 10, // lowest index (highest power)
    LW_PHY_MAX_TX_POWER_IDX = 11, // highest index (lowest power)
    LW_PHY_ADR_ACK_LIMIT = 12,
    LW_PHY_ADR_ACK_DELAY = 13,
    LW_PHY_MAX_PAYLOAD = 14,      // argument DR; dwell: downlink dwell
    LW_PHY_MAX_PAYLOAD_REPEATER = 15,
    LW_PHY_DUTY_CYCLE = 16,       // 1: the plan has duty-cycle limits
    LW_PHY_MAX_RX_WINDOW = 17,    // ms
    LW_PHY_RECEIVE_DELAY1 = 18,   // ms
    LW_PHY_RECEIVE_DELAY2 = 19,   // ms
    LW_PHY_JOIN_ACCEPT_DELAY1 = 20, // ms
    LW_PHY_JOIN_ACCEPT_DELAY2 = 21, // ms
    LW_PHY_MAX_FCNT_GAP = 22,
    LW_PHY_ACK_TIMEOUT = 23,      // ms, give or take up to 1 s at random
    LW_PHY_RX2_FREQ = 25,
    LW_PHY_DEF_RX2_DR = 26,
    LW_PHY_CHANNEL_COUNT = 29,
    LW_PHY_CHANNELS = 30,
    LW_PHY_DEF_MAX_EIRP = 33,     // fvalue, dB
    LW_PHY_DEF_ANTENNA_GAIN = 34, // fvalue, dBi
    LW_PHY_BEACON_FREQ = 49,      // Hz, first channel when hopping
    LW_PHY_BEACON_DR = 51,
    LW_PHY_BEACON_CHANNEL_STEP = 52, // Hz
    LW_PHY_BEACON_CHANNELS = 53,
    LW_PHY_PING_SLOT_DR = 54,
    LW_PHY_DR_ROW = 55,           // argument DR
};

struct lwPhyValue {
    uint32_t value;
    float fvalue;
    const lwPlanChannel *channels;
    lwDrTableEntry row;
};

// Enqueues one MAC command for the device; returns its length, 0 when full.
typedef int (*lwBandEnqueue)(nsMote *mote, size_t len, const uint8_t *cmd);

// ---------------------------------------------------------------------------
// Per-region operations
// ---------------------------------------------------------------------------
struct lwBandOps {
    const char *name;
    uint8_t region;
    // Defaults of lwParams and an empty channel plan (dynamic plans: the
    // default channels).
    void (*initDefaults)(lwMacParams *params);
    // DR of a received packet, -1 when the plan has none.
    int (*dataRateByPhy)(uint8_t modulation, uint8_t bandwidth, uint32_t rate);
    lwPhyValue (*phyParam)(int type, uint32_t arg, uint8_t dwell);
    // 0 with `out` filled, -1 when the slot cannot be served.
    int (*txConfig)(const lwTxConfigReq *req, lwTxConfig *out);
    // Channel from the configuration (kind lwChannelKind, bandwidth LW_BW_*,
    // rate lwSfBit(SF) or FSK bit/s): 0 when the plan took or already had
    // it, -1 when refused.
    int (*addChannel)(int kind, uint32_t freq, uint8_t bandwidth, uint32_t rate);
    // CFList of a join accept (16 bytes), after the device's reset; updates
    // the device's channels. 0 when the plan sends none.
    int (*cfList)(nsMote *mote, uint8_t out[16]);
    void (*resetChannels)(nsMote *mote);
    // Stores the pending DR and power and the channel-mask blocks to send.
    void (*applyAdr)(nsMote *mote, uint8_t dr, uint8_t power);
    // The device accepted the last LinkADRReq.
    void (*linkAdrAccepted)(nsMote *mote);
    // Queues NewChannelReq, BeaconFreqReq, PingSlotChannelReq as needed.
    void (*channelSync)(nsMote *mote, lwBandEnqueue enqueue);
    // Whether the device has an enabled channel for the DR (ADR).
    bool (*drValid)(const nsMote *mote, uint8_t dr);
    // Class B frequencies at a beacon time (GPS seconds): beacon, and the
    // device's ping slot (its own frequency, or hopping).
    uint32_t (*beaconFreq)(uint32_t beaconTime);
    uint32_t (*pingSlotFreq)(const nsMote *mote, uint32_t beaconTime);
};

extern const lwBandOps lwBandAs923, lwBandAu915, lwBandCn470, lwBandEu433, lwBandEu868,
    lwBandKr920, lwBandIn865, lwBandUs915, lwBandRu864;

// Operations of a region, or none.
const lwBandOps *lwBandOpsGet(int region);

// ---------------------------------------------------------------------------
// Dispatchers on lwParams.region; for no or an unknown region they do
// nothing and answer -1, 0 or false.
// ---------------------------------------------------------------------------
// Selects the region (and AS923 sub-plan) and sets its defaults.
int lwBandInit(int region, uint8_t subPlan);
int lwBandDataRateByPhy(uint8_t modulation, uint8_t bandwidth, uint32_t rate);
lwPhyValue lwBandPhyParam(int type, uint32_t arg, uint8_t dwell);
int lwBandTxConfig(const lwTxConfigReq *req, lwTxConfig *out);
int lwBandAddChannel(int kind, uint32_t freq, uint8_t bandwidth, uint32_t rate);
int lwBandCfList(nsMote *mote, uint8_t out[16]);
void lwBandResetChannels(nsMote *mote);
void lwBandApplyAdr(nsMote *mote, uint8_t dr, uint8_t power);
void lwBandLinkAdrAccepted(nsMote *mote);
void lwBandChannelSync(nsMote *mote, lwBandEnqueue enqueue);
bool lwBandDrValid(const nsMote *mote, uint8_t dr);
uint32_t lwBandBeaconFreq(uint32_t beaconTime);
uint32_t lwBandPingSlotFreq(const nsMote *mote, uint32_t beaconTime);
