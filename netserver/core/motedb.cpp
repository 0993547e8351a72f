// Device-session store on SQLite with its backup chain.
#include "motedb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbg.h"
#include "evloop.h"
#include "internal.h"
#include "module.h"
#include "nsrecords.h"
#include "tarnd.h"

namespace {

// A group commits this long after its first row was marked, or at once when
// it holds kGroupMaxRows; events wait for it meanwhile.
constexpr unsigned kGroupHoldUsec = 2000;
// Once the group holds this many rows, the next dispatchGuard call commits it at once instead of
// holding events until the group timer fires.
constexpr size_t kGroupMaxRows = 256;

// One column as name and SQL type; createStatement joins them into CREATE TABLE, and dbCheckColumn
// uses the same pairs for ALTER TABLE.
struct dbColumn {
  const char *name;
  const char *type;
};

// dbCheckColumn adds missing columns in this order, each after its predecessor here, so new
// columns belong at the end. SQLite does not enforce the char(n) lengths; the encoders below
// decide the real text widths.
constexpr dbColumn kMoteColumns[] = {
    {"DevEUI", "char(8) PRIMARY KEY NOT NULL"},
    {"DevAddr", "char(4) NOT NULL UNIQUE"},
    {"NwksKey", "char(16)"},
    {"AppsKey", "char(16)"},
    {"fCntUp", "char(4)"},
    {"fCntDown", "char(4)"},
    {"LastSeen", "char(4)"},
    {"Channel", "char(256)"},
    {"ChanMask", "char(12)"},
    {"ChanMaskCtrl", "char(1)"},
    {"GatewayID", "char(8)"},
    {"MoteSession0", "char(32)"},
    {"MoteStatUplink", "INTEGER"},
    {"MoteStatDownlink", "INTEGER"},
    {"MoteStatLost", "INTEGER"},
    {"MoteStatRSSI", "char(56)"},
    {"MoteStatSNR", "char(64)"},
    {"MoteStatDR", "char(64)"},
    {"ClassBEnable", "char(1)"},
    {"ClassBPingSlotPeriod", "char(1)"},
    {"ClassBPingSlotFreq", "char(4)"},
    {"ClassBPingSlotDr", "char(1)"},
    {"ClassBBeaconFreq", "char(4)"},
    {"DevNonces", "char(120)"},
};
// Element count of kMoteColumns: 24 columns, walked by dbCheckColumn and passed to createTable.
constexpr int kMoteColumnCount = sizeof kMoteColumns / sizeof kMoteColumns[0];

// dbSqliteInit passes the literal 2 as this table's column count, so it must change together with
// this array.
constexpr dbColumn kMcastColumns[] = {
    {"ID", "char(4) PRIMARY KEY NOT NULL"},
    {"Fcnt_Down", "char(4)"},
};

// dbSqliteInit passes the literal 5 as this table's column count, so it must change together with
// this array.
constexpr dbColumn kEgwColumns[] = {
    {"gw_eui", "char(8) PRIMARY KEY NOT NULL UNIQUE"},
    {"last_seen", "char(8)"},
    {"latitude", "char(16)"},
    {"longitude", "char(16)"},
    {"altitude", "char(8)"},
};

// Only bytes 0..15 carry fields (see rawSession0); the rest are zero, and the stored text is 64
// hex characters.
constexpr size_t kSession0Len = 32;
constexpr int kCacheKiB = 512;  // page cache of the working file
constexpr uint8_t kSession0UpSinceJoin = 0x01;  // byte 15

// All state of the store, in the single static instance D, so every field starts zero or empty
// before dbSqliteInit.
struct dbState {
  dbgModule *dbg;
  sqlite3 *db;
  // True only after dbSqliteInit has opened the file and created the tables; D.db can be non-null
  // while this is still false, during start-up.
  bool open;
  std::string workPath;
  std::string backupPath;
  // Backup interval from dbBackupPeriod, handed to evloopTimeoutRegister for the backup timer each
  // time it is armed.
  unsigned period;
  evloopTimeout backupTimer;
  // Process ID of the latest backup child that dbBackup forked.
  pid_t backupPid;
  // Compiled statements by SQL text: every device's session is written after
  // each uplink, and compiling the text each time cost as much as running it.
  std::unordered_map<std::string, sqlite3_stmt *> stmts;
  // Kept outside stmts because writeRow binds stack texts with SQLITE_STATIC; prepared lazily by
  // writeRow and finalized by closeWork.
  sqlite3_stmt *updateStmt;  // the session row's UPDATE, the one hot statement
  // Devices whose rows the next group commit writes, and the timeout that
  // commits them kGroupHoldUsec after the first was marked.
  std::vector<nsMote *> group;
  // Armed by groupMark when the first device joins an empty group, cancelled by commitGroup.
  evloopTimeout groupTimer;
  // rowTextFill copies this into each RowText, so after the store is reopened every row hashes
  // differently and its first write is not skipped.
  uint32_t opened;  // counts openings: a row digest holds for one only
};

dbState D;

// Fetches the "db" debug module on first use and caches it in D.dbg.
dbgModule *dbg()
{
  if (!D.dbg)
    D.dbg = dbgModuleGet("db");
  return D.dbg;
}

// ---- encodings -------------------------------------------------------------


// Lowercase hex of `n` bytes into `out` (2n + 1 bytes).
char *hexInto(char *out, const uint8_t *bytes, size_t n)
{
  // Each byte gives two digits, high nibble first: {0x0a, 0xff} becomes "0aff".
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  out[2 * n] = '\0';
  return out;
}

// `digits` lowercase hex digits of v, most significant first, into `out`
// (digits + 1 bytes): what "%0<digits>x" gives, without printf's cost on a
// path that runs for every uplink.
char *hexNumInto(char *out, uint32_t v, int digits)
{
  static const char hex[] = "0123456789abcdef";
  // Fills from the right, one nibble per digit; bits above the requested width are dropped: v =
  // 0x12345 with 4 digits gives "2345", v = 0x1a2b with 8 digits gives "00001a2b".
  for (int i = digits - 1; i >= 0; i--, v >>= 4)
    out[i] = hex[v & 0xF];
  out[digits] = '\0';
  return out;
}

// A device without an address (not joined yet) stores "-" and its DevEUI:
// DevAddr is unique in the table, and such devices must not collide.
constexpr size_t kDevAddrTextLen = 18;
char *devAddrInto(char *out, const nsMote *m)
{
  // A joined device is stored as eight hex digits of its address, e.g. 0x26011bda as "26011bda".
  if (!nsDevAddrIsNone(m->devAddr))
    return hexNumInto(out, m->devAddr, 8);
  out[0] = '-';
  // Writes the DevEUI text after the '-', in at most kDevAddrTextLen - 1 bytes, so the whole value
  // fits kDevAddrTextLen bytes with its terminator.
  tarndEuiToStr(m->cfg.devEui, out + 1, kDevAddrTextLen - 1);
  return out;
}

// The DevNonce history, oldest first: "%04x" nonce and "%08x" time each.
constexpr size_t kNonceTextLen = 12;
// Empty text when the device has no rare record; otherwise 12 characters per entry, so `out` needs
// 12 * count + 1 bytes.
char *devNoncesInto(char *out, const nsMote *m)
{
  char *p = out;
  *p = '\0';
  const nsMoteRare *r = m->rare;
  if (!r)
    return out;
  // Until the ring is full the oldest entry is slot 0; once full it is the slot written next, e.g.
  // with devNonceNext 3 the text starts at slot 3 and wraps round to slot 2.
  const int start = r->devNonceCount < NS_DEVNONCE_HISTORY ? 0 : r->devNonceNext;
  for (int i = 0; i < r->devNonceCount; i++, p += kNonceTextLen) {
    const nsDevNonce &h = r->devNonces[(start + i) % NS_DEVNONCE_HISTORY];
    hexNumInto(p, h.devNonce, 4);
    hexNumInto(p + 4, uint32_t(h.seen), 8);
  }
  return out;
}

void devNoncesRestore(nsMote *m, const std::string &text)
{
  // Only whole 12-character entries count, capped at the history size: a 30-character text
  // restores 2 entries and ignores the last 6 characters.
  const size_t n = std::min(text.size() / kNonceTextLen, size_t(NS_DEVNONCE_HISTORY));
  if (n == 0)
    return;
  // Reached only with at least one entry, so an empty or short column never fetches the rare
  // record.
  nsMoteRare *r = nsMoteRareGet(m);
  for (size_t i = 0; i < n; i++) {
    const std::string one = text.substr(i * kNonceTextLen, kNonceTextLen);
    r->devNonces[i].devNonce = uint16_t(strtoul(one.substr(0, 4).c_str(), nullptr, 16));
    r->devNonces[i].seen = time_t(strtoul(one.substr(4).c_str(), nullptr, 16));
  }
  r->devNonceCount = uint8_t(n);
  r->devNonceNext = 0;  // oldest first: slot 0 goes next once full
}

// The format attribute lets the compiler check fmt's arguments against the format string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
  // Output longer than 63 characters is cut off by vsnprintf; the callers' formats stay well below
  // that.
  char buf[64];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string hexLower(const uint8_t *bytes, size_t n)
{
  // The string is sized to the 2n digits; hexInto's terminator lands in the string's own
  // terminating slot.
  std::string s(n * 2, '\0');
  hexInto(s.data(), bytes, n);
  return s;
}

std::string euiText(const uint8_t eui[8])
{
  // Sixteen characters and a terminator, the size tarndEuiToStr is given here and in RowText.
  char buf[17];
  tarndEuiToStr(eui, buf, sizeof buf);
  return buf;
}

// Little-endian: 0x04030201 is stored as bytes 01 02 03 04.
void put32(uint8_t *p, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = uint8_t(v >> (8 * i));
}

// Inverse of put32; the top byte is widened to uint32_t before the shift by 24.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Seven bytes per channel: frequency (4, little-endian), drRange, flags and one byte left zero by
// the memset.
void rawChannels(const nsMote *m, uint8_t (&raw)[DB_CHANNEL_STORAGE])
{
  memset(raw, 0, sizeof raw);
  for (int i = 0; i < NS_MOTE_CHANNELS; i++) {
    uint8_t *p = raw + 7 * i;
    put32(p, m->channels[i].freq);
    p[4] = m->channels[i].drRange;
    p[5] = m->channels[i].flags;
  }
}

std::string encodeChannels(const nsMote *m)
{
  uint8_t raw[DB_CHANNEL_STORAGE];
  rawChannels(m, raw);
  return hexLower(raw, sizeof raw);
}

// Decodes only whole 7-byte records within the `n` bytes read: n = 20 restores channels 0 and 1,
// and later channels keep their in-memory values.
void decodeChannels(nsMote *m, const uint8_t *raw, int n)
{
  for (int i = 0; i < NS_MOTE_CHANNELS && 7 * (i + 1) <= n; i++) {
    const uint8_t *p = raw + 7 * i;
    m->channels[i].freq = get32(p);
    m->channels[i].drRange = p[4];
    m->channels[i].flags = p[5];
  }
}

// Layout: bytes 0..6 single-byte settings, 7..10 rx2Freq, 11..14 rxDelay1, 15 flags.
void rawSession0(const nsMote *m, uint8_t (&raw)[kSession0Len])
{
  memset(raw, 0, sizeof raw);
  raw[0] = m->dr;
  raw[1] = m->txPowerIdx;
  raw[2] = m->rx1DrOffset;
  raw[3] = m->rx2Dr;
  raw[4] = m->upDwell;
  raw[5] = m->dnDwell;
  raw[6] = m->maxEirp;
  put32(raw + 7, m->rx2Freq);
  put32(raw + 11, m->rxDelay1);
  raw[15] = m->upSinceJoin ? kSession0UpSinceJoin : 0;
}

std::string encodeSession0(const nsMote *m)
{
  uint8_t raw[kSession0Len];
  rawSession0(m, raw);
  return hexLower(raw, sizeof raw);
}

// `n` is the number of bytes decoded from the stored text; fields lying beyond it keep their
// current values, e.g. n = 11 sets rx2Freq but leaves rxDelay1 and upSinceJoin alone.
void decodeSession0(nsMote *m, const uint8_t *raw, int n)
{
  if (n > 0) m->dr = raw[0];
  if (n > 1) m->txPowerIdx = raw[1];
  if (n > 2) m->rx1DrOffset = raw[2];
  if (n > 3) m->rx2Dr = raw[3];
  if (n > 4) m->upDwell = raw[4];
  if (n > 5) m->dnDwell = raw[5];
  if (n > 6) m->maxEirp = raw[6];
  if (n >= 11) m->rx2Freq = get32(raw + 7);
  if (n >= 15) m->rxDelay1 = get32(raw + 11);
  if (n > 15) m->upSinceJoin = (raw[15] & kSession0UpSinceJoin) != 0;
}

template <size_t N>
char *binsInto(char *out, const uint32_t (&bins)[N])
{
  // Four little-endian bytes per bin, so the text is 8 hex digits per bin and `out` needs 8N + 1
  // bytes.
  uint8_t raw[N * 4];
  for (size_t i = 0; i < N; i++)
    put32(raw + 4 * i, bins[i]);
  return hexInto(out, raw, sizeof raw);
}

template <size_t N>
std::string encodeBins(const uint32_t (&bins)[N])
{
  std::string s(N * 8, '\0');
  binsInto(s.data(), bins);
  return s;
}

template <size_t N>
void decodeBins(uint32_t (&bins)[N], const uint8_t *raw, int n)
{
  // Only bins whose four bytes lie within `n` are set; the rest keep their values.
  for (size_t i = 0; i < N && int(4 * (i + 1)) <= n; i++)
    bins[i] = get32(raw + 4 * i);
}

std::string encodeChanMask(const nsMote *m)
{
  // Six words of four hex digits each: the 24-character text that restoreRow requires.
  return fmt("%04x%04x%04x%04x%04x%04x", m->chanMask[0], m->chanMask[1], m->chanMask[2],
             m->chanMask[3], m->chanMask[4], m->chanMask[5]);
}

// ---- statements ------------------------------------------------------------

// A cached statement in use; reset on release so that it holds no lock and
// keeps no bound copy of key material.
struct Stmt {
  // Borrowed from D.stmts, which owns it; only closeWork finalizes it.
  sqlite3_stmt *st = nullptr;
  ~Stmt()
  {
    if (st) {
      // Ends the statement so its read or write lock is released, then drops the bound texts.
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

// A bound value: text or integer.
struct Val {
  // Chooses sqlite3_bind_int64 or sqlite3_bind_text in prepare.
  bool isInt;
  std::string text;
  int64_t num;
  Val(std::string s) : isInt(false), text(std::move(s)), num(0) {}
  Val(const char *s) : isInt(false), text(s), num(0) {}
  // Callers pass integers as int64_t so this constructor, and not a text one, is chosen.
  Val(int64_t n) : isInt(true), num(n) {}
};

void logFailure(const char *func, int line, const char *sql)
{
  dbgLog(dbg(), 0, "%s, %s at line %d : %s", func, D.db ? sqlite3_errmsg(D.db) : "not open", line,
         sql);
}

// Prepares and binds `sql`; false (logged) on failure.
bool prepare(Stmt &s, const char *func, int line, const std::string &sql, const std::vector<Val> &vals)
{
  // Statements are cached by their exact SQL text, so the same text with other bound values reuses
  // one compiled statement.
  if (!D.open)
    return false;
  auto it = D.stmts.find(sql);
  if (it != D.stmts.end()) {
    s.st = it->second;
  } else {
    // A failed compile is finalized and not cached, so the next call tries again.
    if (sqlite3_prepare_v2(D.db, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s.st);
      s.st = nullptr;
      logFailure(func, line, sql.c_str());
      return false;
    }
    D.stmts.emplace(sql, s.st);
  }
  // Bind positions are 1-based; SQLITE_TRANSIENT makes SQLite copy each text because the Val
  // vector dies when the caller returns.
  for (size_t i = 0; i < vals.size(); i++) {
    const Val &v = vals[i];
    if (v.isInt)
      sqlite3_bind_int64(s.st, int(i + 1), v.num);
    else
      sqlite3_bind_text(s.st, int(i + 1), v.text.c_str(), int(v.text.size()), SQLITE_TRANSIENT);
  }
  // sqlite3_expanded_sql shows the SQL with its bound values, and is built only at debug level.
  if (dbg()->level >= dbgLevelDebug) {
    char *expanded = sqlite3_expanded_sql(s.st);
    dbgLog(dbg(), dbgLevelDebug, "%s : SQL %s", func, expanded ? expanded : sql.c_str());
    sqlite3_free(expanded);
  }
  return true;
}

// Runs a statement without result rows; 0 or -1.
int execute(const char *func, int line, const std::string &sql, const std::vector<Val> &vals)
{
  Stmt s;
  if (!prepare(s, func, line, sql, vals))
    return -1;
  int rc;
  // Any result rows are stepped through and discarded; only the final code decides success.
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    logFailure(func, line, sql.c_str());
    return -1;
  }
  return 0;
}

// The braces build the Val vector from the arguments, and the call site's function and line go to
// the failure log.
#define DB_EXEC(sql, ...) execute(__func__, __LINE__, (sql), {__VA_ARGS__})

int execRaw(const char *sql, char **err)
{
  return sqlite3_exec(D.db, sql, nullptr, nullptr, err);
}

// Example: columns {a int, b text} on table t give "CREATE TABLE IF NOT EXISTS t(a int,b text,);"
// before the last comma becomes ')'.
std::string createStatement(const char *table, const dbColumn *cols, size_t n)
{
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table + "(";
  for (size_t i = 0; i < n; i++)
    sql += std::string(cols[i].name) + " " + cols[i].type + ",";
  sql.back() = ')';
  sql += ";";
  return sql;
}

// ---- files -----------------------------------------------------------------

off_t fileSize(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size : -1;
}

// A file that SQLite opens and checks as a whole database. `writable` lets
// SQLite roll back a hot journal first (the working file after a crash).
bool validDatabase(const char *path, bool writable = false)
{
  // A missing file (-1) or an empty one (0) is rejected before SQLite sees it; an empty file would
  // open as a valid empty database.
  if (fileSize(path) <= 0)
    return false;
  sqlite3 *db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path, &db, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    // A healthy database gives exactly one row, "ok"; any other first row means damage.
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char *res = sqlite3_column_text(st, 0);
      ok = res && strcmp(reinterpret_cast<const char *>(res), "ok") == 0;
    }
    sqlite3_finalize(st);
  }
  // Closed even when the open failed, since sqlite3_open_v2 can still allocate a handle.
  sqlite3_close(db);
  return ok;
}

// Statements must be finalized before the connection can close.
void closeWork()
{
  // Every cached statement and the update statement are finalized before the connection is closed.
  for (auto &entry : D.stmts)
    sqlite3_finalize(entry.second);
  D.stmts.clear();
  sqlite3_finalize(D.updateStmt);
  D.updateStmt = nullptr;
  sqlite3_close(D.db);
  D.db = nullptr;
}

int openWork()
{
  // sqlite3_open creates the file when it is missing.
  if (sqlite3_open(D.workPath.c_str(), &D.db) == SQLITE_OK) {
    // A reader of the file (the backup copy, a shell) holds it only briefly;
    // a commit waits for it rather than losing the group.
    sqlite3_busy_timeout(D.db, 2000);
    // The rows are read once at start-up and then written in scattered
    // groups: the default 2 MB cache held mostly start-up pages. What stays
    // hot, the trees' upper pages and a group's own pages, fits in much less.
    char pragma[48];
    snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%d;", kCacheKiB);
    sqlite3_exec(D.db, pragma, nullptr, nullptr, nullptr);
    return 0;
  }
  // sqlite3_open can leave a handle behind on failure; it is closed and D.db cleared.
  sqlite3_close(D.db);
  D.db = nullptr;
  return -1;
}

// Deletes the working file and opens an empty one in its place: every stored row is lost, and the
// tables must be created again.
int dbRecreateDBFile()
{
  dbgLog(dbg(), 0, "%s", __func__);
  closeWork();
  unlink(D.workPath.c_str());
  if (openWork() != 0) {
    dbgLog(dbg(), 0, "%s: Create new db file %s - ERROR, QUIT", __func__, D.workPath.c_str());
    return -1;
  }
  return 0;
}

// 0 when the table exists or was created; on failure the file is recreated once and the statement
// tried again.
int createTable(const char *table, const dbColumn *cols, size_t n, const char *failMsg)
{
  const std::string sql = createStatement(table, cols, n);
  dbgLog(dbg(), 2, "%s : %s", __func__, sql.c_str());
  char *err = nullptr;
  if (execRaw(sql.c_str(), &err) == SQLITE_OK)
    return 0;
  dbgLog(dbg(), 0, failMsg, __func__, err ? err : "");
  sqlite3_free(err);
  if (dbRecreateDBFile() != 0)
    return -1;
  err = nullptr;
  int rc = execRaw(sql.c_str(), &err);
  sqlite3_free(err);
  return rc == SQLITE_OK ? 0 : -1;
}

// Adds the moteTable columns an older store lacks.
void dbCheckColumn()
{
  // Names the existing table already has, compared case-insensitively below.
  std::vector<std::string> have;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(D.db, "PRAGMA  table_info(moteTable)", -1, &st, nullptr) != SQLITE_OK) {
    dbgLog(dbg(), 0, "%s : CheckColumn Err - %s\n", __func__, sqlite3_errmsg(D.db));
    return;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Column 1 of a table_info row is the column's name.
    const unsigned char *name = sqlite3_column_text(st, 1);
    if (name)
      have.emplace_back(reinterpret_cast<const char *>(name));
  }
  sqlite3_finalize(st);
  for (int i = 0; i < kMoteColumnCount; i++) {
    bool present = false;
    for (const auto &h : have)
      present = present || strcasecmp(h.c_str(), kMoteColumns[i].name) == 0;
    dbgLog(dbg(), 2, "%s : %s - %s\n", __func__, kMoteColumns[i].name, present ? "true" : "false");
    if (present)
      continue;
    char sql[256];
    // Column name and type come from kMoteColumns, never from stored data.
    snprintf(sql, sizeof sql, "ALTER TABLE moteTable ADD COLUMN '%s' '%s' AFTER '%s'",
             kMoteColumns[i].name, kMoteColumns[i].type, kMoteColumns[i > 0 ? i - 1 : 0].name);
    dbgLog(dbg(), 1, "%s : %s", __func__, sql);
    char *err = nullptr;
    if (execRaw(sql, &err) != SQLITE_OK)
      dbgLog(dbg(), 0, "%s : Add Column %s Error - %s\n", __func__, kMoteColumns[i].name,
             err ? err : "");
    sqlite3_free(err);
  }
}

