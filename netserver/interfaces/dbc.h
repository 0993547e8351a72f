// Configuration database: the network server's applications, HTTP
// integrations, devices, external gateways and multicast groups in
// /etc/dbm/tarnd.db. The schema comes with the database file; this module
// reads its rows as JSON for the configuration document and writes the
// management API's changes back. Every value is bound, never spliced into
// SQL text.
#pragma once
#include <json-c/json.h>
#include <stdint.h>

struct nsMoteSettings;
struct nsApplication;
struct nsMcastGroup;

#define DBC_DBM_PATH "/etc/dbm/dbm.db"
#define DBC_DB_PATH "/etc/dbm/tarnd.db"

// Schema table numbers.
enum dbcTable {
  DBC_TBL_APP = 0,
  DBC_TBL_APP_INTGR = 1,
  DBC_TBL_DEV = 2,
  DBC_TBL_EXT_GW = 3,
  DBC_TBL_MCAST_GROUP = 4,
  DBC_TBL_COUNT
};

#define DBC_MAX_COLUMNS 24

struct dbcColumn {
  const char *name;  // NULL ends the list
  const char *type;  // declared type: "char..." gives a JSON string, "integer..." a JSON integer
};

struct dbcSchema {
  const char *table;
  dbcColumn columns[DBC_MAX_COLUMNS];
  int trailing;                         // last columns left out of the JSON form
  const char *keys[DBC_MAX_COLUMNS];    // JSON key of each converted column
};

extern const dbcSchema dbcSchemaTable[DBC_TBL_COUNT];

// One "column = value" condition of a fetch.
struct dbcWhere {
  const char *column;
  const char *value;
};

#ifdef __cplusplus
extern "C" {
#endif

// Checks that every dbm_info version of /etc/dbm/dbm.db lies in 1000..1999,
// then opens /etc/dbm/tarnd.db. 0, or -2 when already open; any other
// failure logs "%s, sqlite init failed" and ends the process with status 1.
int dbc_init(void);
// 0; -2 when not open; -1 when closing fails.
int dbc_deinit(void);

// Append one object per row: applications (with "http" and "devices"),
// external gateways, multicast groups. 0; -1 when the query failed; -2 when
// not open or arr is not an array.
int dbc_app_fetch(json_object *arr);
int dbc_gw_fetch(json_object *arr);
int dbc_mcg_fetch(json_object *arr);
// Applications without their "devices"; those are read with dbc_dev_each,
// one row at a time, so that they never all stand in memory at once.
int dbc_app_fetch_apart(json_object *arr);
// Calls `each` with the object of every device of an application (what its
// "devices" entry would hold), released after the call. 0, -1, -2 as above.
int dbc_dev_each(uint32_t appId, void (*each)(json_object *dev, void *arg), void *arg);

// SELECT * of a table, rows matching every condition (count may be 0). Rows
// are appended to an array; the HTTP-integration table fills an object.
// 0; -2 when not open or the query failed; -3 when a row does not convert.
int __sql_fetch(json_object *out, int table, const dbcWhere *where, int count);

// Transactions around batches of writes. 0; -1 on failure (a failed COMMIT
// is rolled back); -2 when not open.
int __sql_begin(void);
int __sql_commit(void);

// Writers: 0; -1 when the statement failed; -2 when not open or the record
// is NULL (remove: also for an ID below 1).
int __sql_dev_add(const nsMoteSettings *dev, uint32_t appId);
// mask: the nsMoteUpdate bits of the columns to write.
int __sql_dev_update(const nsMoteSettings *dev, uint32_t mask);
int __sql_dev_remove(const uint8_t devEui[8]);

int __sql_app_add(const nsApplication *app);
int __sql_app_intgr_http_add(const nsApplication *app);
int __sql_app_update(const nsApplication *app);
int __sql_app_intgr_http_update(const nsApplication *app);
int __sql_app_remove(int appId);
// The "MQTT" integration row of an application (config: its JSON text),
// updated or added.
int __sql_app_intgr_mqtt_set(int appId, int enable, const char *config);
// Every row of an application: its devices, its integrations and its own,
// all or none.
int __sql_app_purge(int appId);

int __sql_gw_add(const uint8_t eui[8], const char *name, const char *description);
int __sql_gw_update(const uint8_t eui[8], const char *name, const char *description);
int __sql_gw_remove(const uint8_t eui[8]);

int __sql_mcg_add(const nsMcastGroup *mcg);
int __sql_mcg_update(const nsMcastGroup *mcg);
int __sql_mcg_remove(int mcId);

#ifdef __cplusplus
}
#endif
