// Network-server records: devices, applications and multicast groups with
// their indexes, and the event payloads that cross between the gateway
// bridge, the network server and the application server.
//
// Everything here lives on the event loop's one thread; nothing is locked.
// EUIs are 8 bytes, least significant byte first. Keys are 16 bytes in text
// order. A DevAddr whose low 25 bits are all set means "no address".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "evloop.h"
#include "mac/macqueue.h"

struct nsMote;
struct nsApplication;
struct nsMcastGroup;
struct lwMacParams;     // global LoRaWAN parameters of the band plan
struct httpClientPool;  // HTTP integration pool of an application

// ---------------------------------------------------------------------------
// Limits and constants
// ---------------------------------------------------------------------------
constexpr uint32_t NS_DEVADDR_NONE = 0x1FFFFFF;
constexpr bool nsDevAddrIsNone(uint32_t addr) { return (addr & NS_DEVADDR_NONE) == NS_DEVADDR_NONE; }

constexpr size_t NS_EUI_LEN = 8;
constexpr size_t NS_KEY_LEN = 16;
constexpr size_t NS_NAME_LEN = 128;         // device/application/group names
constexpr size_t NS_MOTE_DESC_LEN = 128;
constexpr size_t NS_APP_DESC_LEN = 1024;
constexpr size_t NS_MCAST_DESC_LEN = 1024;
constexpr size_t NS_TOPIC_LEN = 1024;       // topic templates, URLs
constexpr size_t NS_HTTP_HEADERS = 16;

constexpr uint32_t NS_APP_ID_MAX = 16383;   // generated application IDs: 1..16383
constexpr int NS_HASH_SIZE = 256;

constexpr int NS_MOTE_CHANNELS = 16;
constexpr int NS_CHMASK_WORDS = 6;          // up to 96 channels (CN470)
constexpr int NS_DEVNONCE_HISTORY = 20;
constexpr int NS_MOTE_DLQ_MAX = 128;
constexpr int NS_UPLINK_GWS = 8;            // gateway entries in nsAppUplink
constexpr int NS_RSSI_BINS = 7;
constexpr int NS_SNR_BINS = 8;
constexpr int NS_DR_BINS = 8;
constexpr int NS_STAT_SLOTS = 64;

constexpr int NS_GATHER_IDLE = INT32_MIN;   // best signal quality while nothing is gathered

enum nsMoteClass : uint32_t { NS_CLASS_A = 0, NS_CLASS_B = 1, NS_CLASS_C = 2 };
enum nsJoinMode : uint32_t { NS_JOIN_OTAA = 0, NS_JOIN_ABP = 1 };
enum nsFcntWidth : uint32_t { NS_FCNT_16 = 0, NS_FCNT_32 = 1 };
enum nsMacVersion : uint32_t { NS_MAC_1_0_2 = 2, NS_MAC_1_0_3 = 3 };

// nsMoteUpdate field mask
enum : uint32_t {
  NS_MOTE_UPD_NAME = 0x1,
  NS_MOTE_UPD_DEVADDR = 0x2,
  NS_MOTE_UPD_APPKEY = 0x4,
  NS_MOTE_UPD_APPSKEY = 0x8,
  NS_MOTE_UPD_NWKSKEY = 0x10,
  NS_MOTE_UPD_DESC = 0x20,
  NS_MOTE_UPD_JOINMODE = 0x40,
  NS_MOTE_UPD_CLASS = 0x80,
  NS_MOTE_UPD_FCNTWIDTH = 0x100,
  NS_MOTE_UPD_MACVER = 0x200,
  NS_MOTE_UPD_REGREV = 0x400,
};

// ---------------------------------------------------------------------------
// Event payloads (module/event numbers of the module framework)
// ---------------------------------------------------------------------------

// Module 1, event 2: one packet received by a gateway.
struct nsRxPacket {
  uint32_t freq;          // Hz
  uint8_t ifChain;
  uint8_t crcStatus;      // 0x01 no CRC, 0x10 good, 0x11 bad, 0 undefined
  uint32_t tmst;          // concentrator counter, us
  uint64_t gpsTimeMs;     // ms since the GPS epoch, 0 when not given
  char time[32];          // UTC time text as the gateway gave it
  uint32_t ftime;         // fine timestamp, ns
  uint8_t rfChain;
  uint8_t modulation;     // 0x10 LoRa, 0x20 FSK
  uint8_t bandwidth;      // 1 500 kHz, 2 250 kHz, 3 125 kHz, 0 unknown
  uint32_t datarate;      // LoRa SF bit (SF7 0x02 .. SF12 0x40) or FSK bit/s
  uint8_t coderate;       // 1 4/5, 2 4/6, 3 4/7, 4 4/8, 0 unknown
  float rssi;             // dBm
  float snr;              // dB
  uint8_t gwEui[NS_EUI_LEN];
  uint32_t fcnt;          // full 32-bit FCnt, written by the network server
  uint16_t size;          // PHYPayload length
  uint8_t payload[256];   // last, so that a copy can stop after `size` bytes
};