// Re-armed after each backup, so the next one follows a full period after this one's copy in the
// parent.
void backupTimerHandler(void *)
{
  dbBackup();
  evloopTimeoutRegister(&D.backupTimer, D.period, 0);
}

// A NULL column reads as an empty string.
std::string rowText(sqlite3_stmt *st, int col)
{
  const unsigned char *t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char *>(t) : "";
}

// The count it returns is used by the decoders as the number of bytes decoded.
int hexBytes(const std::string &text, uint8_t *out, int max)
{
  return tarndHexToBytes(out, text.c_str(), max);
}

// Restores the columns of one moteTable row; `abpOnly` restores only the
// session address and keys.
void restoreRow(sqlite3_stmt *st, nsMote *m, bool abpOnly)
{
  // Log lines carry the public function's name rather than this helper's.
  static const char *F = "dbRestoreMoteEntry";
  const bool abp = m->cfg.joinMode == NS_JOIN_ABP;
  const int cols = sqlite3_column_count(st);
  for (int c = 0; c < cols; c++) {
    const char *col = sqlite3_column_name(st, c);
    const bool null = sqlite3_column_type(st, c) == SQLITE_NULL;
    const std::string v = rowText(st, c);
    auto is = [col](const char *name) { return strcmp(col, name) == 0; };
    auto logv = [&](const char *word) { dbgLog(dbg(), 3, "%s: Restore %s  [%s] - %s", F, word, col, v.c_str()); };

    // A full restore of an ABP device skips address and keys, so its configured values stay; an
    // abpOnly restore reads only these three columns.
    if (is("DevAddr") || is("NwksKey") || is("AppsKey")) {
      if (abp && !abpOnly)
        continue;
      if (is("DevAddr")) {
        logv("DevAddr");
        // A NULL or '-'-prefixed address (see devAddrInto) restores as no address.
        m->devAddr = null || v[0] == '-' ? NS_DEVADDR_NONE : uint32_t(strtoul(v.c_str(), nullptr, 16));
      } else {
        // The key array starts zeroed, so bytes the text does not cover stay 0.
        const std::string t = null ? "0000000000000000" : v;
        logv(is("NwksKey") ? "NwksKey" : "AppsKey");
        uint8_t key[NS_KEY_LEN] = {};
        hexBytes(t, key, NS_KEY_LEN);
        memcpy(is("NwksKey") ? m->nwkSKey : m->appSKey, key, NS_KEY_LEN);
      }
      continue;
    }
    // Every other column is skipped in an abpOnly restore, and when NULL, so the in-memory value
    // stays, as for columns dbCheckColumn added to older rows.
    if (abpOnly || null)
      continue;
    if (is("fCntUp")) {
      logv("fCntUp");
      // Counters and times are eight hex digits, as rowTextFill writes them.
      m->fCntUp = uint32_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("fCntDown")) {
      logv("FcntDown");
      m->fCntDown = uint32_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("LastSeen")) {
      logv("LastSeen");
      m->lastSeen = time_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("Channel")) {
      logv("Channel");
      uint8_t raw[DB_CHANNEL_STORAGE] = {};
      // Only the bytes actually decoded reach decodeChannels, so a short text leaves the later
      // channels unchanged.
      decodeChannels(m, raw, hexBytes(v, raw, sizeof raw));
    } else if (is("ChanMask")) {
      logv("Chanmask");
      unsigned w[NS_CHMASK_WORDS];
      // Fewer than 24 characters or fewer than six words leaves the mask unchanged.
      if (v.size() < 24 || sscanf(v.c_str(), "%04x%04x%04x%04x%04x%04x", &w[0], &w[1], &w[2], &w[3],
                                  &w[4], &w[5]) != 6) {
        dbgLog(dbg(), 0, "%s : db ChanMask Data Format ERR - %s", F, v.c_str());
        continue;
      }
      for (int i = 0; i < NS_CHMASK_WORDS; i++)
        m->chanMask[i] = uint16_t(w[i]);
    } else if (is("GatewayID")) {
      logv("GatewayID");
      tarndStrToEui(v.c_str(), m->bestGwEui);
    } else if (is("MoteSession0")) {
      logv("MoteSession0");
      uint8_t raw[kSession0Len] = {};
      decodeSession0(m, raw, hexBytes(v, raw, sizeof raw));
      dbgLog(dbg(), 3,
             "%s : mote RX1DrOffset %d, RECEIVE_DELAY1 %d, DR %d, TxPwr %d, UlDwell %d, DlDwell %d, "
             "Rx2Dr %d Rx2Freq %d, MaxERIP %d",
             F, m->rx1DrOffset, int(m->rxDelay1), m->dr, m->txPowerIdx, m->upDwell, m->dnDwell,
             m->rx2Dr, int(m->rx2Freq), m->maxEirp);
    } else if (is("MoteStatUplink")) {
      logv("Stat Ul");
      // The three counters are decimal, since they are stored as SQL integers.
      m->statUplink = uint32_t(strtoul(v.c_str(), nullptr, 10));
    } else if (is("MoteStatDownlink")) {
      logv("Stat Dl");
      m->statDownlink = uint32_t(strtoul(v.c_str(), nullptr, 10));
    } else if (is("MoteStatLost")) {
      logv("Stat lost");
      m->statLost = uint32_t(strtoul(v.c_str(), nullptr, 10));
    } else if (is("MoteStatRSSI")) {
      logv("Stat RSSI");
      uint8_t raw[NS_RSSI_BINS * 4] = {};
      decodeBins(m->histRssi, raw, hexBytes(v, raw, sizeof raw));
    } else if (is("MoteStatSNR")) {
      logv("Stat SNR");
      uint8_t raw[NS_SNR_BINS * 4] = {};
      decodeBins(m->histSnr, raw, hexBytes(v, raw, sizeof raw));
    } else if (is("MoteStatDR")) {
      logv("Stat DR");
      uint8_t raw[NS_DR_BINS * 4] = {};
      decodeBins(m->histDr, raw, hexBytes(v, raw, sizeof raw));
    } else if (is("ClassBEnable")) {
      logv("ClassB enable");
      // Stored as "1" or "0".
      m->classBActive = strtol(v.c_str(), nullptr, 10) != 0;
    } else if (is("ClassBPingSlotPeriod")) {
      logv("ClassB PingSlot");
      m->pingSlotPeriod = uint8_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("ClassBPingSlotFreq")) {
      logv("ClassB PingSlot");
      m->pingSlotFreq = uint32_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("ClassBPingSlotDr")) {
      logv("ClassB PingSlot");
      m->pingSlotDr = uint8_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("ClassBBeaconFreq")) {
      logv("ClassB PingSlot");
      m->beaconFreq = uint32_t(strtoul(v.c_str(), nullptr, 16));
    } else if (is("DevNonces")) {
      logv("DevNonces");
      devNoncesRestore(m, v);
    }
  }
  // Older stores lack the flag; a counter above 0 says the same.
  if (!abpOnly && m->fCntUp != 0)
    m->upSinceJoin = 1;
}

