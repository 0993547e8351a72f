// KTRP on the in-process network server with a shortened ACK timeout:
// retries replace the copy still waiting in the device's downlink queue, a
// message ends after three timeouts and the next one starts, an ACK counts
// only once the fragment went out, removed devices are left alone, and
// reassembly stops at 1024 bytes.
#include "appsrv.h"
#include "evloop.h"
#include "ktrp.h"
#include "netserver/core/support/nsfixture.h"
#include "peers/ktrp/ktrpframes.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace {

using lwtest::Bytes;
using ktrptest::DownFragment;

constexpr unsigned kAckMs = 100;

class Ktrp : public lwtest::NsFixture {
protected:
    void SetUp() override
    {
        NsFixture::SetUp();
        ktrpAckTimeoutSet(kAckMs);
        nsRecordHooks hooks{};
        hooks.moteRemoved = ktrpMoteRemoved;  // as the worker sets it
        nsRecordHooksSet(&hooks);
        mote_ = addDevice(dev_, 1);
        ASSERT_NE(mote_, nullptr);
        mote_->cfg.ktrp = 1;
    }
    void TearDown() override
    {
        ktrpDeinit();
        ktrpAckTimeoutSet(KTRP_ACK_TIMEOUT_MS);
        NsFixture::TearDown();
    }
    // Fragments waiting in the device's downlink queue.
    std::vector<DownFragment> queued() const
    {
        std::vector<DownFragment> out;
        for (nsAppDownlinkReq *r = mote_->dlQueue.head; r; r = r->next) {
            EXPECT_EQ(r->confirmed, 1);
            auto f = ktrptest::parseDown(Bytes(r->payload, r->payload + r->length));
            EXPECT_TRUE(f);
            if (f)
                out.push_back(*f);
        }
        return out;
    }
    bool queuedIs(uint8_t magic, uint8_t fser)
    {
        return runUntil([&] {
            auto q = queued();
            return q.size() == 1 && q[0].magic == magic && q[0].fser == fser;
        }, 2000);
    }
    // The network server sends the head of the queue to the device.
    void sendOut()
    {
        nsAppDownlinkReq *r = nsDlQueuePeek(&mote_->dlQueue);
        ASSERT_NE(r, nullptr);
        nsDlQueueUnlink(&mote_->dlQueue, r);
        delete r;
    }
    void ack(nsMote *m = nullptr)
    {
        nsAppUplink up{};
        up.mote = m ? m : mote_;
        up.ack = 1;
        appKtrpUplinkHandle(&up);
    }
    Bytes message(size_t n, uint8_t seed)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = uint8_t(seed + i);
        return b;
    }
    void enqueue(const Bytes &m) { appKtrpDownlinkHandle(mote_, m.data(), m.size(), 9); }

    lwtest::Device dev_;
    nsMote *mote_ = nullptr;
};

TEST_F(Ktrp, TimeoutsRetryInPlaceThenTheNextMessageStarts)
{
    enqueue(message(100, 0));
    enqueue(message(10, 100));
    ASSERT_TRUE(queuedIs(1, 1));
    // Not sent before the timeout: the retry replaces the waiting copy.
    uint32_t first = mote_->dlQueue.head->id;
    ASSERT_TRUE(runUntil([&] { return mote_->dlQueue.head && mote_->dlQueue.head->id != first; }, 2000));
    ASSERT_TRUE(queuedIs(1, 1));
    // Sent but not acknowledged: sent again.
    sendOut();
    runUntil([&] { return !queued().empty(); }, 2000);
    ASSERT_TRUE(queuedIs(1, 1));
    // The third timeout ends the message; its copy goes with it.
    ASSERT_TRUE(queuedIs(2, 1));
    auto q = queued();
    EXPECT_EQ(q[0].fcnt, 1);
    EXPECT_EQ(q[0].data, message(10, 100));
}

