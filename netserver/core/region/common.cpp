/*
 * Shared machinery behind the region band plans, with two families. Dynamic plans (lwDyn*) keep a
 * short list of channels in the global lwPlan.ch, enable them by bits of lwPlan.mask[0], and push
 * missing ones to a device with NewChannelReq. Fixed plans (lwFixed*) number a frequency grid,
 * enable channels by bits across several lwPlan.mask words, and reach devices through LinkADRReq
 * masks or a mask CFList. Both init functions clear lwPlan and fill lwParams, so a plan's
 * add-channel calls must come after its init. Device state goes through reset, CFList, ApplyAdr
 * and then LinkAdrAccepted, which copies the pending values into the current ones.
 */
#include "region/common.h"

#include <cstdio>
#include <cstring>

#include "internal.h"
#include "nsrecords.h"

namespace {

// Microseconds. It is the default RECEIVE_DELAY1, and RX2 opens this much later than RX1.
constexpr uint32_t kSecond = 1000000;
// drRange keeps the lowest DR in the low nibble and the highest in the high nibble, as
// lwDynDrValid and the NewChannelReq logs read it.
constexpr uint8_t kMultiSfRange = 0x50;  // DR0-DR5: what a CFList channel means to a device

// Reads the global lwParams. The mask keeps the index inside the four-entry shift table.
int32_t shiftOf(const lwDynPlan *p)
{
    return p->subPlanShift[lwParams.subPlan & 3];
}

void fill(lwTxConfig *out, uint8_t dr, const lwDrTableEntry &row, uint32_t freq, uint8_t mode,
          uint32_t delay, uint64_t gps)
{
    // Zeroing first leaves every field not set below at 0.
    memset(out, 0, sizeof(*out));
    out->dr = dr;
    out->modulation = row.modulation;
    out->bandwidth = row.bandwidth;
    out->rate = row.rate;
    out->freq = freq;
    out->rfChain = 0;
    out->txMode = mode;
    out->delayUs = delay;
    out->gpsTimeMs = gps;
}

uint32_t rx1Delay(const lwTxConfigReq *req)
{
    // A join answer waits LW_JOIN_ACCEPT_DELAY1 instead of the device's own RX1 delay.
    return req->join ? LW_JOIN_ACCEPT_DELAY1 : req->receiveDelay1;
}

// RX1 on `freq` at `dr`, RECEIVE_DELAY1 after the uplink.
int rx1Window(const lwDrTableEntry *table, uint8_t count, int dr, uint32_t freq,
              const lwTxConfigReq *req, lwTxConfig *out)
{
    lwDrTableEntry row;
    // A negative DR, or a row that is out of range or empty, gives -1 and leaves out untouched.
    if (dr < 0 || !lwBandRow(table, count, uint8_t(dr), &row))
        return -1;
    fill(out, uint8_t(dr), row, freq, LW_TXMODE_TIMESTAMP, rx1Delay(req), 0);
    return 0;
}

int downBy(const lwTxConfigReq *req)
{
    // For example, uplink DR2 with offset 3 gives -1, which is floored to DR0.
    const int dr = req->uplinkDr - req->rx1DrOffset;
    return dr < 0 ? 0 : dr;
}

bool extra(const lwPhyExtra *extras, size_t n, int type, uint32_t *value)
{
    // The first entry of the given type wins. On a miss, *value is left unchanged.
    for (size_t i = 0; i < n; i++)
        if (extras[i].type == type) {
            *value = extras[i].value;
            return true;
        }
    return false;
}

// What the PhyParam queries read of a plan.
struct PhyPlan {
    const lwDrTableEntry *dr;
    uint8_t drCount;
    const lwPayloadTables *payload;
    uint8_t maxUplinkDr;
    uint8_t maxTxPowerIdx;
    uint32_t rx2Freq;
    // Dynamic plans report LW_PLAN_CHANNELS; fixed plans report count125 + count500.
    uint32_t channelCount;
    // Points at the live lwPlan.ch for dynamic plans and is null for fixed ones.
    const lwPlanChannel *channels;
    const lwPhyExtra *extras;
    size_t extraCount;
};

lwPhyValue phyParam(const PhyPlan &p, int type, uint32_t arg, uint8_t dwell)
{
    // Zero-initialised, so an unknown type or a failed lookup answers with zeros.
    lwPhyValue v{};
    switch (type) {
    case LW_PHY_MAX_UPLINK_DR:
        v.value = p.maxUplinkDr;
        break;
    case LW_PHY_DEF_DR:
    case LW_PHY_DEF_TX_POWER:
    case LW_PHY_MIN_TX_POWER_IDX:
        v.value = 0;
        break;
    case LW_PHY_MAX_TX_POWER_IDX:
        v.value = p.maxTxPowerIdx;
        break;
    case LW_PHY_MAX_PAYLOAD:
    case LW_PHY_MAX_PAYLOAD_REPEATER:
        // An argument above 255 leaves the value at 0.
        if (arg < 256)
            v.value = lwBandMaxPayload(p.payload, uint8_t(arg),
                                       type == LW_PHY_MAX_PAYLOAD_REPEATER, dwell);
        break;
    case LW_PHY_DR_ROW:
        if (arg < 256)
            lwBandRow(p.dr, p.drCount, uint8_t(arg), &v.row);
        break;
    case LW_PHY_RX2_FREQ:
        v.value = p.rx2Freq;
        break;
    case LW_PHY_CHANNEL_COUNT:
        v.value = p.channelCount;
        break;
    case LW_PHY_CHANNELS:
        v.channels = p.channels;
        break;
    case LW_PHY_ACK_TIMEOUT:
        // Only a plan that lists this extra answers. Its value is moved by a random amount from
        // tarndRandRange(-1000, 1000).
        if (extra(p.extras, p.extraCount, type, &v.value))
            v.value = uint32_t(int(v.value) + tarndRandRange(-1000, 1000));
        break;
    case LW_PHY_DEF_MAX_EIRP:  // kept in hundredths
    case LW_PHY_DEF_ANTENNA_GAIN:
        // For example, a stored 1400 gives fvalue 14.0; v.value keeps the raw 1400.
        if (extra(p.extras, p.extraCount, type, &v.value))
            v.fvalue = float(v.value) / 100.0f;
        break;
    default:
        // Any other type is answered only from the plan's extras.
        extra(p.extras, p.extraCount, type, &v.value);
        break;
    }
    return v;
}

} // namespace