// Selects the device's row and restores it; 0 when a row was found.
int selectMote(const char *func, int line, nsMote *m, bool abpOnly)
{
  // The key text comes from euiText, so only rows stored in that exact format match.
  Stmt s;
  if (!prepare(s, func, line, "SELECT * FROM moteTable WHERE DevEUI = ?;", {euiText(m->cfg.devEui)}))
    return -1;
  // DevEUI is the primary key, so at most one row can come back.
  int rc = sqlite3_step(s.st);
  if (rc == SQLITE_ROW) {
    restoreRow(s.st, m, abpOnly);
    return 0;
  }
  // SQLITE_DONE means no row, which is not logged; other codes are.
  if (rc != SQLITE_DONE)
    logFailure(func, line, "SELECT * FROM moteTable");
  return -1;
}

// Texts of the first column of every row of `sql`.
std::vector<std::string> selectColumn(const char *func, int line, const char *sql)
{
  // A failed prepare returns no rows, the same as an empty table.
  std::vector<std::string> rows;
  Stmt s;
  if (!prepare(s, func, line, sql, {}))
    return rows;
  while (sqlite3_step(s.st) == SQLITE_ROW)
    rows.push_back(rowText(s.st, 0));
  return rows;
}

}  // namespace

namespace {

// Twenty-three SET placeholders followed by DevEUI; writeRow binds its texts in exactly this
// order.
constexpr const char *kUpdateSql =
    "UPDATE moteTable SET DevAddr = ?, NwksKey = ?, AppsKey = ?, fCntUp = ?, fCntDown = ?, "
    "LastSeen = ?, Channel = ?, ChanMask = ?, ChanMaskCtrl = ?, GatewayID = ?, MoteSession0 = ?, "
    "MoteStatUplink = ?, MoteStatDownlink = ?, MoteStatLost = ?, MoteStatRSSI = ?, "
    "MoteStatSNR = ?, MoteStatDR = ?, ClassBEnable = ?, ClassBPingSlotPeriod = ?, "
    "ClassBPingSlotFreq = ?, ClassBPingSlotDr = ?, ClassBBeaconFreq = ?, DevNonces = ? WHERE DevEUI = ? ";

// The row is new: inserted with the columns a first session has.
int insertRow(nsMote *m)
{
  // The INSERT leaves the class B ping-slot columns and DevNonces unset; writeRow follows every
  // insert with the full UPDATE, which writes them.
  char devAddr[kDevAddrTextLen];
  return DB_EXEC(
      "INSERT INTO moteTable (DevEUI, DevAddr, NwksKey, AppsKey, fCntUp, fCntDown, LastSeen, "
      "Channel, ChanMask, ChanMaskCtrl, GatewayID, MoteSession0, MoteStatUplink, "
      "MoteStatDownlink, MoteStatLost, MoteStatRSSI, MoteStatSNR, MoteStatDR, ClassBEnable) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      euiText(m->cfg.devEui), devAddrInto(devAddr, m), hexLower(m->nwkSKey, NS_KEY_LEN),
      hexLower(m->appSKey, NS_KEY_LEN), fmt("%08x", m->fCntUp), fmt("%08x", m->fCntDown),
      fmt("%08x", uint32_t(m->lastSeen)), encodeChannels(m), encodeChanMask(m), "00",
      euiText(m->bestGwEui), encodeSession0(m), int64_t(0), int64_t(0), int64_t(0),
      encodeBins(m->histRssi), encodeBins(m->histSnr), encodeBins(m->histDr), "0");
}

// The texts of one session row, formatted on the stack: this runs for every
// uplink and must not allocate.
struct RowText {
  // Sizes are the encoded widths plus one terminator each, e.g. 16-byte keys as 32 hex digits plus
  // one.
  char devAddr[kDevAddrTextLen], nwkSKey[33], appSKey[33], fCntUp[9], fCntDown[9], lastSeen[9];
  char channel[2 * DB_CHANNEL_STORAGE + 1], chanMask[25], gateway[17], session0[2 * kSession0Len + 1];
  char rssi[8 * NS_RSSI_BINS + 1], snr[8 * NS_SNR_BINS + 1], dr[8 * NS_DR_BINS + 1];
  char classB[2], pingPeriod[3], pingFreq[9], pingDr[3], beaconFreq[9], devEui[17];
  char devNonces[kNonceTextLen * NS_DEVNONCE_HISTORY + 1];
  // Uplink, downlink and lost counts.
  uint32_t stats[3];  // bound as integers
  // Part of the hashed bytes, so a digest from an earlier opening never matches.
  uint32_t opened;    // the store's opening the row was written in
};

// Fills every text of the row from the device record without allocating; buffer sizes follow
// RowText.
void rowTextFill(const nsMote *m, RowText &t)
{
  devAddrInto(t.devAddr, m);
  hexInto(t.nwkSKey, m->nwkSKey, NS_KEY_LEN);
  hexInto(t.appSKey, m->appSKey, NS_KEY_LEN);
  hexNumInto(t.fCntUp, m->fCntUp, 8);
  hexNumInto(t.fCntDown, m->fCntDown, 8);
  hexNumInto(t.lastSeen, uint32_t(m->lastSeen), 8);
  uint8_t channels[DB_CHANNEL_STORAGE];
  rawChannels(m, channels);
  hexInto(t.channel, channels, sizeof channels);
  for (int i = 0; i < NS_CHMASK_WORDS; i++)
    hexNumInto(t.chanMask + 4 * i, m->chanMask[i], 4);
  tarndEuiToStr(m->bestGwEui, t.gateway, sizeof t.gateway);
  uint8_t session0[kSession0Len];
  rawSession0(m, session0);
  hexInto(t.session0, session0, sizeof session0);
  binsInto(t.rssi, m->histRssi);
  binsInto(t.snr, m->histSnr);
  binsInto(t.dr, m->histDr);
  t.classB[0] = m->classBActive ? '1' : '0';
  t.classB[1] = '\0';
  hexNumInto(t.pingPeriod, m->pingSlotPeriod, 2);
  hexNumInto(t.pingFreq, m->pingSlotFreq, 8);
  hexNumInto(t.pingDr, m->pingSlotDr, 2);
  hexNumInto(t.beaconFreq, m->beaconFreq, 8);
  devNoncesInto(t.devNonces, m);
  tarndEuiToStr(m->cfg.devEui, t.devEui, sizeof t.devEui);
  t.stats[0] = m->statUplink;
  t.stats[1] = m->statDownlink;
  t.stats[2] = m->statLost;
  t.opened = D.opened;
}

// Writes the device's whole row (inserting it first when it has none); 0 or -1.
int writeRow(nsMote *m)
{
  // The first write of a device inserts its row; the flag is set only when the insert succeeds.
  if (!m->stored) {
    if (insertRow(m) != 0)
      return -1;
    m->stored = 1;
  }
  // Prepared once per opening and kept until closeWork.
  if (!D.updateStmt &&
      sqlite3_prepare_v2(D.db, kUpdateSql, -1, &D.updateStmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(D.updateStmt);
    D.updateStmt = nullptr;
    logFailure("dbUpdateMoteEntry", __LINE__, kUpdateSql);
    return -1;
  }
  // RowText{} zeroes every byte, also those after each terminator, so two equal rows hash to the
  // same digest.
  RowText t{};
  rowTextFill(m, t);
  // Most answers change nothing the row holds: such a write is skipped.
  uint64_t digest = 1469598103934665603ull;  // FNV-1a
  for (const unsigned char c : std::string_view(reinterpret_cast<const char *>(&t), sizeof t))
    digest = (digest ^ c) * 1099511628211ull;
  // Setting the low bit keeps the digest nonzero, so a digest of 0 can never match.
  digest |= 1;  // never 0, the value for "unknown"
  if (digest == m->storedDigest)
    return 0;
  // Cleared first, so a failed write leaves the digest unknown and the next write is not skipped.
  m->storedDigest = 0;
  sqlite3_stmt *st = D.updateStmt;
  int i = 0;
  // SQLITE_STATIC binds without copying, which holds because `t` outlives the step and the reset
  // below.
  auto text = [&](const char *v) { sqlite3_bind_text(st, ++i, v, -1, SQLITE_STATIC); };
  text(t.devAddr);
  text(t.nwkSKey);
  text(t.appSKey);
  text(t.fCntUp);
  text(t.fCntDown);
  text(t.lastSeen);
  text(t.channel);
  text(t.chanMask);
  // ChanMaskCtrl is written as "00" on every update.
  text("00");
  text(t.gateway);
  text(t.session0);
  sqlite3_bind_int64(st, ++i, t.stats[0]);
  sqlite3_bind_int64(st, ++i, t.stats[1]);
  sqlite3_bind_int64(st, ++i, t.stats[2]);
  text(t.rssi);
  text(t.snr);
  text(t.dr);
  text(t.classB);
  text(t.pingPeriod);
  text(t.pingFreq);
  text(t.pingDr);
  text(t.beaconFreq);
  text(t.devNonces);
  text(t.devEui);
  if (dbg()->level >= dbgLevelDebug) {
    char *expanded = sqlite3_expanded_sql(st);
    dbgLog(dbg(), dbgLevelDebug, "%s : SQL %s", "dbUpdateMoteEntry", expanded ? expanded : kUpdateSql);
    sqlite3_free(expanded);
  }
  const int rc = sqlite3_step(st);
  // Reset at once: the stack texts go away, and no key stays bound.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) {
    logFailure("dbUpdateMoteEntry", __LINE__, kUpdateSql);
    return -1;
  }
  // Recorded only after SQLITE_DONE; commitGroup clears it again if the transaction is later
  // rolled back.
  m->storedDigest = digest;
  return 0;
}

// The storeGrouped flag keeps each device in the group at most once, however often it is marked.
void groupMark(nsMote *m)
{
  if (m->storeGrouped)
    return;
  m->storeGrouped = 1;
  // Only the first device of an empty group arms the timer, so the hold counts from the first
  // mark.
  if (D.group.empty())
    evloopTimeoutRegister(&D.groupTimer, 0, kGroupHoldUsec);
  D.group.push_back(m);
}

// Writes the marked rows in one transaction; -1 when the commit failed or
// `watch`'s own row could not be written.
int commitGroup(const nsMote *watch)
{
  // Nothing is marked: no timer to cancel, and success.
  if (D.group.empty())
    return 0;
  evloopTimeoutCancel(&D.groupTimer);
  std::vector<nsMote *> rows;
  // The group is emptied and every flag cleared before any write or early return, so the rows are
  // taken out of the group even when the store is closed; reserve keeps the capacity for the next
  // group.
  rows.swap(D.group);
  D.group.reserve(rows.capacity());
  for (nsMote *m : rows)
    m->storeGrouped = 0;
  if (!D.open)
    return -1;
  char *err = nullptr;
  // Without a transaction the loop still runs, and each UPDATE then commits on its own.
  const bool txn = execRaw("BEGIN;", &err) == SQLITE_OK;
  if (!txn)
    dbgLog(dbg(), 0, "%s: BEGIN: %s", "dbCommitGroup", err ? err : "");
  sqlite3_free(err);
  int rc = 0;
  std::vector<nsMote *> inserted;
  for (nsMote *m : rows) {
    const bool wasStored = m->stored;
    // A failed row is skipped and the rest are still written; only a failure of `watch`'s row
    // makes the result -1.
    if (writeRow(m) != 0) {
      if (m == watch)
        rc = -1;
      continue;
    }
    if (!wasStored)
      inserted.push_back(m);
  }
  if (!txn)
    return rc;
  err = nullptr;
  if (execRaw("COMMIT;", &err) != SQLITE_OK) {
    dbgLog(dbg(), 0, "%s: COMMIT of %zu rows: %s", "dbCommitGroup", rows.size(), err ? err : "");
    sqlite3_free(err);
    // After a rollback nothing from this transaction remains in the file.
    execRaw("ROLLBACK;", nullptr);
    // Rows inserted in the lost transaction are not there, and the others
    // hold what they held before.
    for (nsMote *m : inserted)
      m->stored = 0;
    for (nsMote *m : rows)
      m->storedDigest = 0;
    return -1;
  }
  return rc;
}

// Commits the group once its hold time is over, then lets the framework dispatch the events the
// guard held back.
void groupTimerHandler(void *)
{
  commitGroup(nullptr);
  mdDispatchResume();
}

// Before the module framework hands on any event: while the group is young
// every event waits for its commit, so that one transaction holds the rows
// of many uplinks instead of the few of one event-loop pass.
int dispatchGuard()
{
  // An empty group never holds events.
  if (D.group.empty())
    return 0;
  // While the group has fewer than kGroupMaxRows rows and evloopTimeoutRemaining answers 0 for the
  // group timer, events are held (1) until groupTimerHandler commits and resumes them; otherwise
  // the group is committed here and dispatch goes on.
  if (D.group.size() < kGroupMaxRows && evloopTimeoutRemaining(&D.groupTimer, nullptr, nullptr) == 0)
    return 1;
  commitGroup(nullptr);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start, close, backup
// ---------------------------------------------------------------------------
bool dbIsOpen() { return D.open; }

// Copies src to dst through "dst.tmp": fsync, then rename, so dst is at any moment either the old
// file or a complete copy.
int dbCopy(const char *src, const char *dst)
{
  int in = open(src, O_RDONLY);
  if (in < 0) {
    dbgLog(dbg(), 0, "%s : open src dbFile ERR %s", __func__, src);
    return -1;
  }
  const std::string tmp = std::string(dst) + ".tmp";
  // The copy is created with mode 0600, so only the owner can read the keys it holds.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    dbgLog(dbg(), 0, "%s : Open dst DbFile ERR %s", __func__, dst);
    close(in);
    return -1;
  }
  char buf[4096];
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    // A read or write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      dbgLog(dbg(), 0, "%s : Read src DbFile ERR %s", __func__, src);
      rc = -1;
      break;
    }
    if (n == 0)
      break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      // A write of zero bytes counts as failure, like an error.
      if (w <= 0)
        break;
      done += w;
    }
    if (done < n) {
      dbgLog(dbg(), 0, "%s : write dst DbFile ERR %s", __func__, dst);
      rc = -1;
      break;
    }
  }
  // The data must be on disk before the rename makes it visible under dst.
  if (rc == 0 && fsync(out) != 0)
    rc = -1;
  close(out);
  close(in);
  // rename replaces dst in one step; on any failure the temporary file is removed and dst stays as
  // it was.
  if (rc == 0 && rename(tmp.c_str(), dst) != 0) {
    dbgLog(dbg(), 0, "%s : write dst DbFile ERR %s", __func__, dst);
    rc = -1;
  }
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  // The rename itself must reach the disk before the next copy starts.
  const std::string d(dst);
  const size_t slash = d.rfind('/');
  // The directory holding dst: "/var/db/x.db" gives "/var/db", "x.db" gives ".", "/x.db" gives
  // "/".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// 43200 for a backup path beginning "/etc" (compared case-insensitively), otherwise 300; a null
