/*
 * Maps region names to IDs, finds each region's operation table, and forwards every band call to
 * the table of the region held in lwParams.region. lwBandInit has to run first: until it succeeds,
 * or after it fails, the region is LW_REGION_NONE, current() finds no table, and each dispatcher
 * answers -1, 0, false or a zeroed lwPhyValue. lwParams and lwPlan are the shared state that the
 * region tables fill and read.
 */
#include "region/region.h"

#include <cstring>

// Its default member initializer starts region at LW_REGION_NONE, so every dispatcher does nothing
// before lwBandInit.
lwMacParams lwParams;
lwPlanState lwPlan;

int lwRegionIdByName(const char *region, const char *variation, uint8_t *subPlan)
{
    // The match uses strcmp and is case-sensitive, so "eu868" is not found and gives -1.
    static const struct {
        const char *name;
        uint8_t id;
    } names[] = {
        {"EU868", LW_REGION_EU868}, {"RU864", LW_REGION_RU864}, {"US915", LW_REGION_US915},
        {"AS923", LW_REGION_AS923}, {"AU915", LW_REGION_AU915}, {"CN470", LW_REGION_CN470},
        {"EU433", LW_REGION_EU433}, {"KR920", LW_REGION_KR920}, {"IN865", LW_REGION_IN865},
    };
    if (!region)
        return -1;
    for (const auto &n : names) {
        if (strcmp(region, n.name) != 0)
            continue;
        uint8_t sub = 0;
        // Only AS923 reads variation, and it must be exactly one character from '1' to '4': "3"
        // gives sub-plan 2, while NULL, "" or "5" give -1. Other regions ignore variation and
        // report sub-plan 0.
        if (n.id == LW_REGION_AS923) {
            if (!variation || strlen(variation) != 1 || variation[0] < '1' || variation[0] > '4')
                return -1;
            sub = uint8_t(variation[0] - '1');
        }
        if (subPlan)
            *subPlan = sub;
        return n.id;
    }
    return -1;
}

const lwBandOps *lwBandOpsGet(int region)
{
    // The scan compares each table's own region field, so the order here does not matter; IDs with
    // no table, such as 3 or 9, give nullptr.
    static const lwBandOps *const all[] = {
        &lwBandAs923, &lwBandAu915, &lwBandCn470, &lwBandEu433, &lwBandEu868,
        &lwBandKr920, &lwBandIn865, &lwBandUs915, &lwBandRu864,
    };
    for (const lwBandOps *ops : all)
        if (ops->region == region)
            return ops;
    return nullptr;
}

namespace {
// The table is looked up on every call, so changing lwParams.region switches all dispatchers at
// once.
const lwBandOps *current()
{
    return lwBandOpsGet(lwParams.region);
}
} // namespace

int lwBandInit(int region, uint8_t subPlan)
{
    const lwBandOps *ops = lwBandOpsGet(region);
    if (!ops) {
        // A failed init also clears any region set earlier, so the dispatchers stop serving the
        // old plan.
        lwParams.region = LW_REGION_NONE;
        return -1;
    }
    lwParams.region = uint8_t(region);
    // The sub-plan is masked to 0..3 and kept only for AS923, so 5 becomes 1. Region and sub-plan
    // are stored before initDefaults runs.
    lwParams.subPlan = region == LW_REGION_AS923 ? (subPlan & 3) : 0;
    ops->initDefaults(&lwParams);
    return 0;
}

int lwBandDataRateByPhy(uint8_t modulation, uint8_t bandwidth, uint32_t rate)
{
    const lwBandOps *ops = current();
    return ops ? ops->dataRateByPhy(modulation, bandwidth, rate) : -1;
}

lwPhyValue lwBandPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    const lwBandOps *ops = current();
    return ops ? ops->phyParam(type, arg, dwell) : lwPhyValue{};
}

int lwBandTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    const lwBandOps *ops = current();
    return ops ? ops->txConfig(req, out) : -1;
}

int lwBandAddChannel(int kind, uint32_t freq, uint8_t bandwidth, uint32_t rate)
{
    const lwBandOps *ops = current();
    return ops ? ops->addChannel(kind, freq, bandwidth, rate) : -1;
}

int lwBandCfList(nsMote *mote, uint8_t out[16])
{
    const lwBandOps *ops = current();
    // With no region, 0 means no CFList is sent.
    return ops ? ops->cfList(mote, out) : 0;
}

void lwBandResetChannels(nsMote *mote)
{
    if (const lwBandOps *ops = current())
        ops->resetChannels(mote);
}

void lwBandApplyAdr(nsMote *mote, uint8_t dr, uint8_t power)
{
    if (const lwBandOps *ops = current())
        ops->applyAdr(mote, dr, power);
}

void lwBandLinkAdrAccepted(nsMote *mote)
{
    if (const lwBandOps *ops = current())
        ops->linkAdrAccepted(mote);
}

void lwBandChannelSync(nsMote *mote, lwBandEnqueue enqueue)
{
    if (const lwBandOps *ops = current())
        ops->channelSync(mote, enqueue);
}

bool lwBandDrValid(const nsMote *mote, uint8_t dr)
{
    const lwBandOps *ops = current();
    return ops ? ops->drValid(mote, dr) : false;
}

uint32_t lwBandBeaconFreq(uint32_t beaconTime)
{
    const lwBandOps *ops = current();
    return ops ? ops->beaconFreq(beaconTime) : 0;
}

uint32_t lwBandPingSlotFreq(const nsMote *mote, uint32_t beaconTime)
{
    const lwBandOps *ops = current();
    return ops ? ops->pingSlotFreq(mote, beaconTime) : 0;
}