dbgModule *lwBandDbg()
{
    // Function-local static, so the module is looked up once, on the first call.
    static dbgModule *m = dbgModuleGet("lorawan");
    return m;
}

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------
int lwBandDrByPhy(const lwDrTableEntry *dr, uint8_t count, uint8_t modulation, uint8_t bandwidth,
                  uint32_t rate)
{
    // Returns the first matching index, or -1 if none matches. Rows with modulation 0 are gaps and
    // are skipped. Bandwidth is compared only for LoRa, so an FSK row matches on rate alone.
    for (uint8_t i = 0; i < count; i++) {
        if (dr[i].modulation == 0 || dr[i].modulation != modulation || dr[i].rate != rate)
            continue;
        if (modulation == LW_MOD_LORA && dr[i].bandwidth != bandwidth)
            continue;
        return i;
    }
    return -1;
}

bool lwBandRow(const lwDrTableEntry *dr, uint8_t count, uint8_t index, lwDrTableEntry *row)
{
    // An index past count, or an empty row, is refused.
    if (index >= count || dr[index].modulation == 0)
        return false;
    *row = dr[index];
    return true;
}

uint8_t lwBandMaxPayload(const lwPayloadTables *t, uint8_t dr, bool repeater, uint8_t dwell)
{
    if (dr >= t->count)
        return 0;
    // The dwell tables are used only when dwell is set and the plan has them; otherwise the plain
    // table is used. CN470 with dwell therefore still reads lwPayloadEu. A DR past count gives 0.
    const uint8_t *tab = t->size[dwell && t->size[1][repeater] ? 1 : 0][repeater];
    return tab ? tab[dr] : 0;
}

void lwBandPutFreq(uint8_t *out, uint32_t hz)
{
    // 24-bit little-endian value in 100 Hz units. For example, 923.2 MHz becomes 9232000 =
    // 0x8CDE80 and is written as 80 DE 8C.
    uint32_t f = hz / 100;
    out[0] = uint8_t(f);
    out[1] = uint8_t(f >> 8);
    out[2] = uint8_t(f >> 16);
}

int lwBandOtherSlot(const lwDrTableEntry *dr, uint8_t count, const lwTxConfigReq *req,
                    uint32_t pingFreq, lwTxConfig *out)
{
    lwDrTableEntry row;
    // RX1 returns -1 here because each plan family computes it itself.
    switch (req->slot) {
    case LW_SLOT_RX2:
        if (!lwBandRow(dr, count, req->rx2Dr, &row))
            return -1;
        // RX2 opens one second after RX1. For a join that is LW_JOIN_ACCEPT_DELAY1 plus 1 s.
        fill(out, req->rx2Dr, row, req->rx2Freq, LW_TXMODE_TIMESTAMP, rx1Delay(req) + kSecond, 0);
        return 0;
    case LW_SLOT_IMMEDIATE:
        if (!lwBandRow(dr, count, req->rx2Dr, &row))
            return -1;
        fill(out, req->rx2Dr, row, req->rx2Freq, LW_TXMODE_IMMEDIATE, 0, 0);
        return 0;
    case LW_SLOT_PING:
        // A ping slot needs a known frequency; 0 fails. It is sent at the GPS time in
        // req->pingGpsMs.
        if (!lwBandRow(dr, count, req->pingDr, &row) || pingFreq == 0)
            return -1;
        fill(out, req->pingDr, row, pingFreq, LW_TXMODE_GPS, 0, req->pingGpsMs);
        return 0;
    case LW_SLOT_RX1:
        return -1;
    default:
        dbgLog(lwBandDbg(), dbgLevelErr, "Unsupport TX SLOT %d", req->slot);
        return -1;
    }
}