// path gives 300.
unsigned dbBackupPeriod(const char *backupPath)
{
  return backupPath && strncasecmp(backupPath, "/etc", 4) == 0 ? 43200 : 300;
}

// A second call commits the pending group and closes the open store before opening it again.
int dbSqliteInit(const char *backupPath, const char *workPath)
{
  dbg();
  if (D.open) {
    commitGroup(nullptr);
    closeWork();
    D.open = false;
  }
  // The group timer is set up once and kept across later calls.
  if (!D.groupTimer.callback)
    evloopTimeoutInit(&D.groupTimer, "DataBase Group Commit", groupTimerHandler, nullptr);
  D.workPath = workPath ? workPath : DB_WORK_PATH;
  D.backupPath = backupPath ? backupPath : DB_DEFAULT_BACKUP_PATH;
  dbgLog(dbg(), 2, "%s: SQLite3 version %s", __func__, sqlite3_libversion());

  // A working file that survived a worker crash or a kill is newer than any
  // persistent copy: seeding over it would bring back old frame counters.
  // Only a boot (no working file) or a damaged one takes the copy.
  const std::string alt = D.backupPath + ".0";
  const char *seed = nullptr;
  // A valid working file is kept as it is; otherwise the backup, then its ".0" copy, seeds it;
  // with neither valid, openWork opens or creates the working file without a seed.
  if (validDatabase(D.workPath.c_str(), true))
    dbgLog(dbg(), 1, "Running db File %s kept", D.workPath.c_str());
  else if (validDatabase(D.backupPath.c_str()))
    seed = D.backupPath.c_str();
  else if (validDatabase(alt.c_str()))
    seed = alt.c_str();
  if (seed) {
    // A journal left beside a damaged file belongs to that file.
    unlink((D.workPath + "-journal").c_str());
    if (dbCopy(seed, D.workPath.c_str()) != 0) {
      dbgLog(dbg(), 0, "%s : Dbfile %s Running copy ERR", __func__, seed);
      return -1;
    }
    dbgLog(dbg(), 1, "Valid db File %s", seed);
  }

  if (openWork() != 0) {
    dbgLog(dbg(), 0, "%s: Cannot open db file %s, create new one", __func__, D.workPath.c_str());
    if (dbRecreateDBFile() != 0)
      return -1;
  }
  // The || stops at the first table that fails; the store is then closed and init fails.
  if (createTable("moteTable", kMoteColumns, kMoteColumnCount, "%s: Cannot create mote table, %s") ||
      createTable("mcastTable", kMcastColumns, 2, "%s: Cannot create mcast table, %s") ||
      createTable("stat_egw", kEgwColumns, 5, "%s: Cannot create stat_egw table, %s")) {
    closeWork();
    return -1;
  }
  // Runs after the tables exist, so an older moteTable gains the columns it lacks.
  dbCheckColumn();
  // Each session write is its own transaction; truncating the rollback
  // journal instead of deleting it saves creating and unlinking a file per
  // uplink and keeps the same crash safety and file format.
  char *err = nullptr;
  if (execRaw("PRAGMA journal_mode=TRUNCATE;", &err) != SQLITE_OK)
    dbgLog(dbg(), 0, "%s: journal mode: %s", __func__, err ? err : "");
  sqlite3_free(err);
  // Marked open only now, after the tables and journal mode are set; the opening counter and the
  // dispatch guard follow.
  D.open = true;
  D.opened++;
  mdDispatchGuardSet(dispatchGuard);
  return 0;
}

