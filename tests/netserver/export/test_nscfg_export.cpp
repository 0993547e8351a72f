/*
 * Runs the nscfg-export program against UCI package fixtures copied into /etc/config and databases
 * built with dbfixture, then checks its exit status and standard output. Each test installs
 * packages and writes dbm.db with the given dbm_info version rows. Most tests also build tarnd.db
 * from the schema before runExport reads all of stdout through popen. The full output is compared
 * with the expected fixture through canonical.
 */
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../interfaces/dbfixture.h"

namespace fs = std::filesystem;
using dbfixture::sqlite;

namespace {

std::string fixture(const std::string &name) {
  return dbfixture::sourceDir() + "/tests/netserver/export/fixtures/" + name;
}

// Overwrites /etc/config/<name> with the fixture of the same name for each package; copy_file
// throws filesystem_error if a copy fails, which fails the test.
void installUci(std::initializer_list<const char *> packages) {
  for (const char *p : packages)
    fs::copy_file(fixture(p), std::string("/etc/config/") + p, fs::copy_options::overwrite_existing);
}

struct ExportRun {
  int status = -1;
  std::string out;
};

// stderr goes to /dev/null so only stdout is captured. status stays -1 when popen fails or the
// child does not exit normally, and no test expects that value.
ExportRun runExport() {
  const char *bin = getenv("SUITE_BINARY_DIR");
  std::string cmd = std::string(bin ? bin : ".") + "/netserver/nscfg-export 2>/dev/null";
  ExportRun r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Parsed and printed back: equal texts mean equal documents, key order included.
std::string canonical(const std::string &text) {
  json_object *o = json_tokener_parse(text.c_str());
  // Unparsable text gets a prefix that canonical JSON never starts with, so the comparison fails
  // and shows the raw output.
  if (!o) return "(not JSON) " + text;
  std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(o);
  return s;
}

// Returns an empty string when the file cannot be opened.
std::string readFile(const std::string &path) {
  std::string s;
  if (FILE *f = fopen(path.c_str(), "r")) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

TEST(NscfgExport, PrintsTheDocumentBuiltFromUciAndTheDatabase) {
  installUci({"tarnd", "lora_pkt_fwd"});
  dbfixture::makeDbm("(1001)");
  dbfixture::makeDb();
  // sqlite returns an empty string when the .read succeeds without printing anything, which is why
  // the result is compared with "".
  ASSERT_EQ(sqlite(dbfixture::kDb, ".read " + fixture("rows.sql")), "");
  ExportRun r = runExport();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(canonical(r.out), canonical(readFile(fixture("expected.json"))));
  ASSERT_FALSE(r.out.empty());
  // The raw output, not the canonical form, must end with the closing brace, with no newline after
  // it.
  EXPECT_EQ(r.out.back(), '}') << "no trailing newline";
}

TEST(NscfgExport, WithoutTheTarndPackagePrintsAnEmptyObject) {
  installUci({"lora_pkt_fwd"});
  dbfixture::makeDbm("");
  dbfixture::makeDb();
  ExportRun r = runExport();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(canonical(r.out), "{}");
}

TEST(NscfgExport, ForeignManagerVersionPrintsNothing) {
  installUci({"tarnd", "lora_pkt_fwd"});
  // Version 2000 in dbm_info makes the program exit with 1 and print nothing at all.
  dbfixture::makeDbm("(2000)");
  dbfixture::makeDb();
  ExportRun r = runExport();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(NscfgExport, FailingQueriesLeaveArraysEmptyAndStdoutClean) {
  installUci({"tarnd", "lora_pkt_fwd"});
  dbfixture::makeDbm("(1001)");
  // tarnd.db is never created for this test, so every table query fails; the checks below show
  // application staying empty while gwlist still holds one entry.
  unlink(dbfixture::kDb);  // opened, but holds no tables
  ExportRun r = runExport();
  EXPECT_EQ(r.status, 0);
  json_object *doc = json_tokener_parse(r.out.c_str());
  ASSERT_NE(doc, nullptr) << r.out;
  json_object *tarnd = nullptr, *apps = nullptr, *gw = nullptr, *list = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(doc, "tarnd", &tarnd));
  ASSERT_TRUE(json_object_object_get_ex(tarnd, "application", &apps));
  EXPECT_EQ(json_object_array_length(apps), 0u);
  ASSERT_TRUE(json_object_object_get_ex(doc, "gwbridge", &gw));
  ASSERT_TRUE(json_object_object_get_ex(gw, "gwlist", &list));
  EXPECT_EQ(json_object_array_length(list), 1u);  // the gateway itself
  json_object_put(doc);
}

}  // namespace