void lwBandClassBSync(nsMote *mote, lwBandEnqueue enqueue)
{
    // Only Class B devices get beacon and ping-slot commands.
    if (mote->cfg.moteClass != NS_CLASS_B)
        return;
    if (lwParams.beaconFreq != mote->beaconFreq) {
        // BeaconFreqReq: command byte plus a 3-byte frequency. It is sent only when the device's
        // value differs from lwParams.
        uint8_t cmd[4] = {0x13};
        lwBandPutFreq(cmd + 1, lwParams.beaconFreq);
        enqueue(mote, sizeof(cmd), cmd);
    }
    if (lwParams.pingSlotFreq != mote->pingSlotFreq || lwParams.pingSlotDr != mote->pingSlotDr) {
        // PingSlotChannelReq: frequency, then the DR in the low nibble of the last byte.
        uint8_t cmd[5] = {0x11};
        lwBandPutFreq(cmd + 1, lwParams.pingSlotFreq);
        cmd[4] = lwParams.pingSlotDr & 0x0F;
        enqueue(mote, sizeof(cmd), cmd);
    }
}

// ---------------------------------------------------------------------------
// Dynamic plans
// ---------------------------------------------------------------------------
void lwDynInit(const lwDynPlan *p, lwMacParams *params)
{
    // The shift comes from the params being filled, so their subPlan must be set beforehand.
    const int32_t shift = p->subPlanShift[params->subPlan & 3];
    params->receiveDelay1 = kSecond;
    params->rx1DrOffset = 0;
    params->rx2Freq = p->rx2Freq + shift;
    params->rx2Dr = p->rx2Dr;
    params->upDwell = p->upDwell;
    params->downDwell = p->downDwell;
    params->maxEirp = p->maxEirp;
    params->beaconFreq = p->beaconFreq + shift;
    params->pingSlotFreq = p->pingFreq + shift;
    params->pingSlotDr = p->pingDr;

    // Clears every channel and mask, so channels added earlier are lost.
    memset(&lwPlan, 0, sizeof(lwPlan));
    // The defaults take slots 0 upward, with matching bits in mask word 0. For AS923 sub-plan 0,
    // this gives 923.2 and 923.4 MHz and mask 0x0003. A frequency outside the band is stored with
    // sub-band 0.
    for (uint8_t i = 0; i < p->defaultCount; i++) {
        const uint32_t f = p->defaults[i] + shift;
        const int sb = p->subBand(f);
        lwPlan.ch[i] = {f, kMultiSfRange, uint8_t(sb < 0 ? 0 : sb)};
        lwPlan.mask[0] |= uint16_t(1u << i);
    }
}

int lwDynDataRate(const lwDynPlan *p, uint8_t modulation, uint8_t bandwidth, uint32_t rate)
{
    // The error is logged only when the plan sets logUnknownDr.
    int dr = lwBandDrByPhy(p->dr, p->drCount, modulation, bandwidth, rate);
    if (dr < 0 && p->logUnknownDr)
        dbgLog(lwBandDbg(), dbgLevelErr, "%s : unknown DR - MOD %#02x, BW %#02x, sf/bps %d",
               "as923_band_GetDataRateByPhyDr", modulation, bandwidth, int(rate));
    return dr;
}

lwPhyValue lwDynPhyParam(const lwDynPlan *p, int type, uint32_t arg, uint8_t dwell)
{
    // Max uplink DR is chosen by dwell. RX2 carries the current sub-plan shift. Channels point at
    // the global table, so callers see later additions.
    const PhyPlan plan = {p->dr, p->drCount, &p->payload, p->maxUplinkDr[dwell ? 1 : 0],
                          p->maxTxPowerIdx, p->rx2Freq + shiftOf(p), LW_PLAN_CHANNELS, lwPlan.ch,
                          p->extras, p->extraCount};
    return phyParam(plan, type, arg, dwell);
}

