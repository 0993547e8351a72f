// Backup and rollback of the network and multi-WAN configuration files, and
// the two connectivity counts the agent's rollback timers ask for. File work
// happens under the configuration directory's lock, so a backup never sees
// (or a rollback never interleaves with) a half-done commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_log.h"
#include "devconf.h"
#include "fd_io.h"
#include "mwan3_status.h"
#include "runner.h"
#include "uci.h"

namespace {

constexpr const char *kConfDir = "/etc/config";
constexpr const char *kNetworkFiles[] = {"network", "wireless", "quectel"};
constexpr const char *kMultiwanFile = "simple_multi_wan";
constexpr const char *kUplinks[] = {"wan", "wan0", "wwan"};

enum class Outcome { Done, Missing, Failed };

std::string confPath(const char *name) { return std::string(kConfDir) + "/" + name; }
std::string backupPath(const char *name) { return confPath(name) + ".backup"; }

bool copyInto(int from, int to) {
  char buf[8192];
  for (;;) {
    bool failed = false;
    size_t n = devconf::readUpTo(from, buf, sizeof buf, &failed);
    if (failed || !devconf::writeAll(to, buf, n)) return false;
    if (n < sizeof buf) return true;
  }
}

// Copies the file to a temporary name beside it and renames that over the
// backup, so a backup is either the old one or a complete new one. A
// missing file leaves no backup behind: a later rollback must not bring
// back an older one.
Outcome backupFile(const char *name) {
  std::string src = confPath(name), dst = backupPath(name);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno != ENOENT) return Outcome::Failed;
    return ::unlink(dst.c_str()) == 0 || errno == ENOENT ? Outcome::Missing : Outcome::Failed;
  }
  std::string tmp = std::string(kConfDir) + "/." + name + ".backup-XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  struct stat st {};
  bool ok = out >= 0 && ::fstat(in, &st) == 0 && copyInto(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 &&
            ::fsync(out) == 0;
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), dst.c_str()) == 0;
  if (!ok && out >= 0) ::unlink(tmp.c_str());
  return ok ? Outcome::Done : Outcome::Failed;
}

Outcome restoreFile(const char *name) {
  if (::rename(backupPath(name).c_str(), confPath(name).c_str()) == 0) return Outcome::Done;
  return errno == ENOENT ? Outcome::Missing : Outcome::Failed;
}

Outcome removeBackup(const char *name) {
  if (::unlink(backupPath(name).c_str()) == 0) return Outcome::Done;
  return errno == ENOENT ? Outcome::Missing : Outcome::Failed;
}

// The network set: 0 unless some file failed (missing ones are skipped).
int forNetworkFiles(Outcome (*op)(const char *)) {
  uci::ConfDirLock lock(kConfDir);
  if (!lock.locked()) return -1;
  int rc = 0;
  for (const char *name : kNetworkFiles)
    if (op(name) == Outcome::Failed) rc = -1;
  return rc;
}

// The multi-WAN file: 0 only when it was there and handled.
int forMultiwanFile(Outcome (*op)(const char *)) {
  uci::ConfDirLock lock(kConfDir);
  if (!lock.locked()) return -1;
  return op(kMultiwanFile) == Outcome::Done ? 0 : 1;
}

void restart(const char *service) {
  devconf::runCommand({std::string("/etc/init.d/") + service, "restart"});
}

// The status text, or false when mwan3 could not be run.
bool mwan3Status(std::string &text) {
  return devconf::runCommand({"mwan3", "status"}, {.output = &text}) != devconf::kCommandNotStarted;
}

}  // namespace

extern "C" {

int dev_create_backup_network(void) { return forNetworkFiles(backupFile); }
int dev_remove_backup_network(void) { return forNetworkFiles(removeBackup); }

int dev_rollback_network(void) {
  int rc = forNetworkFiles(restoreFile);
  restart("network");
  restart("quectel-CM");
  return rc;
}

int dev_create_backup_multiwan(void) { return forMultiwanFile(backupFile); }
int dev_remove_backup_multiwan(void) { return forMultiwanFile(removeBackup); }

int dev_rollback_multiwan(void) {
  int rc = forMultiwanFile(restoreFile);
  restart("smwan_configure");
  return rc;
}

cJSON *dev_get_mwan3_status(const char *name) {
  std::string text;
  if (!name || !mwan3Status(text)) return nullptr;
  devconf::Mwan3State st = devconf::parseMwan3Status(text, name);
  cJSON *obj = cJSON_CreateObject();
  cJSON_AddBoolToObject(obj, "active", st.active);
  cJSON_AddBoolToObject(obj, "tracking-online", st.trackingOnline);
  return obj;
}

int dev_check_internet_connection(void) {
  // One status snapshot serves all three uplinks.
  std::string text;
  if (!mwan3Status(text)) return 0;
  int online = 0;
  for (const char *uplink : kUplinks) {
    bool up = devconf::parseMwan3Status(text, uplink).trackingOnline;
    if (up) agent_log(6, "interface %s is tracking online", uplink);
    else agent_log(4, "interface %s is tracking offline", uplink);
    online += up;
  }
  return online;
}

int dev_check_dnstrack_connection(void) {
  int online = 0;
  for (const char *uplink : kUplinks) {
    char path[64], value[64];
    std::snprintf(path, sizeof path, "dnstrack.dnstrack.test_%s", uplink);
    char *end = value;
    long n = 0;
    if (uci_get_state_option(path, value, sizeof value) == 0) n = std::strtol(value, &end, 10);
    bool up = end != value && n >= 1;
    if (up) agent_log(6, "dnstrack %s is online", uplink);
    else agent_log(4, "dnstrack %s is offline", uplink);
    online += up;
  }
  return online;
}

}  // extern "C"
