// Network-server lifecycle: start-up from the configuration document (band
// plan parameters, applications, devices, multicast groups), purge of stored
// sessions without a device, the LoRaWAN layer's listeners, and the
// statistics and live frames that the management API and control server read.
#pragma once

#include <cstdint>

#include "nsrecords.h"

struct json_object;

// Counters of the whole network server.
struct nsGlobalStats {
    uint64_t startTime;        // seconds since the epoch, set by nwkSrvInit
    uint64_t uplinks;          // uplinks processed
    uint64_t downlinks;        // downlinks sent
    uint64_t joinsAccepted;
    uint64_t joinFailures;
    uint64_t uplinksDropped;
    uint32_t histRssi[NS_RSSI_BINS];
    uint32_t histSnr[NS_SNR_BINS];
    uint32_t histDr[NS_DR_BINS];
    uint64_t txAckErr[7];      // TX_ACK error codes 0..6
    nsStatRing ringUplink;
    nsStatRing ringDownlink;
};

// The global counters; the LoRaWAN layer updates them, the management API
// and the control server read them.
nsGlobalStats *nsStatsGet();

// Adds n to the current slot of the ring (rotating it first) and returns the
// slot's new value; n = 0 reads it.
uint16_t nsStatCounterAdd(nsStatRing *ring, uint16_t n);
// Slot width of new rings (stat_interval; 0 or less is taken as 600).
void nsStatIntervalSet(int seconds);
uint32_t nsStatIntervalGet();

// Live frames of a device: kept only while collection is on.
using nsLiveFrameCb = void (*)(const char *text, uint32_t type, void *arg);
void nsLiveFrameAdd(nsMote *mote, const char *text, uint32_t type);
void nsLiveFrameCollect(nsMote *mote, nsLiveFrameCb cb, void *arg);
void nsLiveFrameStop(nsMote *mote);

// Configuration of the network server (the "tarnd" part of the document).
// Returns 1 when the network server is enabled, 0 otherwise. The devices'
// entries are taken out of the document (each left as null) as their records
// are made.
int nsConfigInit(json_object *config);
// Where an application's devices come from when the document leaves them
// out: `rows` calls `each` with every device object of the application.
// NULL (the default): the application's "devices" in the document.
using nsDeviceRows = int (*)(uint32_t appId, void (*each)(json_object *dev, void *arg), void *arg);
void nsConfigDeviceRowsSet(nsDeviceRows rows);
// Whether the last nsConfigInit left the network server enabled.
int nsEnabled();
// DisableFcntCheck of the configuration.
bool nsFcntCheckDisabled();

void lorawanInit();
void nwkSrvInit();
void nwkSrvClose();