int lwDynTxConfig(const lwDynPlan *p, const lwTxConfigReq *req, lwTxConfig *out)
{
    if (req->slot != LW_SLOT_RX1) {
        // The request's ping frequency wins; otherwise the plan's shifted one is used.
        uint32_t ping = req->pingFreq ? req->pingFreq : p->pingFreq + shiftOf(p);
        return lwBandOtherSlot(p->dr, p->drCount, req, ping, out);
    }
    bool planChannel = false;
    // RX1 is answered only when the uplink arrived on a channel of the plan; any other frequency
    // gives -1.
    for (const auto &ch : lwPlan.ch)
        planChannel |= ch.freq != 0 && ch.freq == req->uplinkFreq;
    if (!planChannel)
        return -1;

    int dr;
    if (p->dwellRx1) {
        // With downlink dwell, an uplink DR whose dwell payload is 0 (DR0 or DR1 in AS923) cannot
        // be answered in RX1.
        if (req->downDwell && lwBandMaxPayload(&p->payload, req->uplinkDr, false, 1) == 0) {
            dbgLog(lwBandDbg(), dbgLevelErr, "Unsupported Datarate for RX1 downlink: DR%d",
                   req->uplinkDr);
            return -1;
        }
        // Offsets 6 and 7 raise the DR by 1 and 2.
        const int off = req->rx1DrOffset <= 5 ? req->rx1DrOffset : 5 - req->rx1DrOffset;
        // For example, uplink DR3 with offset 6 gives off = -1 and DR4.
        dr = req->uplinkDr - off;
        const int lo = req->downDwell ? 2 : 0;
        // Clamped to lo..5. With downlink dwell, uplink DR2 and offset 3 give -1, which is raised
        // to DR2.
        dr = dr < lo ? lo : dr > 5 ? 5 : dr;
    } else {
        // Plans without the dwell rule subtract the offset and floor at 0.
        dr = downBy(req);
    }
    return rx1Window(p->dr, p->drCount, dr, req->uplinkFreq, req, out);
}

int lwDynAddChannel(const lwDynPlan *p, const char *fn, int kind, uint32_t freq,
                    uint8_t bandwidth, uint32_t rate)
{
    const int sb = p->subBand(freq);
    // A frequency outside the band fails. Only non-EU868 plans log it.
    if (sb < 0) {
        if (p->region != LW_REGION_EU868)
            dbgLog(lwBandDbg(), dbgLevelErr, "%s: frequency %d out of range\n", fn, int(freq));
        return -1;
    }
    // Kind must be 0..2 and allowed by the plan's kinds bitmask.
    if (kind < 0 || kind > 2 || !(p->kinds & (1u << kind)))
        return -1;
    uint8_t range = 0;
    bool ok = false;
    switch (kind) {
    case LORA_MULTI:
        range = kMultiSfRange;
        ok = true;
        break;
    case LORA_STD:
        // LORA_STD means DR6 only, and only at 250 kHz SF7. FSK_STD means DR7 only, at 50 kbps.
        range = 0x66;
        ok = bandwidth == LW_BW_250 && rate == lwSfBit(7);
        break;
    case FSK_STD:
        range = 0x77;
        ok = rate == 50000;
        break;
    }
    // The same frequency with the same DR range counts as added, and no slot is used.
    for (const auto &ch : lwPlan.ch)
        if (ch.freq == freq && ch.drRange == range)
            return 0;
    int slot = -1;
    for (int i = 0; i < LW_PLAN_CHANNELS && slot < 0; i++)
        if (lwPlan.ch[i].freq == 0)
            slot = i;
    // A full table fails before the PHY check below.
    if (slot < 0)
        return -1;
    // A bad bandwidth or rate is logged with the slot it would have used.
    if (!ok) {
        dbgLog(lwBandDbg(), dbgLevelErr, "%s : Add Channel %d ERR", fn, slot);
        return -1;
    }
    lwPlan.ch[slot] = {freq, range, uint8_t(sb)};
    lwPlan.mask[0] |= uint16_t(1u << slot);
    if (kind == LORA_MULTI)
        dbgLog(lwBandDbg(), dbgLevelInfo, "%s : Add Channel %d DR0 - DR5", fn, slot);
    else
        dbgLog(lwBandDbg(), dbgLevelInfo, "%s : Add Channel %d DR%d", fn, slot, range & 0x0F);
    return 0;
}

int lwDynCfList(const lwDynPlan *p, nsMote *mote, uint8_t out[16])
{
    memset(out, 0, 16);
    // Five channels after the default ones; CFListType 0. A device takes
    // every CFList channel as DR0-5 LoRa, so a single-SF or FSK channel
    // stays out (its slot empty) and reaches the device by NewChannelReq
    // with its own DR range.
    for (int i = 0; i < 5; i++) {
        // CFList slots follow the defaults. With two defaults, plan slots 2 to 6 fill CFList
        // entries 0 to 4.
        const int idx = p->defaultCount + i;
        const lwPlanChannel &ch = lwPlan.ch[idx];
        if (ch.freq == 0 || ch.drRange != kMultiSfRange)
            continue;
        // Each entry takes 3 bytes, filling bytes 0 to 14. Byte 15, CFListType 0, stays zero from
        // the memset.
        lwBandPutFreq(out + 3 * i, ch.freq);
        // The device is taken to adopt the channel. It is recorded in its table and enabled in its
        // mask when the plan enables it.
        mote->channels[idx] = {ch.freq, ch.drRange, 0, 0};
        if (ch.freq && (lwPlan.mask[0] & (1u << idx)))
            mote->chanMask[0] |= uint16_t(1u << idx);
    }
    // Always 16, even if every entry is empty.
    return 16;
}