// A private copy of a received packet in a device's gather list. It is
// allocated only up to the end of its payload (nsRxCopyNew): never copy
// `pkt` as a whole.
struct nsRxCopy {
  nsRxCopy *next;
  nsRxPacket pkt;
};
nsRxCopy *nsRxCopyNew(const nsRxPacket *pkt);
void nsRxCopyFree(nsRxCopy *copy);

// Module 1, event 3: TX_ACK error.
struct nsTxAckErr {
  uint8_t code;           // 0..6
  uint32_t devAddr;
};

// Module 1, event 4: time reference of the gateway the server runs on.
struct nsTimeRef {
  uint32_t utcSec;
  uint32_t gpsSec;
};

// MD_NS_APP_UPLINK: one decoded uplink for the application server.
struct nsAppUplinkGw {
  float rssi;
  float snr;
  uint8_t gwEui[NS_EUI_LEN];
  char time[32];
};

struct nsAppUplink {
  nsApplication *app;     // valid only while the event is dispatched
  nsMote *mote;           // valid only while the event is dispatched
  uint8_t devEui[NS_EUI_LEN];
  char name[NS_NAME_LEN];
  uint16_t appId;
  uint8_t fPort;
  uint16_t fCntUp;        // low 16 bits
  uint16_t fCntDown;      // low 16 bits
  nsAppUplinkGw gw[NS_UPLINK_GWS];  // gathered copies, most recent first; rest zero
  uint8_t dr;
  uint32_t freq;          // Hz
  uint16_t payloadLen;
  uint8_t payload[256];   // decrypted FRMPayload
  uint8_t adr;
  uint8_t join;           // 1: this event reports a join
  uint8_t ack;
  uint8_t statusPresent;
  int8_t margin;
  uint8_t battery;
};

// Module 4, event 1: one downlink for the gateway bridge. A multicast
// downlink is recognised by its DevAddr (nsMcastGroupGetByDevAddr).
enum nsTxMode : uint8_t { NS_TX_IMMEDIATE = 0, NS_TX_TIMESTAMP = 1, NS_TX_GPS = 2 };

struct nsGwDownlink {
  uint32_t freq;          // Hz
  uint8_t txMode;         // nsTxMode
  uint32_t tmst;          // NS_TX_TIMESTAMP
  uint8_t rfChain;        // 0
  uint8_t power;          // dBm (dl_pwr)
  uint8_t modulation;     // 0x10 LoRa, 0x20 FSK
  uint8_t bandwidth;      // 3 125 kHz, 2 250 kHz, 1 500 kHz
  uint32_t datarate;      // SF bit (1 << (SF - 6)) or FSK bit/s
  uint8_t coderate;       // 1 = 4/5
  uint8_t ipol;           // 1
  uint8_t fdev;           // FSK deviation, kHz (25)
  uint16_t preamble;      // 8 LoRa, 5 FSK
  uint8_t reserved;
  uint16_t size;          // PHYPayload length
  uint8_t payload[257];
  uint8_t gwEui[NS_EUI_LEN];
  uint64_t gpsTimeMs;     // NS_TX_GPS
};

// Module 5, event 1: one application downlink request. The network server
// queues its own copy in the device's (or group's) downlink queue.
struct nsDlQueue;
struct nsAppDownlinkReq {
  nsAppDownlinkReq *next;
  nsAppDownlinkReq *prev;
  nsMote *mote;           // none for a multicast request
  uint8_t fPort;
  uint8_t confirmed;
  uint8_t payload[1024];
  uint16_t length;        // 0: nothing to send
  uint16_t mcastId;       // 0: unicast
  uint64_t pingSlotMs;    // GPS ms of the chosen ping slot, network server's own
  uint32_t rxTime;        // epoch seconds of arrival, 0 when not noted
  uint32_t id;            // unique per request in this process
  uint32_t expiresIn;     // seconds it may wait in a queue ("expires_at"); 0: no limit
  nsDlQueue *queue;       // the queue holding this copy (nsDlQueuePush)
  evloopTimeout expiry;   // armed only while queued with expiresIn
};

