// Runs the sqlite3 command-line shell on a database file, so store tests
// check the file with a reader independent of the code under test.
#pragma once

#include <cstdio>
#include <string>

namespace sqlitecli {

// Output of `sqlite3 -batch <db> <sql>` with the trailing newline removed.
inline std::string query(const std::string &db, const std::string &sql)
{
  std::string cmd = "sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace sqlitecli