void lwDynReset(const lwDynPlan *p, nsMote *mote)
{
    const int32_t shift = shiftOf(p);
    // Current and pending values start equal, so no change is outstanding after a reset.
    mote->rxDelay1 = mote->rxDelay1Pending = kSecond;
    mote->rx1DrOffset = mote->rx1DrOffsetPending = 0;
    mote->rx2Freq = mote->rx2FreqPending = p->rx2Freq + shift;
    mote->rx2Dr = mote->rx2DrPending = p->rx2Dr;
    mote->upDwell = mote->upDwellPending = p->upDwell;
    mote->dnDwell = mote->dnDwellPending = p->downDwell;
    mote->maxEirp = mote->maxEirpPending = p->maxEirp;
    memset(mote->chanMask, 0, sizeof(mote->chanMask));
    memset(mote->channels, 0, sizeof(mote->channels));
    memset(mote->adrMaskBlocks, 0, sizeof(mote->adrMaskBlocks));
    mote->adrMaskBlocksToSend = 0;
    // Holds 255 until lwDynChannelSync records the slot of a NewChannelReq.
    mote->newChanIndex = 255;
    for (uint8_t i = 0; i < p->defaultCount; i++) {
        // The default channels take device slots 0 upward, with flags cleared.
        mote->channels[i] = {p->defaults[i] + shift, kMultiSfRange, 0, 0};
        mote->chanMask[0] |= uint16_t(1u << i);
    }
    mote->beaconFreq = p->beaconFreq + shift;
    mote->pingSlotFreq = p->pingFreq + shift;
    mote->pingSlotDr = p->pingDr;
}

void lwDynApplyAdr(nsMote *mote, uint8_t dr, uint8_t power)
{
    mote->drPending = dr;
    mote->txPowerIdxPending = power;
    // Only mask word 0 is sent, and it repeats the device's current mask. The channels are
    // unchanged and only DR and power move.
    mote->adrMaskBlocks[0] = mote->chanMask[0];
    mote->adrMaskBlocksToSend = 0x01;
}

void lwDynLinkAdrAccepted(nsMote *mote)
{
    // Pending DR and power become current, and the LinkADR need is cleared. lwFixedLinkAdrAccepted
    // ends here too.
    mote->dr = mote->drPending;
    mote->txPowerIdx = mote->txPowerIdxPending;
    mote->linkAdrReqRequired = 0;
}

void lwDynChannelSync(const lwDynPlan *p, const char *fn, nsMote *mote, lwBandEnqueue enqueue)
{
    lwBandClassBSync(mote, enqueue);
    const bool eu = p->region == LW_REGION_EU868;
    if (eu)
        dbgLog(lwBandDbg(), dbgLevelDebug, "%s: ChanMask %04X - Target %04X", fn,
               mote->chanMask[0], lwPlan.mask[0]);
    else
        dbgLog(lwBandDbg(), dbgLevelDebug, "%s: ChanMask %04X", fn, mote->chanMask[0]);
    // Equal masks mean there is nothing to send.
    if (mote->chanMask[0] == lwPlan.mask[0])
        return;

    // Master: the first enabled plan channel that the device lacks, with the same frequency and DR
    // range.
    int master = -1;
    for (int i = 0; i < LW_PLAN_CHANNELS && master < 0; i++) {
        const lwPlanChannel &pc = lwPlan.ch[i];
        if (pc.freq == 0 || !(lwPlan.mask[0] & (1u << i)))
            continue;
        bool has = false;
        for (const auto &mc : mote->channels)
            has |= mc.freq == pc.freq && mc.drRange == pc.drRange;
        if (!has)
            master = i;
    }
    if (master < 0)
        return;
    // Slave: the first empty device slot. With none free, nothing is sent.
    int slave = -1;
    for (int i = 0; i < NS_MOTE_CHANNELS && slave < 0; i++)
        if (mote->channels[i].freq == 0)
            slave = i;
    if (slave < 0)
        return;

    const lwPlanChannel &pc = lwPlan.ch[master];
    // NewChannelReq: ChIndex, frequency (3 bytes) and DR range, 6 bytes in all.
    uint8_t cmd[6] = {0x07, uint8_t(slave)};
    lwBandPutFreq(cmd + 2, pc.freq);
    cmd[5] = pc.drRange;
    // If the enqueue fails, the newChan* fields are left unchanged, so the next sync tries again.
    // Each call sends at most one channel.
    if (enqueue(mote, sizeof(cmd), cmd) <= 0)
        return;
    mote->newChanIndex = uint8_t(slave);
    mote->newChanFreq = pc.freq;
    mote->newChanDrRange = pc.drRange;
    if (eu)
        dbgLog(lwBandDbg(), dbgLevelInfo,
               "%s: NewChannelReq - Master ID %d, Slave ID %d, Freq %d , Dr_Min %d, Dr_Max %d", fn,
               master, slave, int(pc.freq), pc.drRange & 0x0F, pc.drRange >> 4);
    else
        dbgLog(lwBandDbg(), dbgLevelInfo, "%s: NewChannelReq - %d Freq %d , Dr_Min %d, Dr_Max %d",
               fn, slave, int(pc.freq), pc.drRange & 0x0F, pc.drRange >> 4);
}