// Returns the descriptor holding the lock, or -1; the lock lasts as long as the descriptor stays
// open.
int dbLockStore(const char *workPath)
{
  const std::string path = std::string(workPath ? workPath : DB_WORK_PATH) + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    dbgLog(dbg(), 0, "%s: %s: %s", __func__, path.c_str(), strerror(errno));
    return -1;
  }
  // LOCK_NB fails at once instead of waiting when another process holds the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    dbgLog(dbg(), 0, "%s: store %s is in use by another tarnwick", __func__,
           workPath ? workPath : DB_WORK_PATH);
    close(fd);
    return -1;
  }
  return fd;
}

// Runs once per process; later calls return at once.
void dbInit(const char *backupPath)
{
  static bool done;
  if (done)
    return;
  dbgLog(dbg(), 2, "Enter %s", __func__);
  dbgLog(dbg(), 0, "MoteChannelStorage size %d", DB_CHANNEL_STORAGE);
  if (dbSqliteInit(backupPath) != 0) {
    dbgLog(dbg(), 0, "%s, sqlite init failed", __func__);
    // No store means the process cannot run: it exits without calling atexit handlers.
    _exit(1);
  }
  done = true;
  // The backup period is chosen from the path dbSqliteInit settled on.
  D.period = dbBackupPeriod(D.backupPath.c_str());
  evloopTimeoutInit(&D.backupTimer, "DataBase Backup Timer", backupTimerHandler, nullptr);
  evloopTimeoutRegister(&D.backupTimer, D.period, 0);
}

