/*
 * Tests the SQLite device store against real files. dbSqliteInit takes a backup path and seeds the
 * working file DB_WORK_PATH from that backup or its ".0" sibling; later calls write, restore,
 * remove and purge rows of devices, multicast groups and gateways there. Each check reads the
 * files through the sqlite3 shell helper query, apart from the store's own connection, so column
 * encodings are pinned to the text. Further tests cover schema upgrade of older stores, seed
 * choice, the process lock and the backup chain. They also cover restoration on restart and at
 * bulk start-up, grouped commits tied to event dispatch, and a working file that cannot be used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "evloop.h"
#include "module.h"
#include "motedb.h"
#include "nsrecords.h"
#include "support/sqlitecli.h"

namespace {

using sqlitecli::query;

// The backup path handed to dbSqliteInit; kAlt is the second copy that seeding falls back to.
const std::string kBackup = "/etc/tarnd/mote_db";
const std::string kAlt = kBackup + ".0";

void writeFile(const std::string &path, const std::string &content)
{
  // Truncates the file and writes raw bytes; used for empty and non-database files.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A store file with one device row, made by the sqlite3 shell.
void makeStoreWithRow(const std::string &path, const std::string &eui)
{
  // Removes the file first so query builds the table in a new database. The schema has only three
  // of the store's columns.
  unlink(path.c_str());
  query(path, "CREATE TABLE moteTable(DevEUI char(8) PRIMARY KEY NOT NULL,DevAddr char(4) NOT NULL UNIQUE,"
              "fCntUp char(4)); INSERT INTO moteTable VALUES('" + eui + "','26000001','0000002a');");
}

class Store : public ::testing::Test {
 protected:
  // Records are cleared before and after each test and the store is closed after, so no device or
  // connection carries over.
  void SetUp() override { nsRecordsInit(); }
  void TearDown() override
  {
    nsRecordsInit();
    dbClose();
  }

  static nsApplication *addApp(uint32_t id)
  {
    static nsApplication rec;
    // The one static record is zeroed on every call, so no field of the previous application
    // carries over.
    rec = {};
    rec.id = id;
    return nsApplicationAdd(&rec);
  }

  static nsMoteSettings settings(uint8_t euiLow, nsJoinMode mode, uint32_t devAddr = NS_DEVADDR_NONE)
  {
    // Only the lowest and highest DevEUI bytes are set, so devices differ by euiLow; the keys are
    // fixed patterns and counters are 32-bit.
    nsMoteSettings s{};
    s.devEui[0] = euiLow;
    s.devEui[7] = 0xA0;
    s.joinMode = mode;
    s.abpDevAddr = devAddr;
    s.fcntWidth = NS_FCNT_32;
    memset(s.abpNwkSKey, 0x5A, NS_KEY_LEN);
    memset(s.abpAppSKey, 0xA5, NS_KEY_LEN);
    return s;
  }
};

// Every stored field of a session, written through the store and read back.
TEST_F(Store, EveryColumnRoundTrips)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  nsMote m{};
  const uint8_t eui[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  memcpy(m.cfg.devEui, eui, 8);
  m.devAddr = 0x26ABCDEF;
  for (int i = 0; i < 16; i++) {
    m.nwkSKey[i] = uint8_t(i);
    m.appSKey[i] = uint8_t(0xF0 + i);
  }
  m.fCntUp = 0x00012345;
  m.fCntDown = 0x00000678;
  m.lastSeen = 0x5F000001;
  m.channels[0] = {868100000, 0x50, 0, 0};
  m.channels[15] = {869525000, 0x77, NS_CHAN_NOT_ACKED, 0};
  const uint16_t mask[6] = {0x0007, 0xFF00, 0x1234, 0, 0xFFFF, 0x00FF};
  memcpy(m.chanMask, mask, sizeof mask);
  const uint8_t gw[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  memcpy(m.bestGwEui, gw, 8);
  m.dr = 5;
  m.txPowerIdx = 3;
  m.rx1DrOffset = 2;
  m.rx2Dr = 8;
  m.upDwell = 1;
  m.dnDwell = 1;
  m.maxEirp = 13;
  m.rx2Freq = 923300000;
  m.rxDelay1 = 2000000;
  m.statUplink = 100;
  m.statDownlink = 7;
  m.statLost = 3;
  for (int i = 0; i < NS_RSSI_BINS; i++)
    m.histRssi[i] = 1000u * i + 1;
  for (int i = 0; i < NS_SNR_BINS; i++)
    m.histSnr[i] = 0x01000000u + i;
  for (int i = 0; i < NS_DR_BINS; i++)
    m.histDr[i] = 70000u + i;
  m.classBActive = 1;
  m.pingSlotPeriod = 7;
  m.pingSlotFreq = 869525000;
  m.pingSlotDr = 3;
  m.beaconFreq = 869525000;

  // The first write inserts and sets stored; the second must take the update path on the same row.
  ASSERT_EQ(dbUpdateMoteEntry(&m), 0);  // insert
  EXPECT_TRUE(m.stored);
  ASSERT_EQ(dbUpdateMoteEntry(&m), 0);  // update

  // Each entry pairs an SQL expression with its expected text. DevEUI and GatewayID come out
  // byte-reversed, while DevAddr, fCntUp, LastSeen and the class B frequencies are big-endian hex,
  // so 869525000 reads 33d3e608. Channel packs 16 entries of 7 bytes (224 hex digits) with the
  // frequency little-endian: channel 0's 868100000 reads a027be33, and channel 15 starts at digit
  // 15 * 14 + 1 = 211.
  struct {
    const char *column, *text;
  } cols[] = {
      {"DevEUI", "0102030405060708"},
      {"DevAddr", "26abcdef"},
      {"NwksKey", "000102030405060708090a0b0c0d0e0f"},
      {"AppsKey", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
      {"fCntUp", "00012345"},
      {"fCntDown", "00000678"},
      {"LastSeen", "5f000001"},
      {"substr(Channel,1,14)", "a027be33500000"},
      {"substr(Channel,211,14)", "08e6d333770100"},
      {"length(Channel)", "224"},
      {"ChanMask", "0007ff00123400 00ffff00ff"},
      {"ChanMaskCtrl", "00"},
      {"GatewayID", "8877665544332211"},
      {"MoteSession0", "0503020801010d a0700837 80841e00 0000000000000000000000000000000000"},
      {"MoteStatUplink", "100"},
      {"MoteStatDownlink", "7"},
      {"MoteStatLost", "3"},
      {"typeof(MoteStatUplink)", "integer"},
      {"substr(MoteStatRSSI,1,16)", "01000000e9030000"},
      {"length(MoteStatRSSI)", "56"},
      {"substr(MoteStatSNR,1,8)", "00000001"},
      {"length(MoteStatDR)", "64"},
      {"ClassBEnable", "1"},
      {"ClassBPingSlotPeriod", "07"},
      {"ClassBPingSlotFreq", "33d3e608"},
      {"ClassBPingSlotDr", "03"},
      {"ClassBBeaconFreq", "33d3e608"},
  };
  // MoteSession0 holds dr 5, power 3, RX1 offset 2, RX2 dr 8, both dwell flags and maxEirp 13 as
  // single bytes, then 923300000 and 2000000 little-endian, zero-padded to 64 digits. Histogram
  // counters are 32-bit little-endian, so histRssi[1] = 1001 reads e9030000. ChanMask writes each
  // 16-bit word most significant first.
  for (const auto &c : cols) {
    std::string want = c.text;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());  // spaces only group digits
    // The grouping spaces are stripped before comparing, and the failing column is printed.
    EXPECT_EQ(query(DB_WORK_PATH, std::string("SELECT ") + c.column + " FROM moteTable;"), want) << c.column;
  }

  nsMote r{};
  memcpy(r.cfg.devEui, eui, 8);
  // Restoring by DevEUI alone must give back every field written above.
  ASSERT_EQ(dbRestoreMoteEntry(&r), 0);
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.devAddr, m.devAddr);
  EXPECT_EQ(0, memcmp(r.nwkSKey, m.nwkSKey, 16));
  EXPECT_EQ(0, memcmp(r.appSKey, m.appSKey, 16));
  EXPECT_EQ(r.fCntUp, m.fCntUp);
  EXPECT_EQ(r.fCntDown, m.fCntDown);
  EXPECT_EQ(r.lastSeen, m.lastSeen);
  EXPECT_EQ(0, memcmp(r.channels, m.channels, sizeof m.channels));
  EXPECT_EQ(0, memcmp(r.chanMask, m.chanMask, sizeof m.chanMask));
  EXPECT_EQ(0, memcmp(r.bestGwEui, m.bestGwEui, 8));
  EXPECT_EQ(r.dr, m.dr);
  EXPECT_EQ(r.txPowerIdx, m.txPowerIdx);
  EXPECT_EQ(r.rx1DrOffset, m.rx1DrOffset);
  EXPECT_EQ(r.rx2Dr, m.rx2Dr);
  EXPECT_EQ(r.upDwell, m.upDwell);
  EXPECT_EQ(r.dnDwell, m.dnDwell);
  EXPECT_EQ(r.maxEirp, m.maxEirp);
  EXPECT_EQ(r.rx2Freq, m.rx2Freq);
  EXPECT_EQ(r.rxDelay1, m.rxDelay1);
  EXPECT_EQ(r.statUplink, m.statUplink);
  EXPECT_EQ(r.statDownlink, m.statDownlink);
  EXPECT_EQ(r.statLost, m.statLost);
  EXPECT_EQ(0, memcmp(r.histRssi, m.histRssi, sizeof m.histRssi));
  EXPECT_EQ(0, memcmp(r.histSnr, m.histSnr, sizeof m.histSnr));
  EXPECT_EQ(0, memcmp(r.histDr, m.histDr, sizeof m.histDr));
  EXPECT_EQ(r.classBActive, 1);
  EXPECT_EQ(r.pingSlotPeriod, 7);
  EXPECT_EQ(r.pingSlotFreq, m.pingSlotFreq);
  EXPECT_EQ(r.pingSlotDr, 3);
  EXPECT_EQ(r.beaconFreq, m.beaconFreq);

  // An ABP device keeps its configured address and keys; only the ABP read
  // takes the stored ones.
  nsMote a{};
  memcpy(a.cfg.devEui, eui, 8);
  a.cfg.joinMode = NS_JOIN_ABP;
  a.devAddr = NS_DEVADDR_NONE;
  // The ABP restore leaves devAddr at NS_DEVADDR_NONE but restores the counters; dbGetParamABP
  // does the reverse, reading the address and leaving fCntUp at 0.
  ASSERT_EQ(dbRestoreMoteEntry(&a), 0);
  EXPECT_EQ(a.devAddr, NS_DEVADDR_NONE);
  EXPECT_EQ(a.fCntUp, m.fCntUp);
  nsMote p{};
  memcpy(p.cfg.devEui, eui, 8);
  ASSERT_EQ(dbGetParamABP(&p), 0);
  EXPECT_EQ(p.devAddr, m.devAddr);
  EXPECT_EQ(p.fCntUp, 0u);

  // The stored address counts as a duplicate and one off does not; once the row is removed,
  // restoring returns -1.
  EXPECT_EQ(dbDevAddrDuplicate(0x26ABCDEF), 1);
  EXPECT_EQ(dbDevAddrDuplicate(0x26ABCDEE), 0);
  EXPECT_EQ(dbRemoveMote(eui), 0);
  EXPECT_EQ(dbRestoreMoteEntry(&r), -1);
}

TEST_F(Store, OldStoreGainsClassBColumnsAndKeepsRows)
{
  unlink(kBackup.c_str());
  // Builds an older 18-column table with one partly filled row, so init has to add the missing
  // columns without losing the row.
  query(kBackup,
        "CREATE TABLE moteTable(DevEUI char(8) PRIMARY KEY NOT NULL,DevAddr char(4) NOT NULL UNIQUE,"
        "NwksKey char(16),AppsKey char(16),fCntUp char(4),fCntDown char(4),LastSeen char(4),"
        "Channel char(256),ChanMask char(12),ChanMaskCtrl char(1),GatewayID char(8),"
        "MoteSession0 char(32),MoteStatUplink INTEGER,MoteStatDownlink INTEGER,MoteStatLost INTEGER,"
        "MoteStatRSSI char(56),MoteStatSNR char(64),MoteStatDR char(64));"
        "INSERT INTO moteTable (DevEUI, DevAddr, fCntUp) VALUES('00000000000000aa','26000009','00000010');");
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  // 18 old columns plus 6 added make 24; the added ones read NULL in the old row.
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT count(*) FROM pragma_table_info('moteTable');"), "24");
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT DevAddr, fCntUp, quote(ClassBPingSlotFreq), quote(DevNonces) FROM moteTable;"),
            "26000009|00000010|NULL|NULL");

  nsMote m{};
  m.cfg.devEui[0] = 0xAA;
  m.pingSlotFreq = 1234;  // NULL columns leave values alone
  ASSERT_EQ(dbRestoreMoteEntry(&m), 0);
  // The text 00000010 restores as 0x10, and DevAddr is read the same way.
  EXPECT_EQ(m.fCntUp, 0x10u);
  EXPECT_EQ(m.devAddr, 0x26000009u);
  EXPECT_EQ(m.pingSlotFreq, 1234u);
  m.pingSlotFreq = 869100000;
  ASSERT_EQ(dbUpdateMoteEntry(&m), 0);
  // 869100000 is 0x33CD69E0, written as big-endian hex.
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT ClassBPingSlotFreq FROM moteTable;"), "33cd69e0");
}

// "No uplink since the join" survives a restart; rows of older stores
// without the flag count as having had uplinks when their counter moved.
TEST_F(Store, UplinkSinceJoinFlagRoundTrips)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  struct Case {
    uint8_t euiLow;
    uint32_t fCntUp;
    uint8_t flag;
  } cases[] = {{0x11, 0, 0}, {0x12, 0, 1}, {0x13, 7, 1}};
  for (const Case &c : cases) {
    nsMote m{};
    m.cfg.devEui[0] = c.euiLow;
    m.devAddr = 0x26000000u | c.euiLow;
    m.fCntUp = c.fCntUp;
    m.upSinceJoin = c.flag;
    ASSERT_EQ(dbUpdateMoteEntry(&m), 0);
    nsMote r{};
    r.cfg.devEui[0] = c.euiLow;
    ASSERT_EQ(dbRestoreMoteEntry(&r), 0);
    EXPECT_EQ(r.upSinceJoin, c.flag) << int(c.euiLow);
  }
  // Cutting MoteSession0 to 30 hex digits removes the stored flag, leaving the restore to fall
  // back on the non-zero fCntUp of 7.
  query(DB_WORK_PATH, "UPDATE moteTable SET MoteSession0 = substr(MoteSession0, 1, 30) "
                      "WHERE DevEUI = '0000000000000013';");
  nsMote old{};
  old.cfg.devEui[0] = 0x13;
  ASSERT_EQ(dbRestoreMoteEntry(&old), 0);
  EXPECT_EQ(old.upSinceJoin, 1);
}

TEST_F(Store, SeedChoice)
{
  struct Case {
    const char *name;
    std::string work, main, alt;  // "row:<eui>", "empty", "garbage", "" (absent)
    std::string expectEui;        // DevEUI found in the working file, "" for none
  } cases[] = {
      // A working file that outlived a crash or a kill is newer than the copies.
      {"whole working file kept", "row:00000000000000a3", "row:00000000000000a1", "", "00000000000000a3"},
      {"boot: main preferred", "", "row:00000000000000a1", "row:00000000000000a2", "00000000000000a1"},
      {"torn working file reseeded", "garbage", "row:00000000000000a1", "", "00000000000000a1"},
      {"empty working file reseeded", "empty", "row:00000000000000a1", "", "00000000000000a1"},
      {"empty main falls back", "", "empty", "row:00000000000000a2", "00000000000000a2"},
      {"torn main falls back", "", "garbage", "row:00000000000000a2", "00000000000000a2"},
      {"no seed: new store", "", "empty", "", ""},
  };
  // Every case starts with the store closed and all three files removed; an empty string in the
  // table leaves that file absent.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dbClose();
    for (const std::string *path : {&kBackup, &kAlt})
      unlink(path->c_str());
    unlink(DB_WORK_PATH);
    auto make = [](const std::string &path, const std::string &what) {
      // rfind at position 0 tests for the "row:" prefix.
      if (what.rfind("row:", 0) == 0)
        makeStoreWithRow(path, what.substr(4));
      else if (what == "empty")
        writeFile(path, "");
      else if (what == "garbage")
        writeFile(path, std::string(4096, 'x'));
    };
    make(DB_WORK_PATH, c.work);
    make(kBackup, c.main);
    make(kAlt, c.alt);
    // Init must succeed in every case, even when it has to create a new store; the expected DevEUI
    // shows which file seeded the working file.
    ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
    EXPECT_EQ(query(DB_WORK_PATH, "SELECT DevEUI FROM moteTable;"), c.expectEui);
  }
}

// One process per store: the lock is refused to any other holder until the
// first one closes it.
TEST_F(Store, LockIsExclusive)
{
  int fd = dbLockStore();
  ASSERT_GE(fd, 0);
  // A second lock from the same process is refused as well, so holding it once is enough to block
  // every other caller.
  EXPECT_EQ(dbLockStore(), -1);
  pid_t child = fork();
  if (child == 0)
    _exit(dbLockStore() < 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process got the lock";
  close(fd);
  // Closing the descriptor releases the lock for the next caller.
  fd = dbLockStore();
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(Store, PurgeDropsRowsWithoutRecord)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings keep = settings(0x01, NS_JOIN_ABP, 0x26000001);
  ASSERT_NE(NsAddMote(&keep, 1), nullptr);
  // The second device row's DevEUI is a quoted string holding SQL text and must be handled as one
  // more unknown device. Of the group rows, 7 matches the group added below and 8 has no group.
  query(DB_WORK_PATH,
        "INSERT INTO moteTable (DevEUI, DevAddr) VALUES('a000000000000002','26000002');"
        "INSERT INTO moteTable (DevEUI, DevAddr) VALUES('x''); DROP TABLE moteTable; --','26000003');"
        "INSERT INTO mcastTable VALUES('7','5');"
        "INSERT INTO mcastTable VALUES('65543','9');"
        "INSERT INTO mcastTable VALUES('8','1');");
  nsMcastGroup g{};
  g.id = 7;
  g.devAddr = 0x01000007;
  ASSERT_NE(nsAddMulticastGroup(&g), nullptr);

  dbDumpMoteEntry();
  // After both dumps only device a000000000000001 remains, added with euiLow 0x01 and high byte
  // 0xA0. Group 8 is dropped, and 65543 sorts before 7, which is text order.
  dbDumpMcastEntry();
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT DevEUI FROM moteTable;"), "a000000000000001");
  // 65543 is group 7 modulo 65536 and stays.
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT ID FROM mcastTable ORDER BY ID;"), "65543\n7");
}

TEST_F(Store, McastCounterAndGatewayRows)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  nsMcastGroup g{};
  g.id = 12;
  // A counter above 2^31 must come back unchanged; the second write replaces the row rather than
  // adding one.
  g.fCntDown = 4000000000u;
  ASSERT_EQ(dbUpdateMcastEntry(&g), 0);
  g.fCntDown++;
  ASSERT_EQ(dbUpdateMcastEntry(&g), 0);
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT * FROM mcastTable;"), "12|4000000001");
  nsMcastGroup r{};
  r.id = 12;
  ASSERT_EQ(dbRestoreMcastEntry(&r), 0);
  EXPECT_EQ(r.fCntDown, 4000000001u);
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(dbRemoveMcast(12), 0);
  EXPECT_EQ(dbRestoreMcastEntry(&r), -1);

  // The gateway EUI comes out reversed, b8...01, like DevEUI; lastSeen is 8-digit hex and the
  // coordinates print with six decimals.
  dbEgwEntry gw{{0x01, 0, 0, 0, 0, 0, 0, 0xB8}, 0x10, 45.5, -73.25, -12};
  ASSERT_EQ(db_add_egw_entry(&gw), 0);
  ASSERT_EQ(db_add_egw_entry(&gw), 0) << "a known gateway is ignored";
  gw.altitude = 300;
  gw.lastSeen = 0x20;
  ASSERT_EQ(db_update_egw_entry(&gw), 0);
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT * FROM stat_egw;"), "b800000000000001|00000020|45.500000|-73.250000|300");
  dbClose();
  // With the store closed each write returns -1, and a null device is refused as well.
  EXPECT_EQ(db_add_egw_entry(&gw), -1);
  EXPECT_EQ(dbUpdateMoteEntry(nullptr), -1);
}

TEST_F(Store, BackupChainWritesWholeDatabases)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings s = settings(0x01, NS_JOIN_ABP, 0x26000001);
  ASSERT_NE(NsAddMote(&s, 1), nullptr);

  // dbBackup returns the pid of a child process; the parent reaps it to read its exit status.
  int pid = dbBackup();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // All three copies must be complete databases holding the device row, with no temporary file
  // left.
  for (const std::string &path : {kBackup, kAlt, std::string(DB_BAK_PATH)}) {
    EXPECT_EQ(query(path, "PRAGMA integrity_check;"), "ok") << path;
    EXPECT_EQ(query(path, "SELECT DevAddr FROM moteTable;"), "26000001") << path;
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "temporary file left behind";
  }

  struct {
    const char *path;
    unsigned period;
  } periods[] = {{"/etc/tarnd/mote_db", 43200}, {"/ETC/x", 43200}, {"/tmp/mote_db", 300}, {"/var/etc/x", 300}};
  // The expected periods: 43200 s (12 h) for the first two paths and 300 s (5 min) for the other
  // two.
  for (const auto &p : periods)
    EXPECT_EQ(dbBackupPeriod(p.path), p.period) << p.path;
}

TEST_F(Store, SessionsSurviveARestart)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings abp = settings(0x01, NS_JOIN_ABP, 0x26000001);
  nsMoteSettings otaa = settings(0x02, NS_JOIN_OTAA);
  nsMoteSettings fresh = settings(0x03, NS_JOIN_OTAA);
  nsMote *a = NsAddMote(&abp, 1);
  nsMote *o = NsAddMote(&otaa, 1);
  ASSERT_TRUE(a && o);
  ASSERT_NE(NsAddMote(&fresh, 1), nullptr);
  // Brings the OTAA device online; its devAddr is read afterwards for the lookup after restart.
  ASSERT_EQ(nsMoteOnline(o), 0);
  memset(o->nwkSKey, 0x77, NS_KEY_LEN);
  const uint32_t otaaAddr = o->devAddr;
  a->fCntUp = 500;
  a->fCntDown = 40;
  o->fCntUp = 0x12345;
  o->fCntDown = 9;
  ASSERT_EQ(dbUpdateMoteEntry(a), 0);
  ASSERT_EQ(dbUpdateMoteEntry(o), 0);

  // Stop: the backup path is written, RAM-backed storage is lost.
  dbClose();
  nsRecordsInit();
  unlink(DB_WORK_PATH);

  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  ASSERT_NE(addApp(1), nullptr);
  // Adding the same settings again is what brings back each device's stored session.
  a = NsAddMote(&abp, 1);
  o = NsAddMote(&otaa, 1);
  nsMote *f = NsAddMote(&fresh, 1);
  ASSERT_TRUE(a && o && f);
  EXPECT_EQ(a->fCntUp, 500u);
  EXPECT_EQ(a->fCntDown, 40u);
  EXPECT_EQ(nsMoteGetByDevAddr(0x26000001), a);
  EXPECT_EQ(o->fCntUp, 0x12345u);
  EXPECT_EQ(o->fCntDown, 9u);
  EXPECT_EQ(o->nwkSKey[0], 0x77);
  EXPECT_EQ(nsMoteGetByDevAddr(otaaAddr), o) << "a joined OTAA device takes uplinks right away";
  EXPECT_FALSE(f->online) << "a device that never joined stays offline";
}

// Start-up reads the whole table in one pass and writes in one transaction;
// the records and rows it leaves must be those that adding the devices one
// by one leaves, whatever the stored sessions hold.
TEST_F(Store, LoadingAllDevicesAtOnceRestoresWhatAddingEachDoes)
{
  const nsMoteSettings devs[] = {
      settings(0x01, NS_JOIN_ABP, 0x26000001),   // stored session of the same identity
      settings(0x02, NS_JOIN_ABP, 0x26000002),   // stored under another address: counters reset
      settings(0x03, NS_JOIN_OTAA),              // joined: online again
      settings(0x04, NS_JOIN_OTAA),              // never joined: stays offline
      settings(0x05, NS_JOIN_ABP, 0x26000005),   // no row yet
      settings(0x06, NS_JOIN_OTAA),              // no row yet
      settings(0x07, NS_JOIN_OTAA),              // stored address that 0x02 now has
  };
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  ASSERT_NE(addApp(1), nullptr);
  for (int i = 0; i < 4; i++)
    ASSERT_NE(NsAddMote(&devs[i], 1), nullptr);
  // Device 0x07 is added through a local copy. Its row later moves to 0x26000022, the address that
  // 0x02 is then reconfigured to.
  nsMoteSettings s7 = devs[6];
  ASSERT_NE(NsAddMote(&s7, 1), nullptr);
  nsMote *o = nsMoteGetByDevEui(devs[2].devEui);
  ASSERT_EQ(nsMoteOnline(o), 0);
  // The first four devices get distinct counters, stats and histogram bins, so any mix-up between
  // rows shows in the comparison.
  for (int i = 0; i < 4; i++) {
    nsMote *m = nsMoteGetByDevEui(devs[i].devEui);
    m->fCntUp = 100u + unsigned(i);
    m->fCntDown = 7u + unsigned(i);
    m->statUplink = 3u * unsigned(i);
    m->histRssi[i] = 9;
    ASSERT_EQ(dbUpdateMoteEntry(m), 0);
  }
  nsMote *m7 = nsMoteGetByDevEui(devs[6].devEui);
  m7->devAddr = 0x26000022;
  m7->fCntUp = 55;
  ASSERT_EQ(dbUpdateMoteEntry(m7), 0);
  dbClose();
  nsRecordsInit();
  // 0x02 now configured under a new address; a row of a device no longer configured stays.
  query(DB_WORK_PATH, "INSERT INTO moteTable (DevEUI, DevAddr, fCntUp) VALUES('a0000000000000ff','26000099','00000010');");
  nsMoteSettings now[std::size(devs)];
  std::copy(std::begin(devs), std::end(devs), now);
  // Device 0x02 now wants the address held by 0x07's stored row, so start-up meets the UNIQUE
  // DevAddr column.
  now[1].abpDevAddr = 0x26000022;
  const std::string copy = std::string(DB_WORK_PATH) + ".start";
  // A snapshot of the working file lets both start-ups begin from the same rows.
  ASSERT_EQ(dbCopy(DB_WORK_PATH, copy.c_str()), 0);

  struct Seen {
    std::string rows;
    std::string records;
  };
  // Restores the snapshot and starts the store. It then adds every configured device, one at a
  // time or between nsMotesLoadBegin and nsMotesLoadEnd, prints each record's state, closes, and
  // reads all rows.
  auto start = [&](bool atOnce) {
    EXPECT_EQ(dbCopy(copy.c_str(), DB_WORK_PATH), 0);
    EXPECT_EQ(dbSqliteInit(kBackup.c_str()), 0);
    EXPECT_NE(addApp(1), nullptr);
    if (atOnce)
      nsMotesLoadBegin();
    for (const nsMoteSettings &d : now)
      EXPECT_NE(NsAddMote(&d, 1), nullptr);
    if (atOnce)
      nsMotesLoadEnd();
    Seen seen;
    for (const nsMoteSettings &d : now) {
      const nsMote *m = nsMoteGetByDevEui(d.devEui);
      char line[160];
      snprintf(line, sizeof line, "%02x online=%d stored=%d addr=%08x up=%u down=%u since=%d byaddr=%d\n",
               d.devEui[0], m->online, m->stored, m->devAddr, m->fCntUp, m->fCntDown, m->upSinceJoin,
               m->online && nsMoteGetByDevAddr(m->devAddr) == m);
      seen.records += line;
    }
    dbClose();
    nsRecordsInit();
    seen.rows = query(DB_WORK_PATH, "SELECT * FROM moteTable ORDER BY DevEUI;");
    return seen;
  };
  const Seen each = start(false);
  const Seen atOnce = start(true);
  EXPECT_EQ(atOnce.records, each.records);
  EXPECT_EQ(atOnce.rows, each.rows);
  // The cases are what they claim to be.
  EXPECT_NE(each.records.find("01 online=1 stored=1 addr=26000001 up=100 down=7"), std::string::npos) << each.records;
  // 02's counters restart at up=0 down=1 because its address changed, as in
  // ChangedAbpSessionStartsItsCountersOver.
  EXPECT_NE(each.records.find("02 online=1 stored=1 addr=26000022 up=0 down=1"), std::string::npos) << each.records;
  EXPECT_NE(each.records.find("03 online=1 stored=1"), std::string::npos) << each.records;
  EXPECT_NE(each.records.find("04 online=0"), std::string::npos) << each.records;
  EXPECT_NE(each.records.find("05 online=1 stored=1 addr=26000005 up=0"), std::string::npos) << each.records;
  // The row of a device that is no longer configured is left in the table.
  EXPECT_NE(each.rows.find("a0000000000000ff"), std::string::npos);
  unlink(copy.c_str());
}

// Statements are kept compiled between uplinks: interleaved writes of two
// devices must each land with their own values, and closing must release the
// working file.
TEST_F(Store, RepeatedWritesKeepEachDevicesValuesAndCloseReleasesTheFile)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  nsMote m[2]{};
  for (int d = 0; d < 2; d++) {
    m[d].cfg.devEui[0] = uint8_t(0x10 + d);
    m[d].devAddr = 0x26000100u + d;
  }
  for (uint32_t up = 1; up <= 5; up++)
    for (int d = 0; d < 2; d++) {
      // Every write carries values unique to its round and device: after round 5, device 1 has
      // fCntUp 5 * 0x100 + 1 = 0x501 and statUplink 5 + 10 = 15.
      m[d].fCntUp = up * 0x100 + d;
      m[d].statUplink = up + 10 * d;
      ASSERT_EQ(dbUpdateMoteEntry(&m[d]), 0);
    }
  ASSERT_EQ(dbRemoveMote(m[0].cfg.devEui), 0);
  // With stored cleared, the next write takes the insert path, so the removed row returns with
  // fCntUp 7 and the statUplink of 5 left from the last round.
  m[0].stored = 0;
  m[0].fCntUp = 7;
  ASSERT_EQ(dbUpdateMoteEntry(&m[0]), 0);
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT DevEUI, fCntUp, MoteStatUplink FROM moteTable ORDER BY DevEUI;"),
            "0000000000000010|00000007|5\n0000000000000011|00000501|15");

  dbClose();
  EXPECT_FALSE(dbIsOpen());
  char target[512];
  bool held = false;
  // Walks the process's descriptor links under /proc and flags any that still points at the
  // working file.
  for (int fd = 0; fd < 1024; fd++) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == DB_WORK_PATH)
      held = true;
  }
  EXPECT_FALSE(held) << "the connection stayed open";
}

// Grouped rows reach the file before the next event is handed on, a change
// of an integer column alone is written, and a record freed while marked
// leaves its row as it was.
TEST_F(Store, GroupedRowsAreCommittedBeforeTheNextEvent)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  mdInit();
  // Module 6 gets a one-event table, and its listener records the row as it stands at dispatch.
  ASSERT_EQ(mdEventTableRegister(6, 1), 0);
  static std::string seenAtDispatch;
  ASSERT_EQ(mdListenTableRegister(6, 0, [](mdEvent *) {
              seenAtDispatch = query(DB_WORK_PATH, "SELECT fCntUp, MoteStatUplink FROM moteTable;");
            }),
            0);
  nsMote m{};
  m.cfg.devEui[0] = 0x31;
  m.devAddr = 0x26000200u;
  ASSERT_EQ(dbUpdateMoteEntry(&m), 0);

  const char *readRow = "SELECT fCntUp, MoteStatUplink FROM moteTable;";
  // The event is posted first: its dispatch is due before the group's own
  // commit at the end of the pass.
  ASSERT_EQ(mdCreateEvent(6, 1, 0, nullptr, 0), 0);
  m.fCntUp = 0x42;
  dbUpdateMoteEntryGrouped(&m);
  // The grouped write is held back, so the file still shows the row from the first insert.
  EXPECT_EQ(query(DB_WORK_PATH, readRow), "00000000|0") << "written before the group commits";
  for (int i = 0; i < 10 && seenAtDispatch.empty(); i++)
    evloopOnce();
  // Dispatching the event posted earlier made the grouped row reach the file first.
  EXPECT_EQ(seenAtDispatch, "00000042|0");

  m.statUplink = 9;
  dbUpdateMoteEntryGrouped(&m);
  // A change to statUplink alone still counts as a change and is written on commit.
  EXPECT_EQ(dbCommitGroup(), 0);
  EXPECT_EQ(query(DB_WORK_PATH, readRow), "00000042|9");

  m.fCntUp = 0x43;
  dbUpdateMoteEntryGrouped(&m);
  // Forgetting the record after marking it drops its pending write, so the row stays 00000042|9.
  dbMoteForget(&m);
  EXPECT_EQ(dbCommitGroup(), 0);
  EXPECT_EQ(query(DB_WORK_PATH, readRow), "00000042|9");
  // Resets the framework so the listener registered here does not stay for other tests.
  mdInit();
}

TEST_F(Store, ChangedAbpSessionStartsItsCountersOver)
{
  ASSERT_EQ(dbSqliteInit(kBackup.c_str()), 0);
  ASSERT_NE(addApp(1), nullptr);
  nsMoteSettings abp = settings(0x01, NS_JOIN_ABP, 0x26000001);
  nsMote *a = NsAddMote(&abp, 1);
  a->fCntUp = 500;
  ASSERT_EQ(dbUpdateMoteEntry(a), 0);
  nsRecordsInit();

  ASSERT_NE(addApp(1), nullptr);
  // Same DevEUI under a new ABP address, so the stored counters no longer apply.
  abp.abpDevAddr = 0x26000099;
  a = NsAddMote(&abp, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->fCntUp, 0u);
  EXPECT_EQ(a->fCntDown, 1u);
  // The row itself is rewritten with the new address and a zero counter.
  EXPECT_EQ(query(DB_WORK_PATH, "SELECT DevAddr, fCntUp FROM moteTable;"), "26000099|00000000");
}

}  // namespace

namespace {

TEST(StoreStart, UnusableWorkingFileEndsTheWorker)
{
  ASSERT_EQ(mkdir(DB_WORK_PATH, 0700), 0);  // neither openable nor removable
  // dbInit is expected to end the process with status 1. EXPECT_EXIT runs it in a child, so the
  // parent can then check that dbSqliteInit returns -1 on the same directory.
  EXPECT_EXIT(dbInit(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(dbSqliteInit(DB_DEFAULT_BACKUP_PATH), -1);
}

}  // namespace
