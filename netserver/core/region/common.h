// Logic shared by the band plans: each region file describes its plan with
// one of the two descriptors below and wraps these functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbg.h"
#include "region/region.h"

dbgModule *lwBandDbg();

constexpr uint32_t MHZ(double mhz) { return uint32_t(mhz * 1000000.0 + 0.5); }

struct lwPhyExtra {
    int type;
    uint32_t value;
};

// Max FRMPayload per DR: [dwell 0/1][without/with repeater]; 0 = not allowed.
struct lwPayloadTables {
    const uint8_t *size[2][2];
    uint8_t count;
};

// Dynamic plans (EU868, IN865, AS923, KR920, EU433, RU864).
struct lwDynPlan {
    const char *name;                 // "eu868", for messages
    uint8_t region;
    const lwDrTableEntry *dr;
    uint8_t drCount;
    lwPayloadTables payload;
    uint8_t maxUplinkDr[2];           // by uplink dwell
    uint8_t maxTxPowerIdx;
    uint32_t defaults[3];             // default channels, DR0-5
    uint8_t defaultCount;
    uint32_t rx2Freq;
    uint8_t rx2Dr;
    uint8_t maxEirp;
    uint8_t upDwell, downDwell;
    uint32_t beaconFreq, pingFreq;
    uint8_t pingDr;
    int32_t subPlanShift[4];          // Hz, by sub-plan (AS923)
    // Frequency check: the sub-band, or -1 when outside the band.
    int (*subBand)(uint32_t freq);
    uint8_t kinds;                    // bit per accepted lwChannelKind
    bool dwellRx1;                    // AS923 RX1 rules
    bool logUnknownDr;
    const lwPhyExtra *extras;
    size_t extraCount;
};

// Fixed plans (US915, AU915, CN470).
struct lwFixedPlan {
    const char *name;
    uint8_t region;
    const lwDrTableEntry *dr;
    uint8_t drCount;
    lwPayloadTables payload;
    uint8_t maxUplinkDr;
    uint8_t maxTxPowerIdx;
    uint8_t words;                    // channel-mask words of the plan
    uint8_t count125;                 // 125 kHz channels
    uint32_t base125, step125;
    uint8_t count500;                 // 500 kHz channels after them
    uint32_t base500, step500;
    uint8_t dr500;                    // uplink DR of the 500 kHz channels
    uint32_t rx1Base, rx1Step;        // RX1 channel = uplink channel mod rx1Count
    uint8_t rx1Count;
    const uint8_t *rx1Dr;             // [uplink DR][offset], or none: DR - offset
    uint8_t rx1DrRows, rx1DrCols;
    uint32_t rx2Freq;
    uint8_t rx2Dr;
    uint8_t maxEirp;
    uint8_t upDwell;
    uint8_t pingDr;
    uint32_t hopBase, hopStep;        // class B frequencies
    int8_t lowWordFirst;              // ADR sends the lowest differing word
    int8_t validBelow;                // DRs below are valid; -1: every DR valid
    const lwPhyExtra *extras;
    size_t extraCount;
};

// Shared pieces
int lwBandDrByPhy(const lwDrTableEntry *dr, uint8_t count, uint8_t modulation, uint8_t bandwidth,
                  uint32_t rate);
bool lwBandRow(const lwDrTableEntry *dr, uint8_t count, uint8_t index, lwDrTableEntry *row);
uint8_t lwBandMaxPayload(const lwPayloadTables *t, uint8_t dr, bool repeater, uint8_t dwell);
void lwBandPutFreq(uint8_t *out, uint32_t hz);
// RX2, immediate and ping-slot windows; RX1 is the plan's own.
int lwBandOtherSlot(const lwDrTableEntry *dr, uint8_t count, const lwTxConfigReq *req,
                    uint32_t pingFreq, lwTxConfig *out);
// BeaconFreqReq / PingSlotChannelReq for a class B device.
void lwBandClassBSync(nsMote *mote, lwBandEnqueue enqueue);

// Dynamic plans
void lwDynInit(const lwDynPlan *p, lwMacParams *params);
int lwDynDataRate(const lwDynPlan *p, uint8_t modulation, uint8_t bandwidth, uint32_t rate);
lwPhyValue lwDynPhyParam(const lwDynPlan *p, int type, uint32_t arg, uint8_t dwell);
int lwDynTxConfig(const lwDynPlan *p, const lwTxConfigReq *req, lwTxConfig *out);
int lwDynAddChannel(const lwDynPlan *p, const char *fn, int kind, uint32_t freq,
                    uint8_t bandwidth, uint32_t rate);
int lwDynCfList(const lwDynPlan *p, nsMote *mote, uint8_t out[16]);
void lwDynReset(const lwDynPlan *p, nsMote *mote);
void lwDynApplyAdr(nsMote *mote, uint8_t dr, uint8_t power);
void lwDynLinkAdrAccepted(nsMote *mote);
void lwDynChannelSync(const lwDynPlan *p, const char *fn, nsMote *mote, lwBandEnqueue enqueue);
bool lwDynDrValid(const nsMote *mote, uint8_t dr);
uint32_t lwDynBeaconFreq(const lwDynPlan *p);
uint32_t lwDynPingSlotFreq(const lwDynPlan *p, const nsMote *mote);

// Fixed plans
void lwFixedInit(const lwFixedPlan *p, lwMacParams *params);
int lwFixedDataRate(const lwFixedPlan *p, uint8_t modulation, uint8_t bandwidth, uint32_t rate);
lwPhyValue lwFixedPhyParam(const lwFixedPlan *p, int type, uint32_t arg, uint8_t dwell);
int lwFixedTxConfig(const lwFixedPlan *p, const lwTxConfigReq *req, lwTxConfig *out);
// Channel index of a frequency, -1 when it is none of the plan's.
int lwFixedChannel(const lwFixedPlan *p, uint32_t freq);
// US915 / AU915 channels from the configuration.
int lwFixedAddChannel(const lwFixedPlan *p, const char *fn, int kind, uint32_t freq,
                      uint8_t bandwidth, uint32_t rate);
int lwFixedCfList(const lwFixedPlan *p, nsMote *mote, uint8_t out[16]);
void lwFixedReset(const lwFixedPlan *p, nsMote *mote);
void lwFixedApplyAdr(const lwFixedPlan *p, nsMote *mote, uint8_t dr, uint8_t power);
void lwFixedLinkAdrAccepted(const lwFixedPlan *p, nsMote *mote);
void lwFixedChannelSync(const lwFixedPlan *p, nsMote *mote, lwBandEnqueue enqueue);
bool lwFixedDrValid(const lwFixedPlan *p, const char *fn, const nsMote *mote, uint8_t dr);
uint32_t lwFixedBeaconFreq(const lwFixedPlan *p, uint32_t beaconTime);
uint32_t lwFixedPingSlotFreq(const lwFixedPlan *p, const nsMote *mote, uint32_t beaconTime);

// Tables shared by several plans
extern const lwDrTableEntry lwDrEu[8];      // SF12..SF7/125, SF7/250, FSK 50 kbit/s
extern const lwDrTableEntry lwDrIn865[8];   // as lwDrEu without DR6
extern const lwDrTableEntry lwDr125[6];     // SF12..SF7/125
extern const uint8_t lwPayloadEu[8];        // without repeater
extern const uint8_t lwPayloadEuRep[8];     // with repeater