// Returns the child's process ID, or -1 when the first copy or the fork fails.
int dbBackup()
{
  // The copy is of committed rows only.
  commitGroup(nullptr);
  // The first copy runs in the parent, so DB_BAK_PATH is a complete copy before the fork.
  if (dbCopy(D.workPath.c_str(), DB_BAK_PATH) != 0) {
    dbgLog(dbg(), 0, "%s : dbBackup ERR", __func__);
    return -1;
  }
  const std::string alt = D.backupPath + ".0";
  pid_t pid = fork();
  if (pid == 0) {
    usleep(100000);
    // The ".0" copy is written before the main backup, so while the main one is being replaced a
    // complete copy already exists for dbSqliteInit to fall back on.
    if (dbCopy(DB_BAK_PATH, alt.c_str()) != 0)
      _exit(1);
    _exit(dbCopy(DB_BAK_PATH, D.backupPath.c_str()) == 0 ? 0 : 1);
  }
  if (pid < 0) {
    dbgLog(dbg(), 0, "%s Fork ERR %s", __func__, strerror(errno));
    dbgLog(dbg(), 0, "%s : dbBackup ERR", __func__);
    return -1;
  }
  D.backupPid = pid;
  dbgLog(dbg(), 1, "DataBase Backup");
  return pid;
}

