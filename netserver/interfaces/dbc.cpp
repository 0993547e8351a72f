/*
 * Stores and reads the network server's configuration (applications, their integrations, devices,
 * external gateways and multicast groups) in SQLite through one connection held in file-scope
 * state. dbc_init must run first: it checks the version in the dbm database, then opens the
 * configuration database that the other calls need. Readers build SELECTs from dbcSchemaTable and
 * turn rows into json-c objects keyed by the schema's key list. An application row pulls in its
 * HTTP integration and, unless fetched apart, its devices. Writers bind values to ? placeholders
 * in schema column order, and most public calls return -2 for a closed store or missing argument,
 * -1 when SQL fails.
 */
#include "dbc.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dbg.h"
#include "internal.h"
#include "nsrecords.h"

// Each entry holds the table name, its columns as (name, declared type) ending in a null pair, the
// count of trailing columns left out of JSON, and the JSON key of each exported column by
// position. For example, tarnd_conf_app has 12 columns with 2 trailing, so columns 0..9 map to its
// 10 keys. The writers' VALUES lists and column indexes rely on this exact order.
const dbcSchema dbcSchemaTable[DBC_TBL_COUNT] = {
    {"tarnd_conf_app",
     {{"app_id", "integer PRIMARY KEY NOT NULL UNIQUE"},
      {"app_name", "char(32)"},
      {"auth_mode", "integer NOT NULL"},
      {"app_key", "char(32)"},
      {"app_eui", "char(16)"},
      {"auto_add", "char(1)"},
      {"data_encode", "char(8)"},
      {"payload_format", "char(16)"},
      {"only_data_object", "char(1)"},
      {"report_radio_info", "char(1)"},
      {"description", "char(128)"},
      {"created", "integer"},
      {nullptr, nullptr}},
     2,
     {"id", "name", "auth_mode", "app_key", "app_eui", "auto_add", "data_encode", "PayloadFormat",
      "OnlyDataObject", "ReportRadioInfo"}},
    {"tarnd_conf_app_intgr",
     {{"enable", "char(1) NOT NULL"},
      {"config", "char NOT NULL"},
      {"type", "char(16) NOT NULL"},
      {"app_id", "integer NOT NULL"},
      {nullptr, nullptr}},
     2,
     {"enable", "config"}},
    {"tarnd_conf_dev",
     {{"dev_eui", "char(16) PRIMARY KEY NOT NULL"},
      {"dev_name", "char(32)"},
      {"dev_class", "char(1) NOT NULL"},
      {"activation", "char(4) NOT NULL"},
      {"app_key", "char(32)"},
      {"dev_addr", "char(8)"},
      {"nwk_session_key", "char(32)"},
      {"app_session_key", "char(32)"},
      {"fcnt_width", "char(2)"},
      {"ktrp_enable", "char(1)"},
      {"lora_mac_version", "char(8)"},
      {"lora_rp_reversion", "char(1)"},
      {"description", "char(128)"},
      {"app_id", "integer NOT NULL"},
      {nullptr, nullptr}},
     2,
     {"dev_eui", "name", "Class", "activation", "app_key", "dev_addr", "network_session_key",
      "app_session_key", "fcntwidth", "ktrp", "loRaMacVersion", "loRaRegionalParamsReversion"}},
    {"tarnd_conf_ext_gw",
     {{"gw_eui", "char(16) PRIMARY KEY NOT NULL UNIQUE"},
      {"gw_name", "char(32)"},
      {"description", "char(128)"},
      {"created", "integer"},
      {nullptr, nullptr}},
     1,
     {"eui", "name", "description"}},
    {"tarnd_conf_mcast_group",
     {{"mc_id", "integer PRIMARY KEY NOT NULL UNIQUE"},
      {"mc_name", "char(32)"},
      {"mc_class", "char(1) NOT NULL"},
      {"periodicity", "char(2)"},
      {"frequency", "char(16)"},
      {"data_rate", "char(2)"},
      {"dev_addr", "char(8)"},
      {"nwk_session_key", "char(32)"},
      {"app_session_key", "char(32)"},
      {"description", "char(128)"},
      {"created", "integer"},
      {nullptr, nullptr}},
     1,
     {"id", "name", "class", "periodicity", "frequency", "data_rate", "dev_addr", "nwks_key", "apps_key",
      "description"}},
};

