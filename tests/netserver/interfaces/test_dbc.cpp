/*
 * Exercises the dbc layer, which keeps network-server configuration in SQLite and reads it back as
 * json-c arrays. That configuration covers applications with their HTTP and MQTT integration rows,
 * devices, external gateways and multicast groups. Each fixture test builds fresh files through
 * dbfixture, opens the layer with dbc_init and closes it again in TearDown. Rows written through
 * the __sql_* calls are checked column by column with the sqlite helper, whose output is one
 * '|'-joined line per row. Init is also run in a forked child, so its exit status and stdout can
 * be checked against the versions stored in the manager database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbc.h"
#include "dbfixture.h"
#include "internal.h"
#include "nsrecords.h"

using dbfixture::kDb;
using dbfixture::kDbm;
using dbfixture::sqlite;

namespace {

// Holds a quote, a closing parenthesis and a DELETE statement. Tests expect it back unchanged,
// with every table's row count intact.
const char *kEvil = "O'Brien'); DELETE FROM tarnd_conf_dev;--";

std::string plain(json_object *o) {
  // Plain output without slash escaping lets URLs and keys compare exactly as they are written in
  // the expected strings.
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void fillKey(uint8_t *key, uint8_t first) {
  // Fills 16 bytes counting up from first. For example, 0x10 gives 10 11 … 1F, which the tests
  // then expect as 101112…1F in upper-case hex key columns.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(first + i);
}

// Builds an ABP class C device with a different key in each key field, so a swapped column shows
// up in the expected row. regParamsRev 1 is stored as 'B', and NS_MAC_1_0_3 as '1.0.3'.
nsMoteSettings device(const char *eui, const char *name) {
  nsMoteSettings d{};
  tarndStrToEui(eui, d.devEui);
  std::snprintf(d.name, sizeof d.name, "%s", name);
  std::snprintf(d.desc, sizeof d.desc, "meter");
  d.moteClass = NS_CLASS_C;
  d.joinMode = NS_JOIN_ABP;
  fillKey(d.appKey, 0x00);
  d.abpDevAddr = 0x0601abcd;
  fillKey(d.abpNwkSKey, 0x10);
  fillKey(d.abpAppSKey, 0x20);
  d.fcntWidth = NS_FCNT_16;
  d.ktrp = 1;
  d.macVersion = NS_MAC_1_0_3;
  d.regParamsRev = 1;
  return d;
}

// The application has its HTTP integration enabled. The apostrophe in the bearer header tests
// quoting inside the integration's JSON config. Each header line is later found both split into a
// headers map and whole in header_lines.
std::unique_ptr<nsApplication> application(uint32_t id, const char *name) {
  auto a = std::make_unique<nsApplication>();
  a->id = id;
  std::snprintf(a->name, sizeof a->name, "%s", name);
  std::snprintf(a->desc, sizeof a->desc, "desc");
  a->authMode = 1;
  fillKey(a->key, 0xa0);
  tarndStrToEui("70b3d57ed0000001", a->eui);
  a->autoAdd = 1;
  a->intgr.dataEncode = NS_ENCODE_HEXSTR;
  a->intgr.payloadFormat = NS_PAYLOAD_CAYENNE;
  a->intgr.dataObjOnly = 1;
  nsAppHttpIntegration &h = a->intgr.http;
  h.enable = 1;
  std::snprintf(h.headers[0], sizeof h.headers[0], "Authorization: Bearer it's");
  std::snprintf(h.headers[1], sizeof h.headers[1], "X-Id: 5");
  std::snprintf(h.joinUrl, sizeof h.joinUrl, "http://127.0.0.1/join");
  std::snprintf(h.uplinkUrl, sizeof h.uplinkUrl, "http://127.0.0.1/up");
  std::snprintf(h.ackUrl, sizeof h.ackUrl, "http://127.0.0.1/ack");
  std::snprintf(h.statusUrl, sizeof h.statusUrl, "http://127.0.0.1/status");
  h.maxConnection = 16;
  h.maxQueue = 64;
  return a;
}

// The group is named with kEvil. mcClass 1 is stored as class 'B', and later the value 2 is read
// back as 'C'.
std::unique_ptr<nsMcastGroup> group(uint32_t id) {
  auto m = std::make_unique<nsMcastGroup>();
  m->id = id;
  std::snprintf(m->name, sizeof m->name, "%s", kEvil);
  std::snprintf(m->desc, sizeof m->desc, "lights");
  m->devAddr = 0x01abcdef;
  fillKey(m->nwkSKey, 0x30);
  fillKey(m->appSKey, 0x40);
  m->dr = 3;
  m->freq = 869525000;
  m->periodicity = 4;
  m->mcClass = 1;
  return m;
}

// Runs dbc_init in a child whose stdout is captured; returns the exit
// status (0 when init returned).
int initInChild(std::string *stdoutText) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Only the write end becomes the child's stdout. The parent reads until every copy of that end
    // is closed.
    dup2(fds[1], 1);
    close(fds[0]);
    int rc = dbc_init();
    fflush(stdout);
    // This line yields only 0 or 2, so the status 1 the cases expect comes from the child ending
    // before it gets here. _exit keeps the forked copy from running the parent's exit handlers.
    _exit(rc == 0 && dbc_deinit() == 0 ? 0 : 2);
  }
  // The parent must close its own write end, or read would never see end of file after the child
  // exits.
  close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) stdoutText->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A signal maps to 100 plus its number, so it cannot be mistaken for exit status 0, 1 or 2.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// Versions from 1000 to 1999 pass, and an empty dbm_info table passes too. Any row out of range
// fails, so (1500),(2000) gives 1. A missing file or a missing dbm_info table also fails. In every
// case, nothing may reach stdout.
TEST(DbcInit, ChecksTheManagerVersionBeforeOpening) {
  dbfixture::makeDb();
  struct Case {
    const char *rows;  // nullptr: no dbm.db; "-": no dbm_info table
    int status;
  } cases[] = {
      {"", 0},         {"(1000)", 0},         {"(1999)", 0},  {"(1500),(1001)", 0},
      {"(999)", 1},    {"(2000)", 1},         {"(1500),(2000)", 1},
      {nullptr, 1},    {"-", 1},
  };
  for (const auto &k : cases) {
    std::string label = k.rows ? k.rows : "(no file)";
    if (!k.rows) {
      unlink(kDbm);
    } else if (std::string(k.rows) == "-") {
      unlink(kDbm);
      sqlite(kDbm, "CREATE TABLE other(x);");
    } else {
      dbfixture::makeDbm(k.rows);
    }
    std::string out;
    EXPECT_EQ(initInChild(&out), k.status) << label;
    EXPECT_EQ(out, "") << label;
    if (!k.rows) {
      EXPECT_NE(access(kDbm, F_OK), 0) << "dbm.db is only read, never created";
    }
  }
}

// Every test starts with new files, a manager version of 1001 and an open layer. TearDown closes
// the layer even when the test already did, which then just returns -2.
class Dbc : public ::testing::Test {
 protected:
  void SetUp() override {
    dbfixture::makeDbm("(1001)");
    dbfixture::makeDb();
    ASSERT_EQ(dbc_init(), 0);
  }
  void TearDown() override { dbc_deinit(); }
};

TEST_F(Dbc, OpenAndCloseOnlyOnce) {
  // dbc_init and dbc_deinit return -2 when the layer is already in the requested state. While the
  // layer is closed, every query also returns -2.
  EXPECT_EQ(dbc_init(), -2);
  EXPECT_EQ(dbc_deinit(), 0);
  EXPECT_EQ(dbc_deinit(), -2);
  uint8_t eui[8] = {};
  json_object *arr = json_object_new_array();
  // Nothing works while closed.
  EXPECT_EQ(dbc_app_fetch(arr), -2);
  EXPECT_EQ(__sql_begin(), -2);
  EXPECT_EQ(__sql_gw_add(eui, "n", "d"), -2);
  json_object_put(arr);
  ASSERT_EQ(dbc_init(), 0);
  // After reopening, -2 also marks a rejected argument: a null array, a null device or an id of 0.
  EXPECT_EQ(dbc_gw_fetch(nullptr), -2);
  EXPECT_EQ(__sql_dev_add(nullptr, 1), -2);
  EXPECT_EQ(__sql_app_remove(0), -2);
  EXPECT_EQ(__sql_mcg_remove(0), -2);
}

TEST_F(Dbc, ApplicationAndDeviceRowsRoundTrip) {
  auto app = application(7, "it's");
  ASSERT_EQ(__sql_app_add(app.get()), 0);
  // ids and auth_mode are stored as integers, while auto_add and enable are stored as text. The
  // fetch below mirrors this, giving "id":7 as a number and "auto_add":"1" as a string.
  EXPECT_EQ(sqlite(kDb,
                   "SELECT app_id, typeof(app_id), app_name, auth_mode, typeof(auth_mode), app_key, app_eui, "
                   "auto_add, typeof(auto_add), data_encode, payload_format, only_data_object, report_radio_info, "
                   "description, typeof(created), created > 1700000000 FROM tarnd_conf_app;"),
            "7|integer|it's|1|integer|A0340E142F4991D7C39F7F2044B543E8|70b3d57ed0000001|1|text|hexstr|"
            "cayenneLPP|1|0|desc|integer|1\n");
  // The config holds the four URLs under topics. It also holds the headers twice: split at ': '
  // into an object, and kept whole in header_lines.
  EXPECT_EQ(sqlite(kDb, "SELECT enable, typeof(enable), config, type, app_id, typeof(app_id) FROM tarnd_conf_app_intgr;"),
            "1|text|{\"topics\":{\"join\":\"http://127.0.0.1/join\",\"uplink\":\"http://127.0.0.1/up\","
            "\"ack\":\"http://127.0.0.1/ack\",\"status\":\"http://127.0.0.1/status\"},\"max_connection\":16,"
            "\"max_queue\":64,\"headers\":{\"Authorization\":\"Bearer it's\",\"X-Id\":\"5\"},"
            "\"header_lines\":[\"Authorization: Bearer it's\",\"X-Id: 5\"]}|HTTP|7|integer\n");

  nsMoteSettings dev = device("0102030405060708", "meter-1");
  ASSERT_EQ(__sql_dev_add(&dev, 7), 0);
  const char *devQuery =
      "SELECT dev_eui, dev_name, dev_class, activation, app_key, dev_addr, nwk_session_key, app_session_key, "
      "fcnt_width, ktrp_enable, typeof(ktrp_enable), lora_mac_version, lora_rp_reversion, description, app_id, "
      "typeof(app_id) FROM tarnd_conf_dev;";
  EXPECT_EQ(sqlite(kDb, devQuery),
            "0102030405060708|meter-1|C|ABP|00CF3BA3E3CC6CC2887CA4115725F521|0601abcd|"
            "101112131415161718191A1B1C1D1E1F|202122232425262728292A2B2C2D2E2F|16|1|text|1.0.3|B|meter|7|integer\n");

  json_object *arr = json_object_new_array();
  ASSERT_EQ(dbc_app_fetch(arr), 0);
  // The fetch nests each application's devices under it and maps columns to the server's keys. For
  // example, fcnt_width becomes fcntwidth, together with "valid_fcnt":true.
  EXPECT_EQ(plain(arr),
            "[{\"id\":7,\"name\":\"it's\",\"auth_mode\":1,\"app_key\":\"A0340E142F4991D7C39F7F2044B543E8\","
            "\"app_eui\":\"70b3d57ed0000001\",\"auto_add\":\"1\",\"data_encode\":\"hexstr\","
            "\"PayloadFormat\":\"cayenneLPP\",\"OnlyDataObject\":\"1\",\"ReportRadioInfo\":\"0\","
            "\"http\":{\"enable\":\"1\",\"http_headers\":[\"Authorization: Bearer it's\",\"X-Id: 5\"],"
            "\"JoinUrl\":\"http://127.0.0.1/join\",\"UplinkUrl\":\"http://127.0.0.1/up\","
            "\"AckUrl\":\"http://127.0.0.1/ack\",\"StatusUrl\":\"http://127.0.0.1/status\","
            "\"http_max_connection\":16,\"http_max_queue\":64},"
            "\"devices\":[{\"dev_eui\":\"0102030405060708\",\"name\":\"meter-1\",\"Class\":\"C\","
            "\"activation\":\"ABP\",\"app_key\":\"00CF3BA3E3CC6CC2887CA4115725F521\",\"dev_addr\":\"0601abcd\","
            "\"network_session_key\":\"101112131415161718191A1B1C1D1E1F\","
            "\"app_session_key\":\"202122232425262728292A2B2C2D2E2F\",\"valid_fcnt\":true,\"fcntwidth\":\"16\","
            "\"ktrp\":\"1\",\"loRaMacVersion\":\"1.0.3\",\"loRaRegionalParamsReversion\":\"B\"}]}]");
  json_object_put(arr);

  // An update writes only the columns its mask selects.
  nsMoteSettings changed = device("0102030405060708", "renamed");
  changed.moteClass = NS_CLASS_A;
  changed.joinMode = NS_JOIN_OTAA;
  changed.fcntWidth = NS_FCNT_32;
  // Only the name and frame-counter width are in the mask. So class and activation stay C and ABP,
  // even though changed holds A and OTAA.
  ASSERT_EQ(__sql_dev_update(&changed, NS_MOTE_UPD_NAME | NS_MOTE_UPD_FCNTWIDTH), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT dev_name, dev_class, activation, fcnt_width FROM tarnd_conf_dev;"),
            "renamed|C|ABP|32\n");

  app->authMode = 0;
  std::snprintf(app->name, sizeof app->name, "second");
  app->intgr.dataEncode = NS_ENCODE_BASE64;
  app->intgr.http.enable = 0;
  app->intgr.http.headers[1][0] = 0;
  // A full update rewrites the app row and its integration row alike. With HTTP disabled and the
  // second header cleared, enable becomes 0 and X-Id disappears from config.
  ASSERT_EQ(__sql_app_update(app.get()), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT app_name, auth_mode, typeof(auth_mode), data_encode FROM tarnd_conf_app;"),
            "second|0|integer|base64\n");
  EXPECT_EQ(sqlite(kDb, "SELECT enable, config LIKE '%X-Id%' FROM tarnd_conf_app_intgr;"), "0|0\n");

  ASSERT_EQ(__sql_dev_remove(dev.devEui), 0);
  ASSERT_EQ(__sql_app_remove(7), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT count(*) FROM tarnd_conf_app; SELECT count(*) FROM tarnd_conf_dev;"), "0\n0\n");
}

// NULL columns produce no key at all. An application with no integration row still gets an empty
// http object.
TEST_F(Dbc, NullColumnsLeaveTheirKeysOut) {
  ASSERT_EQ(sqlite(kDb,
                   "INSERT INTO tarnd_conf_app(app_id, auth_mode) VALUES(3, 0);"
                   "INSERT INTO tarnd_conf_dev(dev_eui, dev_class, activation, app_id) VALUES('00000000000000aa','A','OTAA',3);"),
            "");
  json_object *arr = json_object_new_array();
  ASSERT_EQ(dbc_app_fetch(arr), 0);
  EXPECT_EQ(plain(arr),
            "[{\"id\":3,\"auth_mode\":0,\"http\":{},\"devices\":[{\"dev_eui\":\"00000000000000aa\",\"Class\":\"A\","
            "\"activation\":\"OTAA\"}]}]");
  json_object_put(arr);
}

// Rows repeat most of their neighbours' values, which the fetch shares
// between entries: each entry must still read as its own row, also after
// another entry was released (as the network server does with devices).
TEST_F(Dbc, RepeatedValuesAcrossRowsStayPerRow) {
  // Device a2 has a NULL fcnt_width, placed between rows that have one. It must not inherit
  // fcntwidth or valid_fcnt from a1.
  ASSERT_EQ(sqlite(kDb,
                   "INSERT INTO tarnd_conf_app(app_id, auth_mode) VALUES(3, 0);"
                   "INSERT INTO tarnd_conf_dev(dev_eui, dev_class, activation, fcnt_width, app_id) VALUES"
                   "('00000000000000a1','A','OTAA','32',3),('00000000000000a2','A','OTAA',NULL,3),"
                   "('00000000000000a3','C','OTAA','32',3),('00000000000000a4','A','ABP','16',3);"),
            "");
  json_object *arr = json_object_new_array();
  ASSERT_EQ(dbc_app_fetch(arr), 0);
  const std::string devices[] = {
      "{\"dev_eui\":\"00000000000000a1\",\"Class\":\"A\",\"activation\":\"OTAA\",\"valid_fcnt\":true,"
      "\"fcntwidth\":\"32\"}",
      "{\"dev_eui\":\"00000000000000a2\",\"Class\":\"A\",\"activation\":\"OTAA\"}",
      "{\"dev_eui\":\"00000000000000a3\",\"Class\":\"C\",\"activation\":\"OTAA\",\"valid_fcnt\":true,"
      "\"fcntwidth\":\"32\"}",
      "{\"dev_eui\":\"00000000000000a4\",\"Class\":\"A\",\"activation\":\"ABP\",\"valid_fcnt\":true,"
      "\"fcntwidth\":\"16\"}",
  };
  json_object *list = json_object_object_get(json_object_array_get_idx(arr, 0), "devices");
  ASSERT_EQ(json_object_array_length(list), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(plain(json_object_array_get_idx(list, i)), devices[i]) << i;
  // Putting nullptr at index 0 releases the first device object. Entries 1 to 3 must print exactly
  // the same afterwards.
  json_object_array_put_idx(list, 0, nullptr);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(plain(json_object_array_get_idx(list, i)), devices[i]) << i;
  json_object_put(arr);
}

// The worker reads applications without their devices and then each
// application's devices one row at a time: the same objects as the whole
// fetch gives, in the same order, and only that application's.
TEST_F(Dbc, DevicesReadApartMatchTheWholeFetch) {
  // Devices of apps 3 and 4 are interleaved, and some names are NULL. Per-app reading must give
  // app 3 only its own three rows.
  ASSERT_EQ(sqlite(kDb,
                   "INSERT INTO tarnd_conf_app(app_id, auth_mode) VALUES(3, 0), (4, 1);"
                   "INSERT INTO tarnd_conf_dev(dev_eui, dev_name, dev_class, activation, fcnt_width, app_id) VALUES"
                   "('00000000000000a1','one','A','OTAA','32',3),('00000000000000b1',NULL,'C','ABP','16',4),"
                   "('00000000000000a2',NULL,'A','OTAA',NULL,3),('00000000000000a3','three','C','OTAA','32',3);"),
            "");
  json_object *whole = json_object_new_array();
  ASSERT_EQ(dbc_app_fetch(whole), 0);
  json_object *apart = json_object_new_array();
  ASSERT_EQ(dbc_app_fetch_apart(apart), 0);
  ASSERT_EQ(json_object_array_length(apart), 2u);
  for (size_t a = 0; a < 2; ++a) {
    json_object *app = json_object_array_get_idx(whole, a);
    // json_object_get takes a reference, so the devices array outlives its deletion from app. app
    // can then be compared with the apart entry, which has no devices key.
    json_object *devices = json_object_get(json_object_object_get(app, "devices"));
    json_object_object_del(app, "devices");
    EXPECT_EQ(plain(json_object_array_get_idx(apart, a)), plain(app)) << a;
    std::vector<std::string> rows;
    // The callback receives each row's object with rows as its context, and keeps only the printed
    // text.
    ASSERT_EQ(dbc_dev_each(uint32_t(json_object_get_int(json_object_object_get(app, "id"))),
                           [](json_object *dev, void *out) {
                             static_cast<std::vector<std::string> *>(out)->push_back(plain(dev));
                           },
                           &rows),
              0);
    ASSERT_EQ(rows.size(), json_object_array_length(devices)) << a;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], plain(json_object_array_get_idx(devices, i)));
    json_object_put(devices);
  }
  json_object_put(whole);
  json_object_put(apart);
}

TEST_F(Dbc, GatewayAndGroupRowsRoundTrip) {
  uint8_t eui[8];
  // The EUI is given in upper case but stored lower case. Adding the same EUI twice returns -1.
  tarndStrToEui("AA555A0000000101", eui);
  ASSERT_EQ(__sql_gw_add(eui, kEvil, "roof"), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT gw_eui, gw_name, description, typeof(created) FROM tarnd_conf_ext_gw;"),
            std::string("aa555a0000000101|") + kEvil + "|roof|integer\n");
  ASSERT_EQ(__sql_gw_update(eui, "north", "mast"), 0);
  json_object *arr = json_object_new_array();
  ASSERT_EQ(dbc_gw_fetch(arr), 0);
  EXPECT_EQ(plain(arr), "[{\"eui\":\"aa555a0000000101\",\"name\":\"north\",\"description\":\"mast\"}]");
  json_object_put(arr);
  ASSERT_EQ(__sql_gw_remove(eui), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT count(*) FROM tarnd_conf_ext_gw;"), "0\n");
  EXPECT_EQ(__sql_gw_add(eui, "a", "b"), 0);
  EXPECT_EQ(__sql_gw_add(eui, "a", "b"), -1);  // duplicate key

  auto g = group(3);
  ASSERT_EQ(__sql_mcg_add(g.get()), 0);
  // frequency is stored as text and mc_class 1 as 'B'. The fetch returns periodicity, frequency
  // and data_rate as strings.
  EXPECT_EQ(sqlite(kDb,
                   "SELECT mc_id, typeof(mc_id), mc_name, mc_class, periodicity, frequency, typeof(frequency), "
                   "data_rate, dev_addr, nwk_session_key, app_session_key, description, typeof(created) "
                   "FROM tarnd_conf_mcast_group;"),
            std::string("3|integer|") + kEvil +
                "|B|4|869525000|text|3|01abcdef|303132333435363738393A3B3C3D3E3F|404142434445464748494A4B4C4D4E4F|"
                "lights|integer\n");
  g->mcClass = 2;
  g->freq = 923300000;
  ASSERT_EQ(__sql_mcg_update(g.get()), 0);
  arr = json_object_new_array();
  ASSERT_EQ(dbc_mcg_fetch(arr), 0);
  EXPECT_EQ(plain(arr), std::string("[{\"id\":3,\"name\":\"O'Brien'); DELETE FROM tarnd_conf_dev;--\",\"class\":\"C\","
                                    "\"periodicity\":\"4\",\"frequency\":\"923300000\",\"data_rate\":\"3\","
                                    "\"dev_addr\":\"01abcdef\",\"nwks_key\":\"303132333435363738393A3B3C3D3E3F\","
                                    "\"apps_key\":\"404142434445464748494A4B4C4D4E4F\",\"description\":\"lights\"}]"));
  json_object_put(arr);
  ASSERT_EQ(__sql_mcg_remove(3), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT count(*) FROM tarnd_conf_mcast_group;"), "0\n");
}

// Hostile text in names, a description and a header must be stored as given. Afterwards the counts
// must show two devices, one app, one integration row and five tables.
TEST_F(Dbc, HostileTextIsStoredVerbatim) {
  auto app = application(1, kEvil);
  std::snprintf(app->intgr.http.headers[0], sizeof app->intgr.http.headers[0], "%s: %s", "X-Evil", kEvil);
  ASSERT_EQ(__sql_app_add(app.get()), 0);
  nsMoteSettings dev = device("0000000000000001", kEvil);
  std::snprintf(dev.desc, sizeof dev.desc, "%s", kEvil);
  ASSERT_EQ(__sql_dev_add(&dev, 1), 0);
  nsMoteSettings other = device("0000000000000002", "plain");
  ASSERT_EQ(__sql_dev_add(&other, 1), 0);
  ASSERT_EQ(__sql_dev_update(&dev, NS_MOTE_UPD_NAME | NS_MOTE_UPD_DESC), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT dev_name, description FROM tarnd_conf_dev WHERE dev_eui='0000000000000001';"),
            std::string(kEvil) + "|" + kEvil + "\n");
  EXPECT_EQ(sqlite(kDb, "SELECT app_name FROM tarnd_conf_app;"), std::string(kEvil) + "\n");
  EXPECT_EQ(sqlite(kDb,
                   "SELECT count(*) FROM tarnd_conf_dev; SELECT count(*) FROM tarnd_conf_app;"
                   "SELECT count(*) FROM tarnd_conf_app_intgr; SELECT count(*) FROM sqlite_master WHERE type='table';"),
            "2\n1\n1\n5\n");
  json_object *arr = json_object_new_array();
  ASSERT_EQ(dbc_app_fetch(arr), 0);
  json_object *first = json_object_array_get_idx(arr, 0);
  json_object *http = nullptr, *headers = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(first, "http", &http));
  ASSERT_TRUE(json_object_object_get_ex(http, "http_headers", &headers));
  EXPECT_EQ(std::string(json_object_get_string(json_object_array_get_idx(headers, 0))), std::string("X-Evil: ") + kEvil);
  json_object_put(arr);
}

TEST_F(Dbc, FailedCommitRollsBackAndReports) {
  // Another connection reading the file keeps the commit from taking its lock.
  sqlite3 *reader = nullptr;
  ASSERT_EQ(sqlite3_open(kDb, &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM tarnd_conf_ext_gw;", nullptr, nullptr, nullptr), SQLITE_OK);
  uint8_t eui[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Between begin and commit, the add only joins the open transaction. The commit then cannot get
  // its lock past reader's open read and returns -1.
  ASSERT_EQ(__sql_begin(), 0);
  ASSERT_EQ(__sql_gw_add(eui, "a", "b"), 0);
  EXPECT_EQ(__sql_commit(), -1);
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // reader is gone, yet the row is absent, so the failed commit rolled its batch back.
  EXPECT_EQ(sqlite(kDb, "SELECT count(*) FROM tarnd_conf_ext_gw;"), "0\n");
  // The failed batch left no transaction open behind it.
  ASSERT_EQ(__sql_begin(), 0);
  ASSERT_EQ(__sql_gw_add(eui, "a", "b"), 0);
  EXPECT_EQ(__sql_commit(), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT count(*) FROM tarnd_conf_ext_gw;"), "1\n");
  EXPECT_EQ(__sql_commit(), -1);  // nothing to commit
}

TEST_F(Dbc, QueryErrorsStayOffStdout) {
  ASSERT_EQ(sqlite(kDb, "DROP TABLE tarnd_conf_ext_gw; DROP TABLE tarnd_conf_app_intgr;"), "");
  ASSERT_EQ(sqlite(kDb, "INSERT INTO tarnd_conf_app(app_id, auth_mode) VALUES(1, 0);"), "");
  // Errors give -1 with nothing printed to stdout. The array stays empty even when app rows were
  // read before the integration query failed.
  testing::internal::CaptureStdout();
  json_object *arr = json_object_new_array();
  EXPECT_EQ(dbc_gw_fetch(arr), -1);
  EXPECT_EQ(json_object_array_length(arr), 0u);
  EXPECT_EQ(dbc_app_fetch(arr), -1);  // the integration sub-query fails
  EXPECT_EQ(json_object_array_length(arr), 0u);
  uint8_t eui[8] = {};
  EXPECT_EQ(__sql_gw_add(eui, "a", "b"), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  json_object_put(arr);
}

TEST_F(Dbc, UpdatingAnApplicationWithoutIntegrationRowStoresIt) {
  ASSERT_EQ(sqlite(kDb, "INSERT INTO tarnd_conf_app(app_id, auth_mode) VALUES(4, 0);"), "");
  auto app = application(4, "late");
  // The app row has no integration row. The first update must insert one, and the second must
  // update that row, leaving exactly one.
  ASSERT_EQ(__sql_app_update(app.get()), 0);
  ASSERT_EQ(__sql_app_update(app.get()), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT enable, type, app_id FROM tarnd_conf_app_intgr;"), "1|HTTP|4\n");
}

// __sql_app_intgr_mqtt_set adds or replaces an app's MQTT row. __sql_app_purge removes devices,
// integrations and the app together.
TEST_F(Dbc, PurgingAnApplicationTakesAllItsRowsOrNone) {
  for (uint32_t id : {4u, 5u}) {
    auto app = application(id, id == 4 ? "four" : "five");
    ASSERT_EQ(__sql_app_add(app.get()), 0);
    ASSERT_EQ(__sql_app_intgr_mqtt_set(int(id), 1, "{\"brokerIp\":\"a\"}"), 0);
    nsMoteSettings d = device(id == 4 ? "0000000000000004" : "0000000000000005", "d");
    ASSERT_EQ(__sql_dev_add(&d, id), 0);
  }
  // The MQTT row is updated in place.
  ASSERT_EQ(__sql_app_intgr_mqtt_set(4, 0, "{\"brokerIp\":\"b\"}"), 0);
  EXPECT_EQ(sqlite(kDb, "SELECT app_id, type, enable, config FROM tarnd_conf_app_intgr WHERE type='MQTT' ORDER BY app_id;"),
            "4|MQTT|0|{\"brokerIp\":\"b\"}\n5|MQTT|1|{\"brokerIp\":\"a\"}\n");

  const char *count = "SELECT count(*) FROM tarnd_conf_dev WHERE app_id=5; SELECT count(*) FROM tarnd_conf_app_intgr "
                      "WHERE app_id=5; SELECT count(*) FROM tarnd_conf_app WHERE app_id=5;";
  // The last delete fails: the devices and integrations stay with it.
  ASSERT_EQ(sqlite(kDb, "CREATE TRIGGER keep BEFORE DELETE ON tarnd_conf_app BEGIN SELECT RAISE(ABORT, 'kept'); END;"), "");
  EXPECT_EQ(__sql_app_purge(5), -1);
  // The trigger stops the app delete. Counts of 1, 2 and 1 show the device and integration deletes
  // were undone with it.
  EXPECT_EQ(sqlite(kDb, count), "1\n2\n1\n");
  ASSERT_EQ(sqlite(kDb, "DROP TRIGGER keep;"), "");
  EXPECT_EQ(__sql_app_purge(5), 0);
  EXPECT_EQ(sqlite(kDb, count), "0\n0\n0\n");
  // App 4's device and both of its integration rows remain.
  EXPECT_EQ(sqlite(kDb, "SELECT count(*) FROM tarnd_conf_dev; SELECT count(*) FROM tarnd_conf_app_intgr;"), "1\n2\n");
  // As with __sql_app_remove, id 0 is rejected with -2.
  EXPECT_EQ(__sql_app_purge(0), -2);
}

}  // namespace
