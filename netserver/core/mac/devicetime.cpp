// DeviceTimeReq -> DeviceTimeAns {GPS seconds, 1/256 s fraction}.
#include <sys/time.h>

#include "downlink.h"
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"

// The seconds and milliseconds come from the uplink's gpsTimeMs when it is nonzero; when it is
// zero, the seconds come from lwGpsTimeGet and the milliseconds from the wall clock.
void lwMacDeviceTimeReq(nsMote *mote, const nsRxPacket *pkt, const uint8_t *)
{
    uint32_t sec, ms;
    if (pkt->gpsTimeMs) {
        sec = uint32_t(pkt->gpsTimeMs / 1000);
        ms = uint32_t(pkt->gpsTimeMs % 1000);
    } else {
        timeval tv;
        gettimeofday(&tv, nullptr);
        sec = lwGpsTimeGet();
        ms = uint32_t(tv.tv_usec / 1000);
    }
    // The seconds go little-endian. The last byte scales milliseconds to 1/256 s: 500 ms gives
    // 500*256/1000 = 128, and 999 ms gives 255.
    uint8_t ans[6] = {LW_MAC_DEVICE_TIME, uint8_t(sec), uint8_t(sec >> 8), uint8_t(sec >> 16),
                      uint8_t(sec >> 24), uint8_t(ms * 256 / 1000)};
    lwEnqueueMacCmd(mote, sizeof ans, ans);
}
