/*
 * Exercises the in-memory store of applications, devices (motes) and multicast groups, its DevEUI
 * and DevAddr indexes, DevAddr allocation, the SQLite mote table and two small helpers, the
 * downlink queue and topic expansion. Each test starts from nsRecordsInit with network ID 0 and
 * ends by resetting the records and closing the database, so no records carry over between tests.
 * Devices are added under an existing application. Going online gives a device a DevAddr and
 * enters it in the DevAddr index; going offline takes it out again. Devices are removed one at a
 * time, from inside iterators or together with their application. Persistence tests open the store
 * with dbSqliteInit and read the working database back through the sqlite command-line helper.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "motedb.h"
#include "nsrecords.h"
#include "support/sqlitecli.h"

namespace {

// Path handed to dbSqliteInit by the persistence tests; storedRows and the other queries read
// DB_WORK_PATH instead.
const char *kBackup = "/etc/tarnd/mote_db";

class Records : public ::testing::Test {
 protected:
  // Resetting before each test and fixing the network ID at 0 keeps record counts and allocated
  // DevAddrs independent of earlier tests.
  void SetUp() override
  {
    nsRecordsInit();
    nsRecordsNetworkIdSet(0);
  }
  void TearDown() override
  {
    nsRecordsInit();
    // dbClose runs after the reset, also for tests that never opened a database.
    dbClose();
  }

  // The name is built from the requested id, so addApp(0) is named "app0" whatever id it ends up
  // with; returns what nsApplicationAdd returns, null on refusal.
  static nsApplication *addApp(uint32_t id, uint8_t euiByte = 0, bool autoAdd = false)
  {
    static nsApplication rec;  // large: keep it off the stack
    rec = {};
    rec.id = id;
    snprintf(rec.name, sizeof rec.name, "app%u", id);
    rec.eui[0] = euiByte;
    rec.autoAdd = autoAdd;
    return nsApplicationAdd(&rec);
  }

  // OTAA settings with the given first and last DevEUI bytes, no ABP address and 32-bit frame
  // counters; every other field is zero.
  static nsMoteSettings otaa(uint8_t euiLow, uint8_t euiHigh = 0)
  {
    nsMoteSettings s{};
    s.devEui[0] = euiLow;
    s.devEui[7] = euiHigh;
    s.abpDevAddr = NS_DEVADDR_NONE;
    s.fcntWidth = NS_FCNT_32;
    s.joinMode = NS_JOIN_OTAA;
    return s;
  }

  // ABP settings built on otaa(): the DevAddr is the caller's and the session keys are filled with
  // 0x11 and 0x22, so tests can compare them byte for byte.
  static nsMoteSettings abp(uint8_t euiLow, uint32_t devAddr)
  {
    nsMoteSettings s = otaa(euiLow);
    s.joinMode = NS_JOIN_ABP;
    s.abpDevAddr = devAddr;
    memset(s.abpNwkSKey, 0x11, sizeof s.abpNwkSKey);
    memset(s.abpAppSKey, 0x22, sizeof s.abpAppSKey);
    return s;
  }

  // Counts the rows of moteTable in the working database through the sqlite CLI; std::stoi throws
  // if the output is not a number.
  static int storedRows() { return std::stoi(sqlitecli::query(DB_WORK_PATH, "SELECT count(*) FROM moteTable;")); }
};

// IDs 1, 2 and 4 are taken, so id 0 gets the lowest gap, 3. The next id-0 request finds 1 to 4
// taken and gets 5, and a second application named "app0" is accepted, while an explicit id
// already in use is refused.
TEST_F(Records, ApplicationIdZeroTakesTheLowestFreeId)
{
  for (uint32_t id : {1u, 2u, 4u})
    ASSERT_NE(addApp(id), nullptr);
  nsApplication *app = addApp(0);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->id, 3u);
  EXPECT_EQ(nsApplicationGetByName("app0"), app);
  EXPECT_EQ(addApp(0)->id, 5u);
  EXPECT_EQ(addApp(4), nullptr) << "an ID in use is refused";
}

// An auto-add application owns its EUI outright: once 0x42 is auto-add, no other application of
// either kind may use it. Plain applications may share 0x43, but a shared EUI can then not become
// auto-add, neither by adding application 6 nor by updating application 4.
TEST_F(Records, AutoAddApplicationOwnsItsEui)
{
  ASSERT_NE(addApp(1, 0x42, true), nullptr);
  EXPECT_EQ(addApp(2, 0x42, false), nullptr);
  EXPECT_EQ(addApp(3, 0x42, true), nullptr);
  ASSERT_NE(addApp(4, 0x43, false), nullptr);
  ASSERT_NE(addApp(5, 0x43, false), nullptr) << "without auto-add an EUI may be shared";
  EXPECT_EQ(addApp(6, 0x43, true), nullptr);

  // An update that would make application 4 auto-add a shared EUI is refused.
  static nsApplication rec;
  // Copy the stored record, ask for auto-add and submit it; the refused update must leave the
  // stored application as it was.
  rec = *nsApplicationGetById(4);
  rec.autoAdd = 1;
  EXPECT_EQ(nsApplicationUpdate(&rec), -1);
  EXPECT_EQ(nsApplicationGetById(4)->autoAdd, 0);
}

// A newly added OTAA device is offline and holds the NONE address, and that address is never
// indexed, so looking it up finds nothing.
TEST_F(Records, OfflineDeviceIsFoundByEuiOnly)
{
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings s = otaa(0x10);
  nsMote *mote = NsAddMote(&s, 1);
  ASSERT_NE(mote, nullptr);
  EXPECT_EQ(nsMoteGetByDevEui(s.devEui), mote);
  EXPECT_FALSE(mote->online);
  EXPECT_EQ(mote->devAddr, NS_DEVADDR_NONE);
  EXPECT_EQ(nsMoteGetByDevAddr(NS_DEVADDR_NONE), nullptr);

  // Going online allocates a DevAddr and indexes it; a second call while online returns -1 and
  // changes nothing.
  ASSERT_EQ(nsMoteOnline(mote), 0);
  const uint32_t addr = mote->devAddr;
  EXPECT_EQ(nsMoteGetByDevAddr(addr), mote);
  EXPECT_EQ(nsMoteOnline(mote), -1) << "already online";

  // Going offline drops only the DevAddr entry; the device stays in the DevEUI index.
  nsMoteOffline(mote);
  EXPECT_EQ(nsMoteGetByDevAddr(addr), nullptr);
  EXPECT_EQ(nsMoteGetByDevEui(s.devEui), mote);
}

// Far more devices than the indexes start with buckets for: every device is
// found by DevEUI and, while online, by DevAddr, also after removals and
// after half of them went offline.
TEST_F(Records, IndexesGrowWithTheDevices)
{
  ASSERT_NE(addApp(1), nullptr);
  constexpr uint32_t kDevices = 30000;
  std::vector<nsMote *> motes;
  // For index i, DevEUI bytes 0-3 are i in host byte order, byte 6 is 0x5A, and the DevAddr is
  // 0x02000000 + 7 * i, so all 30000 keys differ. For example, i = 2 gives DevAddr 0x0200000E.
  auto settings = [](uint32_t i) {
    nsMoteSettings s = abp(0, 0x02000000u + i * 7);
    memcpy(s.devEui, &i, sizeof i);
    s.devEui[6] = 0x5A;
    return s;
  };
  for (uint32_t i = 0; i < kDevices; i++) {
    nsMoteSettings s = settings(i);
    motes.push_back(NsAddMote(&s, 1));
    ASSERT_NE(motes.back(), nullptr) << i;
  }
  // Removes every i divisible by 3, 10000 devices; their pointers are nulled so the checks below
  // expect no match.
  for (uint32_t i = 0; i < kDevices; i += 3) {
    ASSERT_EQ(nsMoteRemove(motes[i]), 0);
    motes[i] = nullptr;
  }
  // Devices with i % 3 == 1 go offline. ABP devices start online, so only those with i % 3 == 2
  // keep their DevAddr entry.
  for (uint32_t i = 1; i < kDevices; i += 3)
    nsMoteOffline(motes[i]);
  for (uint32_t i = 0; i < kDevices; i++) {
    const nsMoteSettings s = settings(i);
    EXPECT_EQ(nsMoteGetByDevEui(s.devEui), motes[i]) << i;
    const bool online = i % 3 == 2;
    EXPECT_EQ(nsMoteGetByDevAddr(s.abpDevAddr), online ? motes[i] : nullptr) << i;
  }
  // (30000 + 2) / 3 = 10000 devices were removed, leaving 20000.
  EXPECT_EQ(nsMoteCount(), kDevices - (kDevices + 2) / 3);
}

// Each refused add (a duplicate DevEUI, the unknown application id 9, an ABP device with address
// 0xFFFFFFFF) must leave both the global count and the application's device count at 1.
TEST_F(Records, AddRefusals)
{
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings s = otaa(0x10);
  nsMoteSettings badAbp = abp(0x11, 0xFFFFFFFF);
  ASSERT_NE(NsAddMote(&s, 1), nullptr);
  EXPECT_EQ(NsAddMote(&s, 1), nullptr) << "duplicate DevEUI";
  nsMoteSettings other = otaa(0x12);
  EXPECT_EQ(NsAddMote(&other, 9), nullptr) << "unknown application";
  EXPECT_EQ(NsAddMote(&badAbp, 1), nullptr) << "ABP without a DevAddr";
  EXPECT_EQ(nsMoteCount(), 1u);
  EXPECT_EQ(nsApplicationGetById(1)->moteCount, 1u);
}

// An ABP device is online as soon as it is added: it is found by its configured DevAddr, and its
// session keys are copied from the settings.
TEST_F(Records, AbpDeviceIsOnlineWithItsConfiguredSession)
{
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings s = abp(0x20, 0x26011234);
  nsMote *mote = NsAddMote(&s, 1);
  ASSERT_NE(mote, nullptr);
  EXPECT_EQ(nsMoteGetByDevAddr(0x26011234), mote);
  EXPECT_EQ(0, memcmp(mote->nwkSKey, s.abpNwkSKey, NS_KEY_LEN));
  EXPECT_EQ(0, memcmp(mote->appSKey, s.abpAppSKey, NS_KEY_LEN));

  // A new DevAddr moves the device in the index; one held by another online
  // device is refused and changes nothing.
  nsMoteSettings other = abp(0x21, 0x26015678);
  ASSERT_NE(NsAddMote(&other, 1), nullptr);
  nsMoteSettings upd = s;
  upd.abpDevAddr = 0x26015678;
  // Moving to 0x26015678, which the other online device holds, fails and leaves the device under
  // its old address.
  EXPECT_EQ(nsMoteUpdate(NS_MOTE_UPD_DEVADDR, &upd), -1);
  EXPECT_EQ(nsMoteGetByDevAddr(0x26011234), mote);
  upd.abpDevAddr = 0x2601AAAA;
  memset(upd.abpNwkSKey, 0x33, NS_KEY_LEN);
  // With both the DEVADDR and NWKSKEY flags set, the old index entry goes, the new one appears and
  // the key is replaced.
  EXPECT_EQ(nsMoteUpdate(NS_MOTE_UPD_DEVADDR | NS_MOTE_UPD_NWKSKEY, &upd), 0);
  EXPECT_EQ(nsMoteGetByDevAddr(0x26011234), nullptr);
  EXPECT_EQ(nsMoteGetByDevAddr(0x2601AAAA), mote);
  EXPECT_EQ(mote->nwkSKey[0], 0x33);

  // Switching to OTAA takes it offline.
  upd.joinMode = NS_JOIN_OTAA;
  // The device is no longer found by its DevAddr after the switch to OTAA, which shows it went
  // offline.
  EXPECT_EQ(nsMoteUpdate(NS_MOTE_UPD_JOINMODE, &upd), 0);
  EXPECT_EQ(nsMoteGetByDevAddr(0x2601AAAA), nullptr);
  nsMoteSettings unknown = otaa(0x99);
  // Settings whose DevEUI matches no device are refused.
  EXPECT_EQ(nsMoteUpdate(NS_MOTE_UPD_NAME, &unknown), -1);
}

// For each network ID, all 2000 allocations must carry it in the top seven bits (addr >> 25), and
// none may equal the NONE address; 0x7F is the largest value seven bits hold.
TEST_F(Records, DevAddrCarriesTheNetworkIdAndIsNeverNone)
{
  for (uint8_t nwkId : {0x00, 0x13, 0x7F}) {
    nsRecordsNetworkIdSet(nwkId);
    for (int i = 0; i < 2000; i++) {
      uint32_t addr = nsDevAddrAlloc();
      ASSERT_FALSE(nsDevAddrIsNone(addr)) << std::hex << addr;
      ASSERT_EQ(addr >> 25, nwkId) << std::hex << addr;
    }
  }
}

TEST_F(Records, AllocationSkipsAddressesOfStoredSessions)
{
  ASSERT_NE(addApp(1), nullptr);
  ASSERT_EQ(dbSqliteInit(kBackup), 0);
  nsMoteSettings s = otaa(0x30);
  nsMote *mote = NsAddMote(&s, 1);
  ASSERT_NE(mote, nullptr);
  // Seeding random() with 7 here and again before the second allocation replays the same sequence.
  // If the allocator draws from random(), its first candidate is then the address just stored, so
  // a different result shows the stored row was consulted.
  srandom(7);
  ASSERT_EQ(nsMoteOnline(mote), 0);
  const uint32_t first = mote->devAddr;
  ASSERT_EQ(dbUpdateMoteEntry(mote), 0);
  nsMoteOffline(mote);  // only the stored row still holds the address
  srandom(7);
  EXPECT_NE(nsDevAddrAlloc(), first);
}

// Four devices go to application 1 (two ABP and two OTAA, one of which joins and is saved with its
// new address) and one ABP device goes to application 2.
TEST_F(Records, RemovingAnApplicationEmptiesIndexesAndStore)
{
  ASSERT_EQ(dbSqliteInit(kBackup), 0);
  ASSERT_NE(addApp(1), nullptr);
  ASSERT_NE(addApp(2), nullptr);
  std::vector<nsMoteSettings> devs = {abp(0x01, 0x26000001), abp(0x02, 0x26000002), otaa(0x03), otaa(0x04)};
  for (auto &d : devs)
    ASSERT_NE(NsAddMote(&d, 1), nullptr);
  nsMoteSettings keep = abp(0x05, 0x26000005);
  ASSERT_NE(NsAddMote(&keep, 2), nullptr);
  ASSERT_EQ(nsMoteOnline(nsMoteGetByDevEui(devs[2].devEui)), 0);
  const uint32_t joined = nsMoteGetByDevEui(devs[2].devEui)->devAddr;
  ASSERT_EQ(dbUpdateMoteEntry(nsMoteGetByDevEui(devs[2].devEui)), 0);
  // The fourth device never joined: its row holds no address and
  // collides with none.
  EXPECT_EQ(storedRows(), 5);

  // Removing application 1 must take its four devices out of both indexes and their rows out of
  // moteTable, leaving only the application-2 device, still online.
  ASSERT_EQ(nsApplicationRemove(nsApplicationGetById(1)), 0);
  EXPECT_EQ(nsApplicationGetById(1), nullptr);
  for (auto &d : devs)
    EXPECT_EQ(nsMoteGetByDevEui(d.devEui), nullptr);
  for (uint32_t addr : {0x26000001u, 0x26000002u, joined})
    EXPECT_EQ(nsMoteGetByDevAddr(addr), nullptr);
  EXPECT_EQ(nsMoteCount(), 1u);
  EXPECT_EQ(storedRows(), 1);
  EXPECT_NE(nsMoteGetByDevAddr(0x26000005), nullptr);
}

// Devices are written to moteTable as soon as they are added. The expected output shows that each
// never-joined row gets its own DevAddr value rather than a shared one.
TEST_F(Records, NeverJoinedDevicesAreStoredEachWithoutAnAddress)
{
  ASSERT_EQ(dbSqliteInit(kBackup), 0);
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings a = otaa(0x01), b = otaa(0x02);
  nsMote *ma = NsAddMote(&a, 1);
  nsMote *mb = NsAddMote(&b, 1);
  ASSERT_TRUE(ma && mb);
  EXPECT_TRUE(ma->stored);
  EXPECT_TRUE(mb->stored);
  EXPECT_EQ(sqlitecli::query(DB_WORK_PATH, "SELECT DevAddr FROM moteTable ORDER BY DevEUI;"),
            "-0000000000000001\n-0000000000000002");
  // Going online and saving again updates the same row: fCntUp 77 is stored as eight hex digits,
  // 0x4d.
  ASSERT_EQ(nsMoteOnline(mb), 0);
  mb->fCntUp = 77;
  EXPECT_EQ(dbUpdateMoteEntry(mb), 0);
  EXPECT_TRUE(mb->stored);
  EXPECT_EQ(sqlitecli::query(DB_WORK_PATH, "SELECT fCntUp FROM moteTable WHERE DevEUI='0000000000000002';"),
            "0000004d");
}

// Iterator callbacks: each counts the visit through arg and then frees the very record it was
// handed, which the iterator must survive.
void removeEach(nsMote *m, void *arg)
{
  ++*static_cast<int *>(arg);
  nsMoteRemove(m);
}

void removeGroup(nsMcastGroup *g, void *arg)
{
  ++*static_cast<int *>(arg);
  // Removal goes by id and frees the group that the iterator currently holds.
  nsMcastGroupRemove(g->id);
}

void removeApp(nsApplication *a, void *arg)
{
  ++*static_cast<int *>(arg);
  nsApplicationRemove(a);
}

TEST_F(Records, IteratorsSurviveFreeingTheCurrentRecord)
{
  ASSERT_NE(addApp(1), nullptr);
  ASSERT_NE(addApp(2), nullptr);
  // Same first DevEUI byte: one hash chain holds several devices.
  for (uint8_t hi = 0; hi < 5; hi++) {
    nsMoteSettings s = otaa(0x07, hi);
    // Devices with hi 1 and 3 go to application 1 and those with hi 0, 2 and 4 to application 2.
    // The per-application walk must therefore remove 2 devices and the global walk the remaining
    // 3.
    ASSERT_NE(NsAddMote(&s, hi % 2 ? 1 : 2), nullptr);
  }
  int n = 0;
  nsAppMoteForEach(1, removeEach, &n);
  EXPECT_EQ(n, 2);
  n = 0;
  nsMoteForEach(removeEach, &n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(nsMoteCount(), 0u);

  // Three groups with distinct ids and DevAddrs are all removed from inside the group iterator;
  // then both applications are removed from inside the application iterator.
  for (uint32_t id = 1; id <= 3; id++) {
    nsMcastGroup g{};
    g.id = id;
    g.devAddr = 0x01000000 + id;
    ASSERT_NE(nsAddMulticastGroup(&g), nullptr);
  }
  n = 0;
  nsMcastGroupForEach(removeGroup, &n);
  EXPECT_EQ(n, 3);
  n = 0;
  nsApplicationForEach(removeApp, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(nsApplicationGetById(1), nullptr);
}

// A group is refused if its id or its DevAddr is already in use; once both differ the third add
// succeeds. Removing an id that is no longer present returns -1.
TEST_F(Records, MulticastGroupsRefuseDuplicates)
{
  nsMcastGroup g{};
  g.id = 5;
  g.devAddr = 0x01020304;
  snprintf(g.name, sizeof g.name, "lamps");
  nsMcastGroup *added = nsAddMulticastGroup(&g);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(nsMcastGroupGetByName("lamps"), added);
  EXPECT_EQ(nsMcastGroupGetByDevAddr(0x01020304), added);
  EXPECT_EQ(nsAddMulticastGroup(&g), nullptr);
  g.id = 6;
  EXPECT_EQ(nsAddMulticastGroup(&g), nullptr) << "same DevAddr";
  g.devAddr = 0x01020305;
  EXPECT_NE(nsAddMulticastGroup(&g), nullptr);
  EXPECT_EQ(nsMcastGroupRemove(5), 0);
  EXPECT_EQ(nsMcastGroupGetById(5), nullptr);
  EXPECT_EQ(nsMcastGroupRemove(5), -1);
}

TEST_F(Records, DownlinkQueueKeepsOrderAndLimit)
{
  nsDlQueue q{};
  nsAppDownlinkReq req{};
  for (uint8_t port = 1; port <= 3; port++) {
    req.fPort = port;
    // The third argument caps the queue length: three pushes succeed and a fourth returns -1.
    ASSERT_EQ(nsDlQueuePush(&q, &req, 3), 0);
  }
  EXPECT_EQ(nsDlQueuePush(&q, &req, 3), -1);
  // Unlinking the middle entry (port 2) hands it back to the caller to delete; head, tail and
  // count must close over the gap.
  nsAppDownlinkReq *mid = q.head->next;
  nsDlQueueUnlink(&q, mid);
  delete mid;
  EXPECT_EQ(nsDlQueuePeek(&q)->fPort, 1);
  EXPECT_EQ(q.tail->fPort, 3);
  EXPECT_EQ(q.count, 2u);
  nsDlQueueClear(&q);
  // Once the queue is cleared, peeking gives null.
  EXPECT_EQ(nsDlQueuePeek(&q), nullptr);
}

TEST_F(Records, TopicExpansion)
{
  static nsApplication app;
  app = {};
  app.id = 42;
  snprintf(app.name, sizeof app.name, "farm");
  // The application name, ID and EUI placeholders are replaced in place, and the device EUI
  // placeholder is left as it is because no device is passed. The EUI is printed from the last
  // array element to the first, so eui[7] = 0x01 comes out first.
  const uint8_t eui[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  memcpy(app.eui, eui, 8);
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"application/{{application_name}}/device/{{device_EUI}}/rx", "application/farm/device/{{device_EUI}}/rx"},
      {"a/{{application_ID}}/{{application_ID}}", "a/42/42"},
      {"e/{{application_EUI}}", "e/0102030405060708"},
      {"plain/topic", "plain/topic"},
  };
  for (const auto &c : cases) {
    char text[NS_TOPIC_LEN];
    snprintf(text, sizeof text, "%s", c.in);
    nsApplicationTopicExpand(text, &app);
    EXPECT_STREQ(text, c.out);
  }
  // A result beyond the buffer is cut, never overflowing it.
  memset(app.name, 'n', NS_NAME_LEN - 1);
  char text[NS_TOPIC_LEN];
  std::string many;
  // Each placeholder is 20 characters, and the loop stops while one more would still fit in
  // NS_TOPIC_LEN - 1. Every copy expands to NS_NAME_LEN - 1 'n' characters, and the result is
  // expected to fill the buffer exactly.
  while (many.size() + 20 < NS_TOPIC_LEN - 1)
    many += "{{application_name}}";
  snprintf(text, sizeof text, "%s", many.c_str());
  nsApplicationTopicExpand(text, &app);
  EXPECT_EQ(strlen(text), NS_TOPIC_LEN - 1);
}

}  // namespace
