// LinkCheckReq -> LinkCheckAns {margin, gateway count}.
#include <cstring>

#include "adr.h"
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"

// Gateways that received the frame: the distinct EUIs among the gathered copies.
static uint8_t gatewayCount(const nsMote *mote)
{
    // A copy counts only if no earlier copy in the list has the same gateway EUI, so copies from
    // gateways A, A, B give 2.
    int n = 0;
    for (const nsRxCopy *c = mote->gathered; c; c = c->next) {
        bool seen = false;
        for (const nsRxCopy *p = mote->gathered; p != c; p = p->next)
            seen = seen || memcmp(p->pkt.gwEui, c->pkt.gwEui, NS_EUI_LEN) == 0;
        n += !seen;
    }
    // The count is clamped to 1..255, so an empty gathered list still reports 1.
    return uint8_t(n < 1 ? 1 : n > 255 ? 255 : n);
}

void lwMacLinkCheckReq(nsMote *mote, const nsRxPacket *, const uint8_t *)
{
    dbgLog(lwMacDbg(), dbgLevelDebug, "%s: MOTE_MAC_LINK_CHECK_REQ", __func__);
    // For ulModulation 0x10 the margin is the SNR above lwRequiredSnr of the uplink datarate. For
    // any other value it is the SNR itself.
    float required = mote->ulModulation == 0x10 ? lwRequiredSnr(mote->ulDatarate) : 0.0f;
    // int() truncates toward zero before the clamp to 0..254. For example, SNR 2.5 with a required
    // -7.5 gives a margin of 10.
    int margin = int(mote->ulSnr - required);
    if (margin < 0)
        margin = 0;
    if (margin > 254)
        margin = 254;
    uint8_t ans[3] = {LW_MAC_LINK_CHECK, uint8_t(margin), gatewayCount(mote)};
    lwEnqueueMacCmd(mote, sizeof ans, ans);
}