namespace {

// Holds one connection at a time: ___sql_open refuses a second open while db is set.
struct DbcState {
  sqlite3 *db = nullptr;
  std::string path;
  bool open = false;  // the configuration database (not dbm.db) is open
  dbgModule *dbg = nullptr;
};
DbcState g;

// Lets a Stmt finalize its statement on every return path.
struct StmtFree {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

struct JsonPut {
  void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// A bound value: text, integer or NULL.
using Arg = std::variant<std::string, long long, std::monostate>;

// Looked up on first use and cached.
dbgModule *dbg() {
  if (!g.dbg) g.dbg = dbgModuleGet("dbc");
  return g.dbg;
}

const dbcSchema &schema(int t) { return dbcSchemaTable[t]; }
const char *col(int t, int i) { return schema(t).columns[i].name; }
// Counts columns up to the null-name terminator, at most DBC_MAX_COLUMNS.
int columnCount(int t) {
  int n = 0;
  while (n < DBC_MAX_COLUMNS && schema(t).columns[n].name) ++n;
  return n;
}

int ___sql_open(const char *path, int flags) {
  if (g.db) return -2;
  if (sqlite3_open_v2(path, &g.db, flags, nullptr) != SQLITE_OK) {
    dbgLog(dbg(), 0, "%s: Cannot open db file %s", "___sql_open", g.db ? sqlite3_errmsg(g.db) : path);
    sqlite3_close(g.db);
    g.db = nullptr;
    return -3;
  }
  // A statement waits up to 500 ms for another connection's lock before reporting busy.
  sqlite3_busy_timeout(g.db, 500);
  // A small page cache (256 KiB): the tables are read through once at
  // start-up and later only single rows change, so the default 2 MB would
  // only add to the start-up peak on a gateway with many devices.
  if (sqlite3_exec(g.db, "PRAGMA foreign_keys=ON; PRAGMA cache_size=-256;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    dbgLog(dbg(), 0, "%s: Cannot config db", "___sql_open");
    sqlite3_close(g.db);
    g.db = nullptr;
    return -4;
  }
  return 0;
}

int ___sql_close() {
  if (!g.db) return -1;
  // On failure db stays set, so a later open returns -2 until a close succeeds.
  if (sqlite3_close(g.db) != SQLITE_OK) {
    dbgLog(dbg(), 0, "%s: Cannot close db file %s", "___sql_close", g.path.c_str());
    return -2;
  }
  g.db = nullptr;
  return 0;
}

// Prepares a statement and binds its values. Errors go to the debug log.
Stmt prepare(const std::string &sql, const std::vector<Arg> &args) {
  dbgLog(dbg(), 3, "%s : %s\n", "___sql_exec", sql.c_str());
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(g.db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    dbgLog(dbg(), 0, "%s: Cannot execute sql cmd, %s\n", "___sql_exec", sqlite3_errmsg(g.db));
    sqlite3_finalize(raw);
    return nullptr;
  }
  Stmt st(raw);
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite parameters count from 1.
    int idx = static_cast<int>(i) + 1;
    int rc;
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound strings need not outlive this
    // call.
    if (auto *s = std::get_if<std::string>(&args[i]))
      rc = sqlite3_bind_text(raw, idx, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (auto *n = std::get_if<long long>(&args[i]))
      rc = sqlite3_bind_int64(raw, idx, *n);
    else
      rc = sqlite3_bind_null(raw, idx);
    if (rc != SQLITE_OK) {
      dbgLog(dbg(), 0, "%s: Cannot execute sql cmd, %s\n", "___sql_exec", sqlite3_errmsg(g.db));
      // Returning nullptr drops st, which finalizes the statement.
      return nullptr;
    }
  }
  return st;
}

// Runs a statement that returns no rows. 0 or -1.
int ___sql_exec(const std::string &sql, const std::vector<Arg> &args = {}) {
  Stmt st = prepare(sql, args);
  if (!st) return -1;
  int rc;
  // Any rows are discarded; only a final SQLITE_DONE counts as success.
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    dbgLog(dbg(), 0, "%s: Cannot execute sql cmd, %s\n", "___sql_exec", sqlite3_errmsg(g.db));
    return -1;
  }
  return 0;
}

int ___sql_check() {
  Stmt st = prepare("SELECT version from dbm_info;", {});
  if (!st) return -1;
  int rc;
  // Every version row must lie in 1000..1999; a table with no rows passes.
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    int version = sqlite3_column_int(st.get(), 0);
    if (version < 1000 || version > 1999) {
      dbgLog(dbg(), 0, "%s: Check dbm info failed", "___sql_check");
      return -1;
    }
  }
  if (rc != SQLITE_DONE) {
    dbgLog(dbg(), 0, "%s: Cannot execute sql cmd, %s\n", "___sql_check", sqlite3_errmsg(g.db));
    return -1;
  }
  return 0;
}

std::string euiText(const uint8_t eui[8]) {
  // Room for 16 hex digits and the terminator.
  char buf[17];
  tarndEuiToStr(eui, buf, sizeof buf);
  return buf;
}

std::string keyText(const uint8_t key[16]) {
  char buf[33];
  tarndBytesToHex(key, 16, buf, sizeof buf);
  return buf;
}

// Formats one unsigned value through a printf format: "%08llx" with 0x1234 gives "00001234".
std::string fmt(const char *f, unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string num(long long v) { return std::to_string(v); }
std::string nowText() { return num(static_cast<long long>(time(nullptr))); }

// Needs both, because open is set only after dbc_init has opened the configuration database.
bool ready() { return g.open && g.db; }

// An application row with its "devices", or without them (read apart, one
// row at a time, so that they never all stand in memory at once).
enum class AppDevices { with, apart };

// Called per row when rows are handed over one at a time; the row is
// released after the call.
using RowSink = void (*)(json_object *row, void *arg);

// Declared ahead because rowToJson calls it for an application's sub-rows and it calls rowToJson
// in turn.
int fetchInto(json_object *out, int table, const dbcWhere *where, int count,
              AppDevices devices = AppDevices::with, RowSink each = nullptr, void *arg = nullptr);

// Rows of one fetch mostly repeat the previous row's value in columns such as
// class or activation: such a value is shared (json-c counts references)
// instead of stored once per row, which matters with thousands of devices.
struct SharedValues {
  // Keeps the last value handed out per column index. It is compared only with the row just
  // before, so values that alternate get a fresh object each time.
  JsonPtr last[DBC_MAX_COLUMNS];
  JsonPtr validFcnt;

  // Returns a new reference. The row holds one and the cache keeps its own, so replacing the
  // cached value later leaves earlier rows intact.
  json_object *text(int column, const char *value) {
    JsonPtr &prev = last[column];
    if (!prev || std::strcmp(json_object_get_string(prev.get()), value) != 0)
      prev.reset(json_object_new_string(value));
    return json_object_get(prev.get());
  }
  // A single true value shared by every device row of the fetch.
  json_object *validFcntTrue() {
    if (!validFcnt) validFcnt.reset(json_object_new_boolean(1));
    return json_object_get(validFcnt.get());
  }
};

// The application's "http" object from its integration row: "enable", then
// the members of the JSON kept in the config column.
void httpRowToJson(json_object *obj, const char *enable, const char *config) {
  if (enable) json_object_object_add(obj, "enable", json_object_new_string(enable));
  JsonPtr cfg(config ? json_tokener_parse(config) : nullptr);
  if (!cfg || !json_object_is_type(cfg.get(), json_type_object)) return;
  json_object *headers = nullptr, *topics = nullptr, *v = nullptr;
  json_object *lines = nullptr;
  // header_lines, as written by httpConfigText, wins over the headers object. A headers object is
  // turned back into lines such as "X-Token: abc".
  if (json_object_object_get_ex(cfg.get(), "header_lines", &lines) && json_object_is_type(lines, json_type_array)) {
    // A reference is taken because cfg releases the parsed tree on return.
    json_object_object_add(obj, "http_headers", json_object_get(lines));
  } else if (json_object_object_get_ex(cfg.get(), "headers", &headers) &&
             json_object_is_type(headers, json_type_object)) {
    json_object *arr = json_object_new_array();
    json_object_object_foreach(headers, name, value) {
      const char *text = json_object_get_string(value);
      std::string line = std::string(name) + ": " + (text ? text : "");
      json_object_array_add(arr, json_object_new_string(line.c_str()));
    }
    json_object_object_add(obj, "http_headers", arr);
  }
  // Only string topics are copied; for example, topics.uplink becomes UplinkUrl.
  if (json_object_object_get_ex(cfg.get(), "topics", &topics) && json_object_is_type(topics, json_type_object)) {
    static const char *const map[][2] = {
        {"join", "JoinUrl"}, {"uplink", "UplinkUrl"}, {"ack", "AckUrl"}, {"status", "StatusUrl"}};
    for (const auto &m : map)
      if (json_object_object_get_ex(topics, m[0], &v) && json_object_is_type(v, json_type_string))
        json_object_object_add(obj, m[1], json_object_new_string(json_object_get_string(v)));
  }
  // Copied through json_object_get_int, whatever JSON type was stored.
  if (json_object_object_get_ex(cfg.get(), "max_connection", &v))
    json_object_object_add(obj, "http_max_connection", json_object_new_int(json_object_get_int(v)));
  if (json_object_object_get_ex(cfg.get(), "max_queue", &v))
    json_object_object_add(obj, "http_max_queue", json_object_new_int(json_object_get_int(v)));
}

// Member under a key that outlives the document (the schema's names), so
// json-c keeps no copy of it: one allocation less per member of every row.
void addConstKey(json_object *obj, const char *key, json_object *val) {
  // Lets json-c use the key pointer as given.
  json_object_object_add_ex(obj, key, val, JSON_C_OBJECT_KEY_IS_CONSTANT);
}

// One result row to JSON. 0, or -1 for a column of an unknown declared
// type, -2 / -3 when a sub-query of an application row fails.
int rowToJson(sqlite3_stmt *st, int table, json_object *out, SharedValues &shared, AppDevices devs) {
  const dbcSchema &sc = schema(table);
  int n = sqlite3_column_count(st);
  // Integration rows fill the given object instead of appending to an array. If several rows
  // match, same-named members of a later row replace those of an earlier one.
  if (table == DBC_TBL_APP_INTGR) {
    const char *enable = nullptr, *config = nullptr;
    for (int i = 0; i < n; ++i) {
      const char *name = sqlite3_column_name(st, i);
      const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
      if (std::strcmp(name, col(table, 0)) == 0) enable = text;
      if (std::strcmp(name, col(table, 1)) == 0) config = text;
    }
    httpRowToJson(out, enable, config);
    return 0;
  }
  JsonPtr obj(json_object_new_object());
  std::string appId;
  // Only the first columnCount - trailing columns are exported. For applications that is 0..9,
  // leaving out description and created; for devices it is 0..11, leaving out description and
  // app_id.
  for (int i = 0; i < n && i < columnCount(table) - sc.trailing; ++i) {
    const char *name = sqlite3_column_name(st, i);
    const dbcColumn &c = sc.columns[i];
    // A result column is used only when its name starts with the schema column at the same
    // position; other columns are skipped.
    if (std::strncmp(name, c.name, std::strlen(c.name)) != 0) continue;
    // A NULL column produces no member.
    if (sqlite3_column_type(st, i) == SQLITE_NULL) continue;
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
    // The application id is kept as text for the sub-queries below.
    if (table == DBC_TBL_APP && i == 0) appId = text;
    json_object *val;
    // The declared type decides the conversion. char columns become strings, shared with the
    // previous row when equal; integer columns go through atoi; any other type fails the row with
    // -1.
    if (std::strncmp(c.type, "char", 4) == 0)
      val = shared.text(i, text);
    else if (std::strncmp(c.type, "integer", 7) == 0)
      val = json_object_new_int(std::atoi(text));
    else
      return -1;
    // A device row with a non-NULL fcnt_width also gets valid_fcnt set to true.
    if (table == DBC_TBL_DEV && std::strcmp(c.name, "fcnt_width") == 0)
      addConstKey(obj.get(), "valid_fcnt", shared.validFcntTrue());
    addConstKey(obj.get(), sc.keys[i], val);
  }
  if (table == DBC_TBL_APP) {
    json_object *http = json_object_new_object();
    addConstKey(obj.get(), "http", http);
    // These nested queries run on the same connection while the outer SELECT is still being
    // stepped.
    dbcWhere byApp[] = {{col(DBC_TBL_APP_INTGR, 3), appId.c_str()}, {col(DBC_TBL_APP_INTGR, 2), "HTTP"}};
    if (fetchInto(http, DBC_TBL_APP_INTGR, byApp, 2) != 0) return -2;
    // In apart mode, rows go out without a devices member; dbc_dev_each reads the devices later.
    if (devs == AppDevices::apart) {
      json_object_array_add(out, obj.release());
      return 0;
    }
    json_object *devices = json_object_new_array();
    addConstKey(obj.get(), "devices", devices);
    dbcWhere devOfApp[] = {{col(DBC_TBL_DEV, 13), appId.c_str()}};
    if (fetchInto(devices, DBC_TBL_DEV, devOfApp, 1) != 0) return -3;
  }
  json_object_array_add(out, obj.release());
  return 0;
}

int fetchInto(json_object *out, int table, const dbcWhere *where, int count, AppDevices devices,
              RowSink each, void *arg) {
  // Builds "SELECT * FROM t WHERE c1=? AND c2=?;", binding each condition value as text and a null
  // value as an empty string.
  std::string sql = std::string("SELECT * FROM ") + schema(table).table;
  std::vector<Arg> args;
  for (int i = 0; i < count; ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += where[i].column;
    sql += "=?";
    args.emplace_back(std::string(where[i].value ? where[i].value : ""));
  }
  sql += ";";
  Stmt st = prepare(sql, args);
  if (!st) {
    dbgLog(dbg(), 0, "%s: Cannot fetch %s", "__sql_fetch", schema(table).table);
    return -2;
  }
  // One cache per statement, so values are never shared across fetches.
  SharedValues shared;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    // The first failing row ends the fetch with -3; rows already appended stay in out.
    if (rowToJson(st.get(), table, out, shared, devices) != 0) return -3;
    // With a sink, the row just appended is handed over at index 0 and then deleted, which drops
    // the array's reference to it. This relies on out being empty at the start, as dbc_dev_each
    // ensures.
    if (each) {
      each(json_object_array_get_idx(out, 0), arg);
      json_object_array_del_idx(out, 0, 1);
    }
  }
  if (rc != SQLITE_DONE) {
    dbgLog(dbg(), 0, "%s: Cannot execute sql cmd, %s\n", "__sql_fetch", sqlite3_errmsg(g.db));
    dbgLog(dbg(), 0, "%s: Cannot fetch %s", "__sql_fetch", schema(table).table);
    return -2;
  }
  return 0;
}

int fetchAll(json_object *arr, int table) {
  // Returns -2 for a closed store or an out that is not an array; any fetch error becomes -1.
  if (!ready() || !arr || !json_object_is_type(arr, json_type_array)) return -2;
  return __sql_fetch(arr, table, nullptr, 0) == 0 ? 0 : -1;
}

// Runs a writer's statement; on failure logs the writer's message.
template <typename... A>
int writeRow(const std::string &sql, const std::vector<Arg> &args, const char *fmtMsg, A... msgArgs) {
  // The writer's message is logged only on failure, after ___sql_exec's own SQLite error.
  if (___sql_exec(sql, args) == 0) return 0;
  dbgLog(dbg(), 0, fmtMsg, msgArgs...);
  return -1;
}

// DELETE of the row whose first column holds key.
template <typename L>
int removeRow(int t, Arg key, const char *msg, const char *fn, L label) {
  // The key is bound against the table's first column.
  return writeRow(std::string("DELETE FROM ") + schema(t).table + " WHERE " + col(t, 0) + "=?;", {std::move(key)}, msg, fn,
               label);
}

// Any class other than B or C is stored as A.
const char *classText(uint32_t c) { return c == NS_CLASS_B ? "B" : c == NS_CLASS_C ? "C" : "A"; }

// The JSON kept in the config column of an HTTP-integration row.
std::string httpConfigText(const nsAppHttpIntegration &h) {
  JsonPtr root(json_object_new_object());
  json_object *topics = json_object_new_object();
  json_object_object_add(topics, "join", json_object_new_string(h.joinUrl));
  json_object_object_add(topics, "uplink", json_object_new_string(h.uplinkUrl));
  json_object_object_add(topics, "ack", json_object_new_string(h.ackUrl));
  json_object_object_add(topics, "status", json_object_new_string(h.statusUrl));
  json_object_object_add(root.get(), "topics", topics);
  json_object_object_add(root.get(), "max_connection", json_object_new_int(h.maxConnection));
  json_object_object_add(root.get(), "max_queue", json_object_new_int(h.maxQueue));
  // "headers" by name for whoever reads them so, and the lines as they were
  // given, which the next start reads back.
  json_object *headers = json_object_new_object(), *lines = json_object_new_array();
  // Stops at the first empty slot. strnlen bounds each slot, so a full slot without a terminator
  // still ends at its size.
  for (size_t i = 0; i < NS_HTTP_HEADERS && h.headers[i][0]; ++i) {
    std::string line(h.headers[i], strnlen(h.headers[i], sizeof h.headers[i]));
    json_object_array_add(lines, json_object_new_string(line.c_str()));
    // Splits at ": ", or else at the first ':'. "X-Token: abc" gives X-Token and abc, and "A:b"
    // gives A and b; a line with no colon goes only into header_lines.
    size_t sep = line.find(": "), value = sep + 2;
    if (sep == std::string::npos) value = (sep = line.find(':')) + 1;
    if (sep == std::string::npos) continue;
    json_object_object_add(headers, line.substr(0, sep).c_str(), json_object_new_string(line.c_str() + value));
  }
  json_object_object_add(root.get(), "headers", headers);
  json_object_object_add(root.get(), "header_lines", lines);
  // PLAIN drops whitespace, and NOSLASHESCAPE keeps '/' in URLs unescaped.
  return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Bounded copy of a fixed-size text field.
std::string field(const char *s, size_t size) { return std::string(s, strnlen(s, size)); }

}  // namespace

// Returns 0, or -2 when already initialised. Any other failure ends the process with _exit(1)
// instead of returning.
int dbc_init(void) {
  if (g.open) return -2;
  dbgLog(dbg(), 2, "Enter %s %s", "dbc_init", DBC_DB_PATH);
  // The dbm database is opened read-only, only to check its version.
  bool ok = ___sql_open(DBC_DBM_PATH, SQLITE_OPEN_READONLY) == 0;
  if (ok) ok = ___sql_check() == 0;
  // The close is attempted even when the check failed, and ok needs both to succeed.
  if (g.db) ok = ___sql_close() == 0 && ok;
  // The configuration database is created if it is missing.
  if (ok) ok = ___sql_open(DBC_DB_PATH, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) == 0;
  if (!ok) {
    dbgLog(dbg(), 0, "%s, sqlite init failed", "dbc_init");
    _exit(1);
  }
  g.path = DBC_DB_PATH;
  g.open = true;
  return 0;
}

int dbc_deinit(void) {
  if (!g.open) return -2;
  // A failed close leaves the store marked open.
  if (___sql_close() != 0) return -1;
  g.open = false;
  g.path.clear();
  return 0;
}

int dbc_app_fetch(json_object *arr) { return fetchAll(arr, DBC_TBL_APP); }

// Returns applications with their http object but no devices. Paired with dbc_dev_each per
// application, it keeps device rows out of memory all at once.
int dbc_app_fetch_apart(json_object *arr) {
  if (!ready() || !arr || !json_object_is_type(arr, json_type_array)) return -2;
  return fetchInto(arr, DBC_TBL_APP, nullptr, 0, AppDevices::apart) == 0 ? 0 : -1;
}

int dbc_dev_each(uint32_t appId, void (*each)(json_object *dev, void *arg), void *arg) {
  if (!ready() || !each) return -2;
  std::string id = num(appId);
  dbcWhere devOfApp[] = {{col(DBC_TBL_DEV, 13), id.c_str()}};
  JsonPtr one(json_object_new_array());
  // The one-element array holds at most one device row at a time; each receives it before it is
  // dropped.
  return fetchInto(one.get(), DBC_TBL_DEV, devOfApp, 1, AppDevices::with, each, arg) == 0 ? 0 : -1;
}
int dbc_gw_fetch(json_object *arr) { return fetchAll(arr, DBC_TBL_EXT_GW); }
int dbc_mcg_fetch(json_object *arr) { return fetchAll(arr, DBC_TBL_MCAST_GROUP); }

int __sql_fetch(json_object *out, int table, const dbcWhere *where, int count) {
  // Returns -2 for a closed store, a null out, a table outside 0..DBC_TBL_COUNT-1, a negative
  // count, or conditions with no where array.
  if (!ready() || !out || table < 0 || table >= DBC_TBL_COUNT || count < 0 || (count > 0 && !where)) return -2;
  return fetchInto(out, table, where, count);
}

int __sql_begin(void) {
  if (!ready()) return -2;
  // Writers use this same connection, so their statements until commit join the transaction.
  if (___sql_exec("BEGIN;") == 0) return 0;
  dbgLog(dbg(), 0, "%s: Cannot begin transaction", "__sql_begin");
  return -1;
}

int __sql_commit(void) {
  if (!ready()) return -2;
  if (___sql_exec("COMMIT;") == 0) return 0;
  dbgLog(dbg(), 0, "%s: Cannot commit transaction", "__sql_commit");
  // Leave no transaction open behind a failed commit.
  if (!sqlite3_get_autocommit(g.db)) ___sql_exec("ROLLBACK;");
  return -1;
}

int __sql_dev_add(const nsMoteSettings *dev, uint32_t appId) {
  if (!ready() || !dev) return -2;
  const int t = DBC_TBL_DEV;
  std::string eui = euiText(dev->devEui);
  // Fourteen placeholders, one per tarnd_conf_dev column in schema order, with app_id last.
  std::string sql = std::string("INSERT INTO ") + schema(t).table + " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
  // ktrp is stored as decimal text. Only NS_MAC_1_0_3 stores "1.0.3" and every other version
  // stores "1.0.2"; regParamsRev 1 stores "B" and anything else "A".
  return writeRow(sql,
               {eui, field(dev->name, sizeof dev->name), std::string(classText(dev->moteClass)),
                std::string(dev->joinMode == NS_JOIN_ABP ? "ABP" : "OTAA"), keyText(dev->appKey),
                fmt("%08llx", dev->abpDevAddr), keyText(dev->abpNwkSKey), keyText(dev->abpAppSKey),
                std::string(dev->fcntWidth == NS_FCNT_16 ? "16" : "32"), num(dev->ktrp),
                std::string(dev->macVersion == NS_MAC_1_0_3 ? "1.0.3" : "1.0.2"),
                std::string(dev->regParamsRev == 1 ? "B" : "A"), field(dev->desc, sizeof dev->desc),
                static_cast<long long>(appId)},
               "%s: Cannot add dev-%s", "__sql_dev_add", eui.c_str());
}

int __sql_dev_update(const nsMoteSettings *dev, uint32_t mask) {
  if (!ready() || !dev) return -2;
  const int t = DBC_TBL_DEV;
  // Columns in the order they are written, with the mask bit of each.
  const std::pair<uint32_t, std::pair<int, std::string>> cols[] = {
      {NS_MOTE_UPD_NAME, {1, field(dev->name, sizeof dev->name)}},
      {NS_MOTE_UPD_CLASS, {2, classText(dev->moteClass)}},
      {NS_MOTE_UPD_JOINMODE, {3, dev->joinMode == NS_JOIN_ABP ? "ABP" : "OTAA"}},
      {NS_MOTE_UPD_APPKEY, {4, keyText(dev->appKey)}},
      {NS_MOTE_UPD_DEVADDR, {5, fmt("%08llx", dev->abpDevAddr)}},
      {NS_MOTE_UPD_NWKSKEY, {6, keyText(dev->abpNwkSKey)}},
      {NS_MOTE_UPD_APPSKEY, {7, keyText(dev->abpAppSKey)}},
      {NS_MOTE_UPD_FCNTWIDTH, {8, dev->fcntWidth == NS_FCNT_16 ? "16" : "32"}},
      {NS_MOTE_UPD_MACVER, {10, dev->macVersion == NS_MAC_1_0_3 ? "1.0.3" : "1.0.2"}},
      {NS_MOTE_UPD_REGREV, {11, dev->regParamsRev == 1 ? "B" : "A"}},
      {NS_MOTE_UPD_DESC, {12, field(dev->desc, sizeof dev->desc)}},
  };
  std::string eui = euiText(dev->devEui);
  std::string sql = std::string("UPDATE ") + schema(t).table + " SET ";
  std::vector<Arg> args;
  // With mask NAME|DESC this builds "UPDATE tarnd_conf_dev SET dev_name=?,description=? WHERE
  // dev_eui=?;". ktrp_enable and app_id have no bit, so this call never changes them.
  for (const auto &[bit, c] : cols) {
    if (!(mask & bit)) continue;
    if (!args.empty()) sql += ",";
    sql += std::string(col(t, c.first)) + "=?";
    args.emplace_back(c.second);
  }
  if (args.empty()) return 0;  // nothing selected
  sql += std::string(" WHERE ") + col(t, 0) + "=?;";
  args.emplace_back(eui);
  return writeRow(sql, args, "%s: Cannot update dev-%s", "__sql_dev_update", eui.c_str());
}

int __sql_dev_remove(const uint8_t devEui[8]) {
  if (!ready() || !devEui) return -2;
  std::string eui = euiText(devEui);
  return removeRow(DBC_TBL_DEV, eui, "%s: Cannot remove dev-%s", "__sql_dev_remove", eui.c_str());
}

int __sql_app_add(const nsApplication *app) {
  if (!ready() || !app) return -2;
  const int t = DBC_TBL_APP;
  const nsAppIntegration &in = app->intgr;
  // Twelve values in column order; created is the current Unix time as text.
  std::string sql = std::string("INSERT INTO ") + schema(t).table + " VALUES(?,?,?,?,?,?,?,?,?,?,?,?);";
  int rc = writeRow(sql,
                 {static_cast<long long>(app->id), field(app->name, sizeof app->name),
                  static_cast<long long>(app->authMode), keyText(app->key), euiText(app->eui), num(app->autoAdd),
                  std::string(in.dataEncode == NS_ENCODE_HEXSTR ? "hexstr" : "base64"),
                  std::string(in.payloadFormat == NS_PAYLOAD_CAYENNE ? "cayenneLPP" : "none"),
                  num(in.dataObjOnly), num(in.reportRadioInfo), field(app->desc, sizeof app->desc), nowText()},
                 "%s: Cannot add app-%d", "__sql_app_add", static_cast<int>(app->id));
  // The HTTP integration row is inserted only after the application row succeeds, and its result
  // is returned.
  return rc == 0 ? __sql_app_intgr_http_add(app) : rc;
}

int __sql_app_intgr_http_add(const nsApplication *app) {
  if (!ready() || !app) return -2;
  const int t = DBC_TBL_APP_INTGR;
  std::string sql = std::string("INSERT INTO ") + schema(t).table + " VALUES(?,?,?,?);";
  return writeRow(sql,
               {num(app->intgr.http.enable), httpConfigText(app->intgr.http), std::string("HTTP"),
                static_cast<long long>(app->id)},
               "%s: Cannot add intgr_http-%d", "__sql_app_intgr_http_add", static_cast<int>(app->id));
}

int __sql_app_update(const nsApplication *app) {
  if (!ready() || !app) return -2;
  const int t = DBC_TBL_APP;
  const nsAppIntegration &in = app->intgr;
  std::string sql = std::string("UPDATE ") + schema(t).table + " SET ";
  // Sets columns 1..10, app_name through description; app_id is the key and created keeps its
  // value.
  for (int i = 1; i <= 10; ++i) sql += std::string(i > 1 ? "," : "") + col(t, i) + "=?";
  sql += std::string(" WHERE ") + col(t, 0) + "=?;";
  int rc = writeRow(sql,
                 {field(app->name, sizeof app->name), static_cast<long long>(app->authMode), keyText(app->key),
                  euiText(app->eui), num(app->autoAdd),
                  std::string(in.dataEncode == NS_ENCODE_HEXSTR ? "hexstr" : "base64"),
                  std::string(in.payloadFormat == NS_PAYLOAD_CAYENNE ? "cayenneLPP" : "none"),
                  num(in.dataObjOnly), num(in.reportRadioInfo), field(app->desc, sizeof app->desc),
                  static_cast<long long>(app->id)},
                 "%s: Cannot update app-%d", "__sql_app_update", static_cast<int>(app->id));
  // The integration update runs only when the application update succeeded.
  return rc == 0 ? __sql_app_intgr_http_update(app) : rc;
}

int __sql_app_intgr_http_update(const nsApplication *app) {
  if (!ready() || !app) return -2;
  const int t = DBC_TBL_APP_INTGR;
  std::string sql = std::string("UPDATE ") + schema(t).table + " SET " + col(t, 0) + "=?," + col(t, 1) +
                    "=? WHERE " + col(t, 2) + "=? AND " + col(t, 3) + "=?;";
  int rc = writeRow(sql,
                    {num(app->intgr.http.enable), httpConfigText(app->intgr.http), std::string("HTTP"),
                     static_cast<long long>(app->id)},
                    "%s: Cannot update intgr_http-%d", "__sql_app_intgr_http_update", static_cast<int>(app->id));
  // An application stored without its integration row would otherwise lose
  // every later change of its HTTP settings.
  if (rc == 0 && sqlite3_changes(g.db) == 0) return __sql_app_intgr_http_add(app);
  return rc;
}

int __sql_app_remove(int appId) {
  // Ids below 1 are refused. Only the application row is deleted, unlike __sql_app_purge.
  if (!ready() || appId < 1) return -2;
  return removeRow(DBC_TBL_APP, static_cast<long long>(appId), "%s: Cannot remove app-%d", "__sql_app_remove", appId);
}

int __sql_gw_add(const uint8_t eui[8], const char *name, const char *description) {
  if (!ready() || !eui) return -2;
  const int t = DBC_TBL_EXT_GW;
  std::string e = euiText(eui);
  // A null name or description is stored as an empty string.
  return writeRow(std::string("INSERT INTO ") + schema(t).table + " VALUES(?,?,?,?);",
               {e, std::string(name ? name : ""), std::string(description ? description : ""), nowText()},
               "%s: Cannot add gw-%s", "__sql_gw_add", e.c_str());
}

int __sql_gw_update(const uint8_t eui[8], const char *name, const char *description) {
  if (!ready() || !eui) return -2;
  const int t = DBC_TBL_EXT_GW;
  std::string e = euiText(eui);
  return writeRow(std::string("UPDATE ") + schema(t).table + " SET " + col(t, 1) + "=?," + col(t, 2) + "=? WHERE " +
                   col(t, 0) + "=?;",
               {std::string(name ? name : ""), std::string(description ? description : ""), e},
               "%s: Cannot update gw-%s", "__sql_gw_update", e.c_str());
}

int __sql_gw_remove(const uint8_t eui[8]) {
  if (!ready() || !eui) return -2;
  std::string e = euiText(eui);
  return removeRow(DBC_TBL_EXT_GW, e, "%s: Cannot remove gw-%s", "__sql_gw_remove", e.c_str());
}

namespace {
// mc_name .. description of a multicast-group row.
std::vector<Arg> mcgValues(const nsMcastGroup *m) {
  // mcClass 1 stores "B" and anything else "C"; freq is stored as decimal text.
  return {field(m->name, sizeof m->name), std::string(m->mcClass == 1 ? "B" : "C"), num(m->periodicity),
          fmt("%llu", m->freq), num(m->dr), fmt("%08llx", m->devAddr), keyText(m->nwkSKey), keyText(m->appSKey),
          field(m->desc, sizeof m->desc)};
}
}  // namespace

int __sql_mcg_add(const nsMcastGroup *mcg) {
  if (!ready() || !mcg) return -2;
  const int t = DBC_TBL_MCAST_GROUP;
  // id, the nine values of mcgValues, then created: 11 values for 11 columns.
  std::vector<Arg> args{static_cast<long long>(mcg->id)};
  for (auto &a : mcgValues(mcg)) args.push_back(a);
  args.emplace_back(nowText());
  return writeRow(std::string("INSERT INTO ") + schema(t).table + " VALUES(?,?,?,?,?,?,?,?,?,?,?);", args,
               "%s: Cannot add mcg-%d", "__sql_mcg_add", static_cast<int>(mcg->id));
}

int __sql_mcg_update(const nsMcastGroup *mcg) {
  if (!ready() || !mcg) return -2;
  const int t = DBC_TBL_MCAST_GROUP;
  std::string sql = std::string("UPDATE ") + schema(t).table + " SET ";
  // Sets columns 1..9, mc_name through description, matching the order of mcgValues.
  for (int i = 1; i <= 9; ++i) sql += std::string(i > 1 ? "," : "") + col(t, i) + "=?";
  sql += std::string(" WHERE ") + col(t, 0) + "=?;";
  std::vector<Arg> args = mcgValues(mcg);
  args.emplace_back(static_cast<long long>(mcg->id));
  return writeRow(sql, args, "%s: Cannot update mcg-%d", "__sql_mcg_update", static_cast<int>(mcg->id));
}

int __sql_mcg_remove(int mcId) {
  if (!ready() || mcId < 1) return -2;
  return removeRow(DBC_TBL_MCAST_GROUP, static_cast<long long>(mcId), "%s: Cannot remove mcg-%d", "__sql_mcg_remove",
                   mcId);
}

int __sql_app_intgr_mqtt_set(int appId, int enable, const char *config) {
  if (!ready() || appId < 1 || !config) return -2;
  const int t = DBC_TBL_APP_INTGR;
  // One argument list fits both statements: enable, config, type, app_id is the SET-then-WHERE
  // order of the UPDATE and also the column order of the INSERT.
  std::vector<Arg> args{num(enable), std::string(config), std::string("MQTT"), static_cast<long long>(appId)};
  int rc = writeRow(std::string("UPDATE ") + schema(t).table + " SET " + col(t, 0) + "=?," + col(t, 1) + "=? WHERE " +
                        col(t, 2) + "=? AND " + col(t, 3) + "=?;",
                    args, "%s: Cannot update intgr_mqtt-%d", "__sql_app_intgr_mqtt_set", appId);
  // An UPDATE that matched no row leaves sqlite3_changes at 0; only then is the row inserted.
  if (rc != 0 || sqlite3_changes(g.db) != 0) return rc;
  return writeRow(std::string("INSERT INTO ") + schema(t).table + " VALUES(?,?,?,?);", args,
                  "%s: Cannot add intgr_mqtt-%d", "__sql_app_intgr_mqtt_set", appId);
}

int __sql_app_purge(int appId) {
  if (!ready() || appId < 1) return -2;
  // One savepoint: the application's rows go together or not at all.
  if (___sql_exec("SAVEPOINT app_purge;") != 0) return -1;
  const long long id = appId;
  int rc = 0;
  // Devices and integration rows go before the application row. After the first failure, the
  // remaining tables are skipped.
  for (int t : {DBC_TBL_DEV, DBC_TBL_APP_INTGR, DBC_TBL_APP}) {
    const char *idCol = t == DBC_TBL_APP ? col(t, 0) : t == DBC_TBL_DEV ? col(t, 13) : col(t, 3);
    if (rc == 0)
      rc = writeRow(std::string("DELETE FROM ") + schema(t).table + " WHERE " + idCol + "=?;", {id},
                    "%s: Cannot remove rows of app-%d from %s", "__sql_app_purge", appId, schema(t).table);
  }
  // ROLLBACK TO undoes the deletes but keeps the savepoint, so RELEASE is still needed to end it.
  // Outside a transaction, that release also commits.
  if (rc != 0) ___sql_exec("ROLLBACK TO app_purge;");
  ___sql_exec("RELEASE app_purge;");
  return rc;
}