bool lwDynDrValid(const nsMote *mote, uint8_t dr)
{
    for (int i = 0; i < NS_MOTE_CHANNELS; i++) {
        const nsMoteChannel &c = mote->channels[i];
        // Channels that are empty, not yet acknowledged or masked off do not count.
        if (c.freq == 0 || (c.flags & NS_CHAN_NOT_ACKED) || !(mote->chanMask[0] & (1u << i)))
            continue;
        // For example, drRange 0x50 admits DR0 to DR5 and refuses DR6.
        if (dr >= (c.drRange & 0x0F) && dr <= (c.drRange >> 4))
            return true;
    }
    return false;
}

uint32_t lwDynBeaconFreq(const lwDynPlan *p)
{
    // A configured beacon frequency wins over the plan's shifted default.
    return lwParams.beaconFreq ? lwParams.beaconFreq : p->beaconFreq + shiftOf(p);
}

uint32_t lwDynPingSlotFreq(const lwDynPlan *p, const nsMote *mote)
{
    // The device's own ping frequency wins; otherwise the plan's shifted one is used.
    return mote->pingSlotFreq ? mote->pingSlotFreq : p->pingFreq + shiftOf(p);
}

// ---------------------------------------------------------------------------
// Fixed plans
// ---------------------------------------------------------------------------
namespace {

// Class B channel of a hopping plan in the beacon period of `beaconTime`.
uint32_t hop(const lwFixedPlan *p, uint32_t beaconTime, uint32_t devAddr)
{
    // One of eight channels, picked by beacon period plus device address. For example, beaconTime
    // 256 and devAddr 0 give index 2; in AU915 that is 923.3 + 1.2 = 924.5 MHz.
    return p->hopBase + ((beaconTime / 128 + devAddr) % 8) * p->hopStep;
}

} // namespace

void lwFixedInit(const lwFixedPlan *p, lwMacParams *params)
{
    params->receiveDelay1 = kSecond;
    params->rx1DrOffset = 0;
    params->rx2Freq = p->rx2Freq;
    params->rx2Dr = p->rx2Dr;
    params->upDwell = p->upDwell;
    params->downDwell = 0;
    params->maxEirp = p->maxEirp;
    // A zero beacon or ping frequency makes lwFixedBeaconFreq and lwFixedPingSlotFreq hop.
    params->beaconFreq = 0;
    params->pingSlotFreq = 0;
    params->pingSlotDr = p->pingDr;
    // Every channel is disabled until the plan's add-channel calls set mask bits.
    memset(&lwPlan, 0, sizeof(lwPlan));
}

int lwFixedDataRate(const lwFixedPlan *p, uint8_t modulation, uint8_t bandwidth, uint32_t rate)
{
    return lwBandDrByPhy(p->dr, p->drCount, modulation, bandwidth, rate);
}

lwPhyValue lwFixedPhyParam(const lwFixedPlan *p, int type, uint32_t arg, uint8_t dwell)
{
    const PhyPlan plan = {p->dr, p->drCount, &p->payload, p->maxUplinkDr, p->maxTxPowerIdx,
                          p->rx2Freq, uint32_t(p->count125 + p->count500), nullptr,
                          p->extras, p->extraCount};
    return phyParam(plan, type, arg, dwell);
}

int lwFixedChannel(const lwFixedPlan *p, uint32_t freq)
{
    // 125 kHz channels come first, then 500 kHz ones numbered from count125. The frequency must
    // match exactly. For example, AU915 916.8 MHz is channel 8 and 915.9 MHz is channel 64.
    for (int i = 0; i < p->count125; i++)
        if (p->base125 + uint32_t(i) * p->step125 == freq)
            return i;
    for (int i = 0; i < p->count500; i++)
        if (p->base500 + uint32_t(i) * p->step500 == freq)
            return p->count125 + i;
    return -1;
}