// FIFO of downlink requests (head = next to send).
struct nsDlQueue {
  nsAppDownlinkReq *head;
  nsAppDownlinkReq *tail;
  uint32_t count;
};

// ---------------------------------------------------------------------------
// Parts of a device record
// ---------------------------------------------------------------------------

// A device channel. Stored in the session store as 7 bytes: frequency
// (u32 LE), DR range, flags, one zero byte.
struct nsMoteChannel {
  uint32_t freq;          // Hz, 0 = unused
  uint8_t drRange;        // high nibble max DR, low nibble min DR
  uint8_t flags;          // bit 0: not yet acknowledged
  uint8_t reserved;
};
constexpr uint8_t NS_CHAN_NOT_ACKED = 0x01;

struct nsDevNonce {
  uint16_t devNonce;
  time_t seen;
};

// Per-slot counters rotating every `width` seconds.
struct nsStatRing {
  uint16_t slot[NS_STAT_SLOTS];
  uint16_t index;
  uint32_t start;         // seconds, start of the current slot
  uint32_t width;         // seconds (stat_interval)
};

struct nsLiveFrame {
  nsLiveFrame *next;
  char *text;             // heap copy
  uint32_t type;          // 0 join, 1 ack, 2 uplink, 3 downlink, 4 status
};

// Configured identity of a device, as the record and the callers share it.
struct nsMoteIdent {
  uint8_t devEui[NS_EUI_LEN];
  uint8_t appKey[NS_KEY_LEN];
  uint32_t abpDevAddr;
  uint8_t abpNwkSKey[NS_KEY_LEN];
  uint8_t abpAppSKey[NS_KEY_LEN];
  uint32_t moteClass;     // nsMoteClass
  uint32_t fcntWidth;     // nsFcntWidth, default 32-bit
  uint32_t validFcnt;     // repeated FCnt = retransmission; count lost frames
  uint32_t joinMode;      // nsJoinMode
  uint32_t macVersion;    // nsMacVersion
  uint32_t regParamsRev;  // 0 "A", 1 "B"
  uint32_t ktrp;          // takes part in the KTRP fragmented transfer
};

// Configured identity and settings of a device: what NsAddMote takes and
// nsMoteUpdate changes.
struct nsMoteSettings : nsMoteIdent {
  char name[NS_NAME_LEN];
  char desc[NS_MOTE_DESC_LEN];
};

// A text a record owns on the heap (nothing held for an empty one); reads
// as a C string. Plain data, so that a zeroed record holds empty texts.
struct nsText {
  char *heap;
  operator const char *() const { return heap ? heap : ""; }
};

// The settings as a device record keeps them: texts out of line.
struct nsMoteConfig : nsMoteIdent {
  nsText name;
  nsText desc;
};

// Parts of a device record that most devices never or seldom use: made at
// their first use (nsMoteRareGet) and released with the record.
struct nsMoteRare {
  lwMacCmdQueue macQueue;

  nsDevNonce devNonces[NS_DEVNONCE_HISTORY];
  uint8_t devNonceCount;
  uint8_t devNonceNext;          // next slot to overwrite once full

  // Live frames
  uint8_t liveFrameOn;
  nsLiveFrame *liveHead, *liveTail;
  uint32_t liveCount;

  evloopTimeout classBTimer;         // "classB tx resche timer"
  evloopTimeout liveFrameTimer;      // "mote liveframe collect timer"
  evloopTimeout classCFallbackTimer; // "shedule tx fallback timer"
};

// ---------------------------------------------------------------------------
// Device session
// ---------------------------------------------------------------------------
struct nsMote {
  // Index links
  nsMote *euiNext, *euiPrev;     // DevEUI chain
  nsMote *addrNext, *addrPrev;   // DevAddr chain (only while online)
  nsMote *appNext, *appPrev;     // application's device list

  nsMoteConfig cfg;
  nsApplication *app;
  const lwMacParams *macParams;
  nsMoteRare *rare;              // none until first needed