// Pending rows are committed before the guard is removed and the file closed; the working file is
// then copied straight to the backup path.
void dbClose()
{
  evloopTimeoutCancel(&D.backupTimer);
  commitGroup(nullptr);
  mdDispatchGuardSet(nullptr);
  if (!D.db)
    return;
  closeWork();
  D.open = false;
  dbCopy(D.workPath.c_str(), D.backupPath.c_str());
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
int dbUpdateMoteEntry(nsMote *m)
{
  // Marks the device, then commits the whole group at once; the result reports this device's row
  // and the commit.
  if (!D.open)
    return -1;
  groupMark(m);
  return commitGroup(m);
}

// Deferred: the row is written by the next group commit, whoever triggers it.
void dbUpdateMoteEntryGrouped(nsMote *m)
{
  if (D.open)
    groupMark(m);
}

int dbCommitGroup() { return commitGroup(nullptr); }

// Takes a marked device out of the pending group, so the next commit writes no row for it.
void dbMoteForget(nsMote *m)
{
  if (!m->storeGrouped)
    return;
  m->storeGrouped = 0;
  for (size_t i = 0; i < D.group.size(); i++) {
    if (D.group[i] == m) {
      D.group.erase(D.group.begin() + long(i));
      break;
    }
  }
}

// The cleared digest makes the next write go through; stored set on success makes later writes
// UPDATE instead of INSERT.
int dbRestoreMoteEntry(nsMote *m)
{
  // Reads see what the group has marked.
  commitGroup(nullptr);
  m->storedDigest = 0;
  if (selectMote(__func__, __LINE__, m, false) != 0)
    return -1;
  m->stored = 1;
  return 0;
}

// Restores only address and keys, committing first like the other reads; the stored flag and
// digest are left unchanged.
int dbGetParamABP(nsMote *m)
{
  commitGroup(nullptr);
  return selectMote(__func__, __LINE__, m, true);
}

// One scan of the table restores every device awaiting loading, then reports each to `restored`.
int dbRestoreMoteEntries(void (*restored)(nsMote *mote, const nsMote *abpStored))
{
  commitGroup(nullptr);
  Stmt s;
  if (!prepare(s, __func__, __LINE__, "SELECT * FROM moteTable;", {}))
    return -1;
  // The DevEUI column is found by name, so the scan does not depend on column order.
  int key = -1;
  for (int c = 0; c < sqlite3_column_count(s.st); c++)
    if (strcmp(sqlite3_column_name(s.st, c), "DevEUI") == 0)
      key = c;
  if (key < 0)
    return -1;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(s.st, key);
    uint8_t eui[8] = {};
    // The key must parse as eight bytes and read back as exactly the same text through euiText;
    // other keys are skipped.
    if (!t || tarndStrToEui(reinterpret_cast<const char *>(t), eui) != 8 ||
        euiText(eui) != reinterpret_cast<const char *>(t))
      continue;  // a key the per-device SELECT would not match either
    nsMote *m = nsMoteGetByDevEui(eui);
    // Only known devices flagged storeLoading and not yet stored are restored, each once.
    if (!m || !m->storeLoading || m->stored)
      continue;
    m->storedDigest = 0;
    restoreRow(s.st, m, false);
    m->stored = 1;
    // A blank record with no address is given only the stored address and keys, so the callback
    // sees them apart from the device's current values.
    nsMote abp{};
    memcpy(abp.cfg.devEui, eui, sizeof eui);
    abp.devAddr = NS_DEVADDR_NONE;
    restoreRow(s.st, &abp, true);
    restored(m, &abp);
  }
  if (rc != SQLITE_DONE) {
    logFailure(__func__, __LINE__, "SELECT * FROM moteTable");
    return -1;
  }
  return 0;
}

