#include "nwksrv.h"

#include "dbg.h"
#include "evloop.h"
#include "safe.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t NS_STAT_INTERVAL_DEFAULT = 600;
constexpr unsigned NS_LIVEFRAME_COLLECT_SEC = 60;

struct nwkSrvState {
    bool started;
    bool enabled;
    bool fcntCheckDisabled;
    dbgModule *dbg;
    uint32_t statInterval = NS_STAT_INTERVAL_DEFAULT;
    nsGlobalStats stats;
};
nwkSrvState g_ns;

void nsLiveFrameTimerCB(void *arg) { nsLiveFrameStop(static_cast<nsMote *>(arg)); }

} // namespace

nsGlobalStats *nsStatsGet() { return &g_ns.stats; }

void nsStatIntervalSet(int seconds)
{
    g_ns.statInterval = seconds > 0 ? static_cast<uint32_t>(seconds) : NS_STAT_INTERVAL_DEFAULT;
}

uint32_t nsStatIntervalGet() { return g_ns.statInterval; }

uint16_t nsStatCounterAdd(nsStatRing *ring, uint16_t n)
{
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (ring->start == 0) {
        ring->index = 0;
        ring->width = g_ns.statInterval ? g_ns.statInterval : NS_STAT_INTERVAL_DEFAULT;
        ring->start = now - now % ring->width;
    }
    if (ring->width == 0)
        ring->width = NS_STAT_INTERVAL_DEFAULT;
    if (now >= ring->start + ring->width) {
        uint32_t k = (now - ring->start) / ring->width;
        if (k > NS_STAT_SLOTS - 1) {
            memset(ring->slot, 0, sizeof ring->slot);
            ring->index = 0;
        } else {
            for (uint32_t i = 0; i < k; i++) {
                ring->index = static_cast<uint16_t>((ring->index + 1) % NS_STAT_SLOTS);
                ring->slot[ring->index] = 0;
            }
        }
        ring->start += k * ring->width;
    }
    ring->slot[ring->index] = static_cast<uint16_t>(ring->slot[ring->index] + n);
    return ring->slot[ring->index];
}

void nsLiveFrameAdd(nsMote *mote, const char *text, uint32_t type)
{
    if (!mote || !mote->liveFrameOn || !text)
        return;
    auto *lf = new nsLiveFrame{};
    lf->text = safe_strdup(text);
    lf->type = type;
    if (mote->liveTail)
        mote->liveTail->next = lf;
    else
        mote->liveHead = lf;
    mote->liveTail = lf;
    mote->liveCount++;
}

void nsLiveFrameCollect(nsMote *mote, nsLiveFrameCb cb, void *arg)
{
    if (!mote)
        return;
    mote->liveFrameOn = 1;
    evloopTimeout *t = &mote->liveFrameTimer;
    if (t->callback != nsLiveFrameTimerCB)
        evloopTimeoutInit(t, "mote liveframe collect timer", nsLiveFrameTimerCB, mote);
    evloopTimeoutRegister(t, NS_LIVEFRAME_COLLECT_SEC, 0);
    nsLiveFrame *lf = mote->liveHead;
    mote->liveHead = mote->liveTail = nullptr;
    mote->liveCount = 0;
    while (lf) {
        nsLiveFrame *next = lf->next;
        if (cb)
            cb(lf->text, lf->type, arg);
        free(lf->text);
        delete lf;
        lf = next;
    }
}

void nsLiveFrameStop(nsMote *mote)
{
    if (!mote)
        return;
    nsMoteLiveFramesFree(mote);
    mote->liveFrameOn = 0;
}


int nsEnabled() { return g_ns.enabled ? 1 : 0; }
bool nsFcntCheckDisabled() { return g_ns.fcntCheckDisabled; }
