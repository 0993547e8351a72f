// Test fixtures of the configuration database, written and read back through
// the sqlite3 command-line tool so that checks do not go through the code
// under test.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace dbfixture {

inline const char *kDbm = "/etc/dbm/dbm.db";
inline const char *kDb = "/etc/dbm/tarnd.db";

// Output of the SQL run by sqlite3 on db ("|" between columns); "ERROR" when
// the tool fails.
inline std::string sqlite(const std::string &db, const std::string &sql) {
  char path[] = "/tmp/dbfixture-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "ERROR";
  close(fd);
  std::ofstream(path) << sql << "\n";
  std::string cmd = "sqlite3 -batch " + db + " < " + path + " 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out = "ERROR " + out;
  }
  unlink(path);
  return out;
}

inline std::string sourceDir() {
  const char *s = getenv("SUITE_SOURCE_DIR");
  return s ? s : ".";
}

// dbm.db with the given dbm_info versions ("" for an empty table).
inline void makeDbm(const std::string &versionRows) {
  unlink(kDbm);
  std::string sql = "CREATE TABLE dbm_info(version integer);";
  if (!versionRows.empty()) sql += "INSERT INTO dbm_info VALUES " + versionRows + ";";
  sqlite(kDbm, sql);
}

// An empty tarnd.db with the manager's schema.
inline void makeDb() {
  unlink(kDb);
  sqlite(kDb, ".read " + sourceDir() + "/scripts/demo/tarnd_schema.sql");
}

}  // namespace dbfixture