  // Session
  uint8_t online;
  uint8_t stored;                // has a row in the session store
  uint8_t storeGrouped;          // marked for the session store's next group commit
  uint8_t storeLoading;          // added at start-up, its stored session not yet restored
  uint64_t storedDigest;         // of the row as last written; 0 unknown
  uint32_t devAddr;
  uint8_t nwkSKey[NS_KEY_LEN];
  uint8_t appSKey[NS_KEY_LEN];
  uint32_t fCntDown;             // next downlink counter
  uint32_t fCntUp;               // last accepted uplink counter
  uint8_t upSinceJoin;           // fCntUp holds an accepted frame (not just the join's 0)

  // Channel state of the band plan
  uint16_t adrMaskBlocks[NS_CHMASK_WORDS];  // LinkADRReq channel-mask blocks
  uint8_t adrMaskBlocksToSend;              // bit set of blocks to send
  uint8_t newChanIndex;                     // pending NewChannelReq, 255 = none
  uint32_t newChanFreq;
  uint8_t newChanDrRange;
  uint16_t chanMask[NS_CHMASK_WORDS];
  nsMoteChannel channels[NS_MOTE_CHANNELS];

  // RX / TX parameters (current and pending)
  uint32_t rxDelay1;             // RECEIVE_DELAY1, us
  uint32_t rxDelay1Pending;
  uint8_t rx1DrOffset;
  uint8_t rx1DrOffsetPending;
  uint32_t rx2Freq;              // Hz
  uint32_t rx2FreqPending;
  uint8_t rx2Dr;
  uint8_t rx2DrPending;
  uint8_t upDwell, upDwellPending;
  uint8_t dnDwell, dnDwellPending;
  uint8_t maxEirp, maxEirpPending;

  // Class B
  uint32_t beaconFreq;
  uint32_t pingSlotFreq;
  uint8_t pingSlotDr;
  uint8_t pingSlotPeriod;        // periodicity 0..7
  uint8_t classBActive;          // FCtrl bit 4 of the last uplink
  uint8_t pingSlotInfoRcvd;
  uint16_t pingOffset;
  uint16_t pingPeriod;           // slots
  uint64_t lastPingSlotMs;       // GPS ms

  // ADR
  float snrHistory[3];
  uint8_t snrIndex;
  uint8_t linkAdrReqRequired;
  uint8_t dr;                    // current DR
  uint8_t txPowerIdx;            // current TX power index
  uint8_t drPending;             // requested by the last LinkADRReq
  uint8_t txPowerIdxPending;

  // Uplink gathering
  nsRxCopy *best;
  nsRxCopy *gathered;            // newest first
  int32_t bestQuality;           // NS_GATHER_IDLE when idle
  uint8_t bestGwEui[NS_EUI_LEN];
  uint8_t gatheringJoin;         // the gathered copies are a join request

  // Metadata of the last processed uplink
  uint8_t ulDr;
  uint8_t ulModulation;
  uint8_t ulBandwidth;
  uint32_t ulDatarate;           // SF bit or FSK bit/s
  uint32_t ulFreq;               // Hz
  uint32_t ulTmst;
  uint8_t ulRfChain;
  float ulRssi;
  float ulSnr;
  uint8_t ulFPort;               // 254: no FPort
  uint8_t ulJoin;
  uint8_t ulAdr;
  uint8_t ulAdrAckReq;
  uint8_t ulConfirmed;
  uint8_t ulClassB;

  // Class C
  uint8_t classCWaiting;         // waiting for reschedule

  nsDlQueue dlQueue;             // at most NS_MOTE_DLQ_MAX

  // Status
  time_t lastSeen;
  int8_t devStatusMargin;        // -32..31
  uint8_t devStatusBattery;
  time_t devStatusTime;
  uint8_t devStatusFresh;

  // Statistics
  uint32_t statUplink;
  uint32_t statDownlink;
  uint32_t statLost;
  nsStatRing ringUplink;
  nsStatRing ringDownlink;
  uint32_t histRssi[NS_RSSI_BINS];
  uint32_t histSnr[NS_SNR_BINS];
  uint32_t histDr[NS_DR_BINS];

  // Timers
  evloopTimeout gatherTimer;         // "nsGatherFrameTimer" / "nsGatherJoinFrameTimer"
  evloopTimeout appDlGatherTimer;    // "nsGatherAppDownlinkFrameTimer"
};

// ---------------------------------------------------------------------------
// Application
// ---------------------------------------------------------------------------
enum nsDataEncode : uint8_t { NS_ENCODE_BASE64 = 0, NS_ENCODE_HEXSTR = 1 };
enum nsPayloadFormat : uint8_t { NS_PAYLOAD_NONE = 0, NS_PAYLOAD_CAYENNE = 1 };