int lwFixedTxConfig(const lwFixedPlan *p, const lwTxConfigReq *req, lwTxConfig *out)
{
    if (req->slot != LW_SLOT_RX1) {
        uint32_t ping = req->pingFreq;
        // Without a request frequency, it hops on the period taken from pingGpsMs in seconds.
        if (!ping)
            ping = hop(p, uint32_t(req->pingGpsMs / 1000), req->devAddr);
        return lwBandOtherSlot(p->dr, p->drCount, req, ping, out);
    }
    const int ch = lwFixedChannel(p, req->uplinkFreq);
    if (ch < 0)
        return -1;
    int dr;
    if (p->rx1Dr) {
        if (req->uplinkDr >= p->rx1DrRows || req->rx1DrOffset >= p->rx1DrCols)
            return -1;
        // The row is the uplink DR and the column the offset. For example, AU915 uplink DR3 with
        // offset 1 gives DR10.
        dr = p->rx1Dr[req->uplinkDr * p->rx1DrCols + req->rx1DrOffset];
    } else {
        // With no table, offsets at or past rx1DrCols are still refused.
        if (req->rx1DrOffset >= p->rx1DrCols)
            return -1;
        dr = downBy(req);
    }
    // Channels wrap over the RX1 channels. For example, CN470 channel 50 gives 50 % 48 = 2, which
    // is 500.7 MHz.
    const uint32_t freq = p->rx1Base + uint32_t(ch % p->rx1Count) * p->rx1Step;
    return rx1Window(p->dr, p->drCount, dr, freq, req, out);
}

int lwFixedAddChannel(const lwFixedPlan *p, const char *fn, int kind, uint32_t freq,
                      uint8_t bandwidth, uint32_t rate)
{
    const int ch = lwFixedChannel(p, freq);
    if (ch < 0) {
        dbgLog(lwBandDbg(), dbgLevelErr, "%s : Invalid Channel Freq %d\n", fn, int(freq));
        return -1;
    }
    // A 500 kHz channel must be standard LoRa at 500 kHz SF8; a 125 kHz one must be multi-SF.
    if (ch >= p->count125) {
        if (kind != LORA_STD || bandwidth != LW_BW_500 || rate != lwSfBit(8)) {
            dbgLog(lwBandDbg(), dbgLevelErr, "%s : Channel %d - %d BW / SF Error\n", fn, ch,
                   int(freq));
            return -1;
        }
    } else if (kind != LORA_MULTI) {
        dbgLog(lwBandDbg(), dbgLevelErr, "%s : Channel %d - %d Modem Error\n", fn, ch, int(freq));
        return -1;
    }
    // Bit ch % 16 of word ch / 16. For example, channel 64 sets bit 0 of word 4.
    lwPlan.mask[ch / 16] |= uint16_t(1u << (ch % 16));
    dbgLog(lwBandDbg(), dbgLevelInfo, "%s : Enable Channel %d - %d; ChannelsMask[%d] = %04X\n", fn,
           ch, int(freq), ch / 16, lwPlan.mask[ch / 16]);
    return 0;
}

int lwFixedCfList(const lwFixedPlan *p, nsMote *mote, uint8_t out[16])
{
    // Only MAC 1.0.3 devices get a CFList. Otherwise the result is 0 and out is not written.
    if (mote->cfg.macVersion != NS_MAC_1_0_3)
        return 0;
    memset(out, 0, 16);
    for (int w = 0; w < p->words; w++) {
        // Each mask word is written low byte first, and the device's mask is set to match, taking
        // the list as accepted.
        out[2 * w] = uint8_t(lwPlan.mask[w]);
        out[2 * w + 1] = uint8_t(lwPlan.mask[w] >> 8);
        mote->chanMask[w] = lwPlan.mask[w];
    }
    out[15] = 1;  // CFListType: channel masks
    return 16;
}

void lwFixedReset(const lwFixedPlan *p, nsMote *mote)
{
    memset(mote->chanMask, 0, sizeof(mote->chanMask));
    // Every channel of the plan's words starts enabled; the words past them stay 0.
    for (int w = 0; w < p->words; w++)
        mote->chanMask[w] = 0xFFFF;
    memset(mote->channels, 0, sizeof(mote->channels));
    memset(mote->adrMaskBlocks, 0, sizeof(mote->adrMaskBlocks));
    mote->adrMaskBlocksToSend = 0;
    mote->newChanIndex = 255;
    mote->rxDelay1 = mote->rxDelay1Pending = kSecond;
    mote->rx1DrOffset = mote->rx1DrOffsetPending = 0;
    mote->rx2Freq = mote->rx2FreqPending = p->rx2Freq;
    mote->rx2Dr = mote->rx2DrPending = p->rx2Dr;
    mote->upDwell = mote->upDwellPending = p->upDwell;
    mote->dnDwell = mote->dnDwellPending = 0;
    mote->maxEirp = mote->maxEirpPending = p->maxEirp;
    mote->pingSlotDr = p->pingDr;
    mote->beaconFreq = 0;
    mote->pingSlotFreq = 0;
}