TEST_F(Ktrp, AckCountsOnlyOnceTheFragmentLeftTheQueue)
{
    const Bytes msg = message(50, 0);
    enqueue(msg);
    ASSERT_TRUE(queuedIs(1, 1));
    ack();  // acknowledges something else
    runFor(20);
    ASSERT_TRUE(queuedIs(1, 1));
    sendOut();
    ack();
    ASSERT_TRUE(queuedIs(1, 2));
    EXPECT_EQ(queued()[0].data, Bytes(msg.begin() + 40, msg.end()));
    sendOut();
    ack();
    runFor(kAckMs * 2);
    EXPECT_TRUE(queued().empty());
}

TEST_F(Ktrp, AtMost128MessagesWait)
{
    for (int i = 0; i < KTRP_QUEUE_MAX + 2; i++)
        enqueue(message(5, uint8_t(i)));
    int sent = 0;
    while (runUntil([&] { return !queued().empty(); }, 300)) {
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].magic, uint8_t(sent + 1));
        EXPECT_EQ(q[0].data, message(5, uint8_t(sent)));
        sendOut();
        ack();
        sent++;
    }
    EXPECT_EQ(sent, KTRP_QUEUE_MAX);
}

TEST_F(Ktrp, RemovedDeviceIsLeftAlone)
{
    enqueue(message(100, 0));
    ASSERT_TRUE(queuedIs(1, 1));
    sendOut();
    size_t before = lwtest::downlinks().size();
    ASSERT_EQ(nsMoteRemove(mote_), 0);
    runFor(kAckMs * 4);
    EXPECT_EQ(lwtest::downlinks().size(), before);
    // A new record with the same DevEUI starts afresh.
    mote_ = addDevice(dev_, 1);
    ASSERT_NE(mote_, nullptr);
    mote_->cfg.ktrp = 1;
    ack();
    runFor(kAckMs * 2);
    EXPECT_TRUE(queued().empty());
    enqueue(message(3, 0));
    ASSERT_TRUE(queuedIs(1, 1));
}

// Removed and added again at once, before the ACK timeout: the new record
// (whatever its address) inherits neither the message nor its progress.
TEST_F(Ktrp, DeviceAddedAgainBeforeTheTimeoutStartsAfresh)
{
    enqueue(message(100, 0));
    ASSERT_TRUE(queuedIs(1, 1));
    sendOut();
    ASSERT_EQ(nsMoteRemove(mote_), 0);
    mote_ = addDevice(dev_, 1);
    ASSERT_NE(mote_, nullptr);
    mote_->cfg.ktrp = 1;
    ack();
    runFor(kAckMs * 3);
    EXPECT_TRUE(queued().empty());
    enqueue(message(3, 0));
    ASSERT_TRUE(queuedIs(1, 1));
}

TEST_F(Ktrp, ReassemblyStopsAt1024Bytes)
{
    nsMoteRareGet(mote_)->liveFrameOn = 1;
    uint64_t docs = appSrvStatsGet()->uplink;
    Bytes msg;
    for (uint8_t fser = 1; fser <= 4; fser++) {
        Bytes part = message(255, fser);
        msg.insert(msg.end(), part.begin(), part.end());
        Bytes f = ktrptest::fragment(0, 5, 5, fser, part);
        appKtrpRx(mote_, f.data(), f.size(), 3);
    }
    Bytes tooMuch = ktrptest::fragment(0, 5, 5, 5, message(5, 0));
    appKtrpRx(mote_, tooMuch.data(), tooMuch.size(), 3);
    EXPECT_EQ(appSrvStatsGet()->uplink, docs);
    Bytes last = ktrptest::fragment(0, 5, 5, 5, message(4, 9));
    appKtrpRx(mote_, last.data(), last.size(), 3);
    msg.insert(msg.end(), last.begin() + 5, last.end());
    ASSERT_EQ(appSrvStatsGet()->uplink, docs + 1);
    ASSERT_NE(mote_->rare->liveTail, nullptr);
    json_object *doc = json_tokener_parse(mote_->rare->liveTail->text);
    ASSERT_NE(doc, nullptr);
    json_object *size = nullptr;
    json_object_object_get_ex(doc, "size", &size);
    EXPECT_EQ(json_object_get_int(size), 1024);
    json_object_put(doc);
}

} // namespace
