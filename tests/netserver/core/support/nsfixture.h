// In-process network server for tests: the real event loop and module
// framework, the EU868 band plan, the records and the LoRaWAN listeners.
// Posts nsRxPacket / nsAppDownlinkReq events and collects what the server
// posts as nsGwDownlink and nsAppUplink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "downlink.h"
#include "evloop.h"
#include "lwdevice.h"
#include "module.h"
#include "motedb.h"
#include "nsrecords.h"
#include "nwksrv.h"
#include "region/region.h"
#include "uplink.h"

namespace lwtest {

// One vector per process, shared by all tests; the listener registered in SetUpTestSuite appends
// here and SetUp clears it.
inline std::vector<nsGwDownlink> &downlinks()
{
    static std::vector<nsGwDownlink> v;
    return v;
}

inline std::vector<nsAppUplink> &appUplinks()
{
    static std::vector<nsAppUplink> v;
    return v;
}

inline Bytes phyOf(const nsGwDownlink &dl)
{
    return Bytes(dl.payload, dl.payload + dl.size);
}

// Gateway EUIs differ only in their first byte, e.g. gw(2) starts with 0x02.
inline Eui gw(uint8_t n)
{
    return {n, 0, 0, 0, 0, 0, 0xEE, 0xAA};
}

// Defaults for a received uplink; tests override single fields.
struct RxOpts {
    Eui gateway = gw(1);
    float rssi = -70.0f;
    float snr = 5.0f;
    uint32_t freq = 868100000;
    uint32_t tmst = 1000000;
    uint32_t sfBit = 0x02;  // SF7: DR5
    uint64_t gpsTimeMs = 0;
};

class NsFixture : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The framework is set up once per process even when several suites derive from NsFixture,
        // since gtest calls SetUpTestSuite for each suite.
        static bool once;
        if (once)
            return;
        once = true;
        mdInit();
        mdEventTableRegister(1, 5);
        mdEventTableRegister(4, 2);
        mdEventTableRegister(5, 2);
        mdListenTableRegister(1, 2, nsEventUplinkRcvCB);
        mdListenTableRegister(1, 3, nsEventTxAckErrRcvCB);
        mdListenTableRegister(1, 4, nsEventTimeRefRcvCB);
        mdListenTableRegister(5, 1, nsEventAppDownlinkRcvCB);
        // Captureless lambdas convert to the plain callback pointers the listen table takes.
        mdListenTableRegister(4, 0, [](mdEvent *ev) {
            appUplinks().push_back(*static_cast<nsAppUplink *>(ev->Data));
        });
        mdListenTableRegister(4, 1, [](mdEvent *ev) {
            downlinks().push_back(*static_cast<nsGwDownlink *>(ev->Data));
        });
        dbSqliteInit(DB_DEFAULT_BACKUP_PATH);
    }

    void SetUp() override
    {
        downlinks().clear();
        appUplinks().clear();
        nsRecordsInit();
        nsRecordHooks hooks{};
        hooks.moteInit = nsMoteLorawanInit;
        nsRecordHooksSet(&hooks);
        // EU868 plus five extra channels from 867.1 to 867.9 MHz, 200 kHz apart.
        lwBandInit(LW_REGION_EU868, 0);
        for (uint32_t f : {867100000u, 867300000u, 867500000u, 867700000u, 867900000u})
            lwBandAddChannel(LORA_MULTI, f, LW_BW_125, 0);
        lwParams.networkId = 0x13;
        lwParams.rx1DrOffset = 1;
        lwParams.rx2Dr = 2;
        lwParams.receiveDelay1 = 2000000;
        // ADR and status requests are off, so the collected downlinks come only from what a test
        // posts.
        lwParams.adrEnable = 0;
        lwParams.statusInterval = 0;
        lwParams.dlPwr = 14;
        nsRecordsNetworkIdSet(0x13);
        nsRecordsMacParamsSet(&lwParams);
        // The tick keeps re-arming itself so that a pass never waits long.
        evloopTimeoutInit(
            &tick_, "test tick",
            [](void *t) { evloopTimeoutRegister(static_cast<evloopTimeout *>(t), 0, 10000); },
            &tick_);

        // Application 1 uses the fixture's joinEui and appKeyShared, so devices made by addDevice
        // belong to it.
        nsApplication app{};
        app.id = 1;
        snprintf(app.name, sizeof app.name, "app1");
        app.authMode = 1;
        memcpy(app.eui, joinEui.data(), 8);
        memcpy(app.key, appKeyShared.data(), 16);
        ASSERT_NE(nsApplicationAdd(&app), nullptr);
    }

    // Every mote and multicast timer is cancelled before nsRecordsInit resets the records, so the
    // loop keeps no timeout pointing into them.
    void TearDown() override
    {
        nsMoteForEach(
            [](nsMote *m, void *) {
                evloopTimeoutCancel(&m->gatherTimer);
                evloopTimeoutCancel(&m->appDlGatherTimer);
                if (nsMoteRare *r = m->rare) {
                    evloopTimeoutCancel(&r->classBTimer);
                    evloopTimeoutCancel(&r->classCFallbackTimer);
                    evloopTimeoutCancel(&r->liveFrameTimer);
                }
            },
            nullptr);
        nsMcastGroupForEach([](nsMcastGroup *g, void *) { evloopTimeoutCancel(&g->classBTimer); },
                            nullptr);
        evloopTimeoutCancel(&tick_);
        nsRecordsInit();
    }

    // A device of application 1 known to the server, and its device side.
    nsMote *addDevice(Device &dev, uint8_t n, uint32_t moteClass = NS_CLASS_A,
                      uint32_t width = NS_FCNT_32)
    {
        dev.devEui = {n, 1, 2, 3, 4, 5, 6, 0x70};
        dev.joinEui = joinEui;
        // Keys differ per device, e.g. n = 2 gives 0x20 … 0x2F.
        for (int i = 0; i < 16; i++)
            dev.appKey[i] = uint8_t(0x10 * n + i);
        nsMoteSettings s{};
        memcpy(s.devEui, dev.devEui.data(), 8);
        memcpy(s.appKey, dev.appKey.data(), 16);
        snprintf(s.name, sizeof s.name, "dev%d", n);
        s.moteClass = moteClass;
        s.fcntWidth = width;
        s.validFcnt = 1;
        s.joinMode = NS_JOIN_OTAA;
        s.macVersion = NS_MAC_1_0_2;
        // Null when the server refuses the device; join() checks it.
        return NsAddMote(&s, 1);
    }

    static nsRxPacket rx(const Bytes &phy, const RxOpts &o = {})
    {
        nsRxPacket p{};
        p.freq = o.freq;
        p.crcStatus = 0x10;
        p.tmst = o.tmst;
        p.gpsTimeMs = o.gpsTimeMs;
        snprintf(p.time, sizeof p.time, "2026-12-12T13:00:00.000000Z");
        p.modulation = LW_MOD_LORA;
        p.bandwidth = LW_BW_125;
        p.datarate = o.sfBit;
        p.coderate = 1;
        p.rssi = o.rssi;
        p.snr = o.snr;
        p.size = uint16_t(phy.size());
        // The payload copy assumes phy fits p.payload.
        memcpy(p.payload, phy.data(), phy.size());
        memcpy(p.gwEui, o.gateway.data(), 8);
        return p;
    }

    static void post(const Bytes &phy, const RxOpts &o = {})
    {
        nsRxPacket p = rx(phy, o);
        // A failing ASSERT here returns only from post(), not from the calling test.
        ASSERT_EQ(mdCreateEvent(1, 1, 2, &p, sizeof p), 0);
    }

    static void postDownlinkReq(nsMote *mote, uint8_t fport, const Bytes &data, bool confirmed,
                                uint16_t mcast = 0)
    {
        nsAppDownlinkReq r{};
        r.mote = mote;
        r.fPort = fport;
        r.confirmed = confirmed;
        memcpy(r.payload, data.data(), data.size());
        r.length = uint16_t(data.size());
        r.mcastId = mcast;
        ASSERT_EQ(mdCreateEvent(5, 1, 1, &r, sizeof r), 0);
    }

    // Runs the event loop until `done` or `ms` milliseconds passed; at least
    // one pass, so that posted events are dispatched even after a stall.
    bool runUntil(const std::function<bool()> &done, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The first pass runs whatever the deadline, so runUntil(…, 0) still dispatches once and
        // then returns false if done() is still false.
        for (bool ran = false; !done(); ran = true) {
            if (ran && std::chrono::steady_clock::now() >= end)
                return false;
            // Re-armed on each pass so evloopOnce returns within the tick's period even when
            // nothing else is due.
            evloopTimeoutRegister(&tick_, 0, 10000);
            evloopOnce();
        }
        return true;
    }

    void runFor(int ms)
    {
        // done() is never true, so this always runs the full ms.
        runUntil([] { return false; }, ms);
    }

    bool waitDownlinks(size_t n, int ms = 3000)
    {
        return runUntil([n] { return downlinks().size() >= n; }, ms);
    }

    // OTAA join of `dev`; returns the server's record.
    nsMote *join(Device &dev, uint8_t n, uint16_t devNonce = 1, uint32_t moteClass = NS_CLASS_A)
    {
        nsMote *m = addDevice(dev, n, moteClass);
        if (!m)
            return nullptr;
        // Waiting for one more downlink than before makes back() the join accept answering this
        // request.
        size_t before = downlinks().size();
        post(dev.joinRequest(devNonce));
        if (!waitDownlinks(before + 1))
            return nullptr;
        auto ja = dev.acceptJoin(phyOf(downlinks().back()), devNonce);
        // Fails when the accept does not decode or its MIC does not verify with the device's key.
        if (!ja || !ja->micOk)
            return nullptr;
        // Cleared so the caller starts from empty collections after a join.
        downlinks().clear();
        appUplinks().clear();
        return m;
    }

    Eui joinEui{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    Key appKeyShared{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                     0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    evloopTimeout tick_{};
};

}  // namespace lwtest