void lwFixedApplyAdr(const lwFixedPlan *p, nsMote *mote, uint8_t dr, uint8_t power)
{
    mote->drPending = dr;
    mote->txPowerIdxPending = power;
    int word = -1;
    for (int k = 0; k < p->words; k++) {
        // The scan order is set by lowWordFirst: AU915 checks word 4 first, CN470 word 0.
        const int w = p->lowWordFirst ? k : p->words - 1 - k;
        if (mote->chanMask[w] != lwPlan.mask[w]) {
            word = w;
            break;
        }
    }
    memset(mote->adrMaskBlocks, 0, sizeof(mote->adrMaskBlocks));
    // If nothing differs, mask word 0 is resent unchanged with the new DR and power.
    if (word < 0) {
        mote->adrMaskBlocks[0] = mote->chanMask[0];
        mote->adrMaskBlocksToSend = 0x01;
    } else {
        // Only the first differing word goes out. Later calls bring the other words in.
        mote->adrMaskBlocks[word] = lwPlan.mask[word];
        mote->adrMaskBlocksToSend = uint8_t(1u << word);
    }
}

void lwFixedLinkAdrAccepted(const lwFixedPlan *p, nsMote *mote)
{
    // Only the words that were sent are copied into the device's mask.
    for (int w = 0; w < p->words; w++)
        if (mote->adrMaskBlocksToSend & (1u << w))
            mote->chanMask[w] = mote->adrMaskBlocks[w];
    lwDynLinkAdrAccepted(mote);
}

void lwFixedChannelSync(const lwFixedPlan *p, nsMote *mote, lwBandEnqueue enqueue)
{
    lwBandClassBSync(mote, enqueue);
    // It only flags that a LinkADRReq is needed; the flag is never cleared here.
    for (int w = 0; w < p->words; w++)
        if (mote->chanMask[w] != lwPlan.mask[w])
            mote->linkAdrReqRequired = 1;
}

bool lwFixedDrValid(const lwFixedPlan *p, const char *fn, const nsMote *mote, uint8_t dr)
{
    // validBelow -1 accepts every DR.
    if (p->validBelow < 0)
        return true;
    if (dr < p->validBelow) {
        dbgLog(lwBandDbg(), dbgLevelDebug, "%s : DataRate %d validate OK", fn, dr);
        return true;
    }
    // The 500 kHz uplink channels 64-71: the low byte of the fifth word.
    if (dr == p->dr500 && (mote->chanMask[4] & 0x00FF)) {
        // The 500 kHz DR is accepted while any of the 500 kHz channels 64 to 71 is enabled.
        dbgLog(lwBandDbg(), dbgLevelDebug, "%s : DataRate %d validate OK - %04x", fn, dr,
               mote->chanMask[4]);
        return true;
    }
    dbgLog(lwBandDbg(), dbgLevelDebug, "%s : DataRate %d validate NOK", fn, dr);
    return false;
}

uint32_t lwFixedBeaconFreq(const lwFixedPlan *p, uint32_t beaconTime)
{
    if (lwParams.beaconFreq)
        return lwParams.beaconFreq;
    // Without a configured frequency, it hops by beacon period alone, with address 0.
    return hop(p, beaconTime, 0);
}

uint32_t lwFixedPingSlotFreq(const lwFixedPlan *p, const nsMote *mote, uint32_t beaconTime)
{
    if (mote->pingSlotFreq)
        return mote->pingSlotFreq;
    // Without the device's own frequency, it hops by beacon period and device address.
    return hop(p, beaconTime, mote->devAddr);
}

// ---------------------------------------------------------------------------
// Shared tables
// ---------------------------------------------------------------------------
#define LORA125(sf) {LW_MOD_LORA, LW_BW_125, lwSfBit(sf)}
// DR0 to DR5 are 125 kHz LoRa SF12 to SF7. DR6 is LoRa 250 kHz SF7 and DR7 is 50 kbps FSK.
const lwDrTableEntry lwDrEu[8] = {
    LORA125(12), LORA125(11), LORA125(10), LORA125(9), LORA125(8), LORA125(7),
    {LW_MOD_LORA, LW_BW_250, lwSfBit(7)}, {LW_MOD_FSK, 0, 50000},
};
// As lwDrEu, but DR6 has no modulation.
const lwDrTableEntry lwDrIn865[8] = {
    LORA125(12), LORA125(11), LORA125(10), LORA125(9), LORA125(8), LORA125(7),
    {LW_MOD_NONE, 0, 0}, {LW_MOD_FSK, 0, 50000},
};
// Only DR0 to DR5, all 125 kHz LoRa, used by CN470.
const lwDrTableEntry lwDr125[6] = {
    LORA125(12), LORA125(11), LORA125(10), LORA125(9), LORA125(8), LORA125(7),
};
#undef LORA125
// Maximum payload in bytes by DR, for DR0 to DR7.
const uint8_t lwPayloadEu[8] = {51, 51, 51, 115, 242, 242, 242, 242};
const uint8_t lwPayloadEuRep[8] = {51, 51, 51, 115, 222, 222, 222, 222};