// The pending group is committed first, so no later group write can follow the delete.
int dbRemoveMote(const uint8_t devEui[8])
{
  commitGroup(nullptr);
  return DB_EXEC("DELETE FROM moteTable WHERE DevEUI = ?;", euiText(devEui));
}

// 1 when some row holds this address in eight-digit hex; 0 when none does or the query fails. Rows
// of unjoined devices begin with '-' and never match.
int dbDevAddrDuplicate(uint32_t devAddr)
{
  commitGroup(nullptr);
  Stmt s;
  if (!prepare(s, __func__, __LINE__, "SELECT DevEUI FROM moteTable WHERE DevAddr = ?;",
               {fmt("%08x", devAddr)}))
    return 0;
  return sqlite3_step(s.st) == SQLITE_ROW ? 1 : 0;
}

// Deletes every row whose key does not parse or names no device known in memory; the keys are all
// read before the first delete.
void dbDumpMoteEntry()
{
  commitGroup(nullptr);
  for (const std::string &text : selectColumn(__func__, __LINE__, "SELECT DevEUI FROM moteTable;")) {
    uint8_t eui[8] = {};
    if (tarndStrToEui(text.c_str(), eui) == 8 && nsMoteGetByDevEui(eui))
      continue;
    DB_EXEC("DELETE FROM moteTable WHERE DevEUI = ?;", text);
  }
}

// ---------------------------------------------------------------------------
// Multicast groups
// ---------------------------------------------------------------------------
int dbUpdateMcastEntry(nsMcastGroup *g)
{
  if (!D.open)
    return -1;
  // The first write inserts the row; the UPDATE then runs on every call.
  if (!g->stored) {
    if (DB_EXEC("INSERT INTO mcastTable (ID, Fcnt_Down) VALUES(?, ?);", fmt("%d", int(g->id)),
                fmt("%u", g->fCntDown)) != 0)
      return -1;
    g->stored = 1;
  }
  // Counter and ID are stored as decimal text.
  return DB_EXEC("UPDATE mcastTable SET Fcnt_Down = ? WHERE ID = ? ", fmt("%u", g->fCntDown),
                 fmt("%d", int(g->id)));
}

int dbRestoreMcastEntry(nsMcastGroup *g)
{
  Stmt s;
  if (!prepare(s, __func__, __LINE__, "SELECT * FROM mcastTable WHERE ID = ?;", {fmt("%d", int(g->id))}))
    return -1;
  if (sqlite3_step(s.st) != SQLITE_ROW)
    return -1;
  // A NULL counter leaves g->fCntDown as it is; the group counts as stored either way.
  for (int c = 0; c < sqlite3_column_count(s.st); c++)
    if (strcmp(sqlite3_column_name(s.st, c), "Fcnt_Down") == 0 &&
        sqlite3_column_type(s.st, c) != SQLITE_NULL)
      g->fCntDown = uint32_t(strtoul(rowText(s.st, c).c_str(), nullptr, 10));
  g->stored = 1;
  return 0;
}

int dbRemoveMcast(uint32_t id)
{
  return DB_EXEC("DELETE FROM mcastTable WHERE ID = ?;", fmt("%d", int(id)));
}

void dbDumpMcastEntry()
{
  for (const std::string &text : selectColumn(__func__, __LINE__, "SELECT ID FROM mcastTable;")) {
    // IDs are taken modulo 65536 before the lookup; a row without a group of that ID is deleted.
    const uint32_t id = uint32_t(strtol(text.c_str(), nullptr, 10)) % 65536;
    if (!nsMcastGroupGetById(id))
      DB_EXEC("DELETE FROM mcastTable WHERE ID = ?;", text);
  }
}

// ---------------------------------------------------------------------------
// External gateways
// ---------------------------------------------------------------------------
int db_add_egw_entry(const dbEgwEntry *gw)
{
  if (!D.open)
    return -1;
  // INSERT OR IGNORE leaves an existing row for this gateway unchanged; db_update_egw_entry
  // changes it.
  return DB_EXEC("INSERT OR IGNORE INTO stat_egw VALUES(?,?,?,?,?);", euiText(gw->eui),
                 fmt("%08x", gw->lastSeen), fmt("%f", gw->latitude), fmt("%f", gw->longitude),
                 fmt("%d", gw->altitude));
}

int db_update_egw_entry(const dbEgwEntry *gw)
{
  if (!D.open)
    return -1;
  // A gateway without a row changes nothing and still returns 0.
  return DB_EXEC("UPDATE stat_egw SET last_seen=?,latitude=?,longitude=?,altitude=? WHERE gw_eui=?;",
                 fmt("%08x", gw->lastSeen), fmt("%f", gw->latitude), fmt("%f", gw->longitude),
                 fmt("%d", gw->altitude), euiText(gw->eui));
}