struct nsAppHttpIntegration {
  uint8_t enable;
  char headers[NS_HTTP_HEADERS][NS_TOPIC_LEN];  // whole header lines, empty = unused
  char uplinkUrl[NS_TOPIC_LEN];
  char joinUrl[NS_TOPIC_LEN];
  char ackUrl[NS_TOPIC_LEN];
  char statusUrl[NS_TOPIC_LEN];
  int32_t maxConnection;          // http_max_connection
  int32_t maxQueue;               // http_max_queue
};

// Stored and reported back only; delivery uses the application server's broker.
struct nsAppMqttIntegration {
  uint8_t enable;
  uint8_t cleanSession;
  uint8_t retain;
  uint8_t authEnable;
  char brokerIp[NS_TOPIC_LEN];
  int32_t brokerPort;
  int32_t qos;
  int32_t keepalive;
  char protoVersion[16];
  char clientId[256];
  char username[256];
  char password[256];
  char tlsMode[128];
  char tlsKeyPwd[128];
  char tlsVersion[16];
};

struct nsAppIntegration {
  // Topic templates with the application placeholders already expanded.
  char topicUplink[NS_TOPIC_LEN];
  char topicDownlink[NS_TOPIC_LEN];
  char topicMcastDownlink[NS_TOPIC_LEN];
  char topicJoin[NS_TOPIC_LEN];
  char topicAck[NS_TOPIC_LEN];
  char topicStatus[NS_TOPIC_LEN];
  char topicApi[NS_TOPIC_LEN];
  uint8_t dataEncode;             // nsDataEncode
  uint8_t payloadFormat;          // nsPayloadFormat
  uint8_t dataObjOnly;
  uint8_t reportRadioInfo;
  nsAppHttpIntegration http;
  nsAppMqttIntegration mqtt;
};

struct nsApplication {
  nsApplication *next, *prev;
  uint32_t id;                    // 1..16383 when generated
  char name[NS_NAME_LEN];
  char desc[NS_APP_DESC_LEN];
  uint32_t authMode;              // 1: each device joins with its own AppKey
  uint8_t eui[NS_EUI_LEN];        // JoinEUI of its devices
  uint8_t key[NS_KEY_LEN];
  uint8_t autoAdd;
  nsAppIntegration intgr;
  httpClientPool *http;           // created when intgr.http.enable
  nsMote *motes;                  // device list head
  uint32_t moteCount;
};

// ---------------------------------------------------------------------------
// Multicast group
// ---------------------------------------------------------------------------
struct nsMcastGroup {
  nsMcastGroup *next, *prev;
  uint32_t id;
  char name[NS_NAME_LEN];
  char desc[NS_MCAST_DESC_LEN];
  uint32_t devAddr;
  uint8_t nwkSKey[NS_KEY_LEN];
  uint8_t appSKey[NS_KEY_LEN];
  uint8_t dr;
  uint32_t freq;                  // Hz
  uint8_t periodicity;
  uint32_t mcClass;               // 1 B, 2 C
  nsDlQueue dlQueue;
  uint64_t lastPingSlotMs;        // GPS ms of the slot the last message took
  uint32_t fCntDown;              // kept in the session store's mcastTable
  uint8_t stored;
  evloopTimeout classBTimer;      // "classB mcast tx resche timer"
};

// ---------------------------------------------------------------------------
// Hooks filled by the modules that own what a record needs but this one
// does not (band plan, LoRaWAN timers, HTTP pools, configuration database).
// nsRecordHooksSet copies only the members that are set.
// ---------------------------------------------------------------------------
struct nsRecordHooks {
  // New device (and device whose session restarts): band-plan channels,
  // ADR state, timer callbacks. Runs before the stored session is restored.
  void (*moteInit)(nsMote *mote);
  httpClientPool *(*httpCreate)(nsApplication *app, int maxConnection, int maxQueue);
  void (*httpFree)(httpClientPool *pool);
  // Configuration-database row of an auto-added device; 0 on success.
  int (*autoAddStore)(const nsMote *mote, uint32_t appId);
  // The device is being removed; the record is freed after the call.
  void (*moteRemoved)(nsMote *mote);
};
void nsRecordHooksSet(const nsRecordHooks *hooks);

