// Device-session store: frame counters, session keys, channel plan, MAC
// session parameters, statistics and class B settings of every device, the
// downlink counters of multicast groups and external-gateway positions, in
// an SQLite file.
//
// The working file lives in RAM-backed storage (DB_WORK_PATH). A persistent
// copy (the backup path) seeds it when it is missing or damaged (a boot)
// and is refreshed by a periodic
// backup chain: working file -> ".bak" (in the worker) -> backup path ".0"
// -> backup path (in a child). Every copy is written to a temporary file,
// fsynced and renamed, so one of the two persistent files is whole at any
// instant; at start only a file that SQLite accepts as a database is used.
//
// Encodings of moteTable (text columns are lowercase hex):
//   DevEUI, GatewayID  EUI text, most significant byte first
//   DevAddr, fCntUp, fCntDown, LastSeen, ClassBPingSlotFreq, ClassBBeaconFreq  "%08x"
//                      (DevAddr of a device without an address: "-" and its DevEUI)
//   DevNonces          the DevNonce history, oldest first: "%04x" nonce, "%08x" time
//   NwksKey, AppsKey   16 bytes in byte order
//   Channel            16 entries of 7 bytes: frequency (u32 LE), DR range (u8),
//                      flags (u8), one zero byte
//   ChanMask           six "%04x" words
//   MoteSession0       32 bytes: 0 DR, 1 TX power index, 2 RX1DrOffset,
//                      3 RX2 DR, 4 uplink dwell, 5 downlink dwell, 6 max EIRP,
//                      7-10 RX2 frequency (LE), 11-14 RECEIVE_DELAY1 us (LE),
//                      15 flags (bit 0: an uplink was accepted since the join), rest 0
//   MoteStatRSSI/SNR/DR  histogram bins as u32 LE (7, 8, 8 bins)
//   ClassBPingSlotPeriod, ClassBPingSlotDr  "%02x"; ClassBEnable "%d"
#pragma once

#include <cstdint>
#include <ctime>

struct nsMote;
struct nsMcastGroup;

#define DB_WORK_PATH "/var/etc/.mote_db"
#define DB_BAK_PATH "/var/etc/.mote_db.bak"
#define DB_DEFAULT_BACKUP_PATH "/etc/tarnd/mote_db"
#define DB_CHANNEL_STORAGE 112  // 16 channels of 7 bytes

// Takes an exclusive lock beside the working file (NULL: DB_WORK_PATH) for
// as long as the returned descriptor stays open in this process or its
// children; -1 when another process holds it. Taken before anything touches
// the store.
int dbLockStore(const char *workPath = nullptr);
// Worker start: opens the store (seeded as above from `backupPath`, the -D
// option; NULL: DB_DEFAULT_BACKUP_PATH) and arms the backup timeout; a
// failure ends the worker with status 1.
void dbInit(const char *backupPath = nullptr);
// The start-up steps without the timeout; 0 or -1. `workPath` NULL means
// DB_WORK_PATH.
int dbSqliteInit(const char *backupPath, const char *workPath = nullptr);
// Closes the store and copies the working file to the backup path.
void dbClose();
bool dbIsOpen();

// Backup chain, run by the "DataBase Backup Timer" timeout; returns the pid
// of the child that writes the persistent copies, or -1.
int dbBackup();
// Seconds between backups: 43200 when the backup path begins with "/etc"
// (any case), else 300.
unsigned dbBackupPeriod(const char *backupPath);
// Copies a file through a temporary file that is fsynced and renamed.
int dbCopy(const char *src, const char *dst);

// Session rows. dbUpdateMoteEntry writes the device's row and commits it
// (with any grouped rows) before it returns; 0 or -1.
// dbUpdateMoteEntryGrouped only marks the device: the marked rows are
// written in one transaction that is committed before the module framework
// dispatches its next event, so no document, downlink or acknowledgement
// that follows from a change leaves before the change is on disk; events
// wait while the group is younger than a few milliseconds, so that one
// transaction covers many uplinks.
int dbUpdateMoteEntry(nsMote *mote);
void dbUpdateMoteEntryGrouped(nsMote *mote);
// Writes and commits the marked rows; 0, or -1 when the store refused them.
int dbCommitGroup();
// The record is about to be freed: it leaves the group unwritten.
void dbMoteForget(nsMote *mote);
int dbRestoreMoteEntry(nsMote *mote);
int dbGetParamABP(nsMote *mote);
// Start-up: one pass over the session rows. Each record marked storeLoading
// that has a row is restored as dbRestoreMoteEntry does, and `restored` gets
// it with the row's address and session keys as dbGetParamABP reads them.
int dbRestoreMoteEntries(void (*restored)(nsMote *mote, const nsMote *abpStored));
int dbRemoveMote(const uint8_t devEui[8]);
int dbDevAddrDuplicate(uint32_t devAddr);
void dbDumpMoteEntry();

int dbUpdateMcastEntry(nsMcastGroup *group);
int dbRestoreMcastEntry(nsMcastGroup *group);
int dbRemoveMcast(uint32_t id);
void dbDumpMcastEntry();

// External gateways (rows of stat_egw).
struct dbEgwEntry {
  uint8_t eui[8];
  uint32_t lastSeen;
  double latitude;
  double longitude;
  int altitude;
};
int db_add_egw_entry(const dbEgwEntry *gw);
int db_update_egw_entry(const dbEgwEntry *gw);