// ---------------------------------------------------------------------------
// Module life
// ---------------------------------------------------------------------------
// Frees every record and empties the indexes (records' store rows are kept).
void nsRecordsInit();
// The 7-bit network_id used for new DevAddrs; the global LoRaWAN parameters
// every new device refers to.
void nsRecordsNetworkIdSet(uint8_t networkId);
void nsRecordsMacParamsSet(const lwMacParams *params);

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------
nsMote *nsMoteGetByDevEui(const uint8_t devEui[NS_EUI_LEN]);
nsMote *nsMoteGetByDevAddr(uint32_t devAddr);  // online devices only
nsApplication *nsApplicationGetById(uint32_t id);
nsApplication *nsApplicationGetByEui(const uint8_t eui[NS_EUI_LEN]);
nsApplication *nsApplicationGetByName(const char *name);
nsMcastGroup *nsMcastGroupGetById(uint32_t id);
nsMcastGroup *nsMcastGroupGetByDevAddr(uint32_t devAddr);
nsMcastGroup *nsMcastGroupGetByName(const char *name);

// Iterators: the next record is read before the callback, so the callback
// may free the record it is given.
using nsMoteCb = void (*)(nsMote *mote, void *arg);
using nsApplicationCb = void (*)(nsApplication *app, void *arg);
using nsMcastGroupCb = void (*)(nsMcastGroup *group, void *arg);
void nsApplicationForEach(nsApplicationCb cb, void *arg);
void nsMoteForEach(nsMoteCb cb, void *arg);
void nsAppMoteForEach(uint32_t appId, nsMoteCb cb, void *arg);
void nsMcastGroupForEach(nsMcastGroupCb cb, void *arg);
uint32_t nsMoteCount();

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------
nsApplication *nsApplicationAdd(const nsApplication *rec);
int nsApplicationUpdate(const nsApplication *rec);
int nsApplicationRemove(nsApplication *app);

nsMote *NsAddMote(const nsMoteSettings *settings, uint32_t appId);
inline nsMote *nsMoteAdd(const nsMoteSettings *settings, uint32_t appId) { return NsAddMote(settings, appId); }
nsMote *nsAutoAddMote(const uint8_t devEui[NS_EUI_LEN], uint32_t appId);
// Between these two, NsAddMote only makes the records; the end restores
// their stored sessions in one pass over the store, brings them online in
// the order they were added and writes their rows in one transaction. The
// records then hold what NsAddMote alone would have given them.
void nsMotesLoadBegin();
void nsMotesLoadEnd();
int nsMoteUpdate(uint32_t mask, const nsMoteSettings *settings);
// The device's settings with its texts copied in.
void nsMoteSettingsGet(const nsMote *mote, nsMoteSettings *out);
// The device's rarely used part, made (zeroed, timers idle) on first use.
nsMoteRare *nsMoteRareGet(nsMote *mote);
int nsMoteRemove(nsMote *mote);
int nsMoteFcntReset(const uint8_t devEui[NS_EUI_LEN]);
int nsMoteOnline(nsMote *mote);
int nsMoteOffline(nsMote *mote);
// Empties the device's application-downlink queue.
void nsMoteDlQueuePop(nsMote *mote);

nsMcastGroup *nsAddMulticastGroup(const nsMcastGroup *rec);
inline nsMcastGroup *nsMcastGroupAdd(const nsMcastGroup *rec) { return nsAddMulticastGroup(rec); }
int nsMcastGroupRemove(uint32_t id);

// Downlink queues (records hold their own copies).
int nsDlQueuePush(nsDlQueue *q, const nsAppDownlinkReq *req, uint32_t max);  // 0, or -1 when full
nsAppDownlinkReq *nsDlQueuePeek(nsDlQueue *q);
void nsDlQueueUnlink(nsDlQueue *q, nsAppDownlinkReq *req);     // caller frees with delete
void nsDlQueueClear(nsDlQueue *q);

// Frees the device's queued live frames (texts from strdup, nodes from new).
void nsMoteLiveFramesFree(nsMote *mote);

// Frees the gathered uplink copies of a device and marks gathering idle.
void nsMoteGatherFree(nsMote *mote);

// DevAddr for an OTAA device: (network_id << 25) | 24 random bits, not used by
// a stored session; NS_DEVADDR_NONE after 1024 failed draws.
uint32_t nsDevAddrAlloc();

// Replaces {{application_ID}}, {{application_name}} and {{application_EUI}}
// in `text` (at most 1024 bytes, NUL included) in place.
void nsApplicationTopicExpand(char *text, const nsApplication *app);
