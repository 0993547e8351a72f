/* Device configuration library: the gateway's configuration in UCI, read and
 * written by dotted path or through a loaded package, the agent's own
 * settings, and the network backup with its connectivity tests. Getters of
 * JSON documents return heap text that the caller frees.
 *
 *   UCI access ............ contexts, dotted paths, the typed family,
 *                           formatters, network-server sections, log levels
 *   Agent settings ........ korvo.korvo options and their document
 *   Network backup ........ backup, rollback, multi-WAN state, connectivity
 *                           (not in libdevconf-lite)
 *
 * Usable from C11 and C++. */
#ifndef DEVCONF_DEVCONF_H
#define DEVCONF_DEVCONF_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The shared libraries build with hidden visibility; these names are their
 * interface (each library's version script picks its set). */
#pragma GCC visibility push(default)

/* ---- UCI access -------------------------------------------------------- */

/* Handles of the typed family. A section (and option) handle dies with a
 * commit or unload of its package; a package handle dies with its unload or
 * the context's close. */
typedef struct dc_uci_ctx dc_uci_ctx;
typedef struct dc_uci_package dc_uci_package;
typedef struct dc_uci_section dc_uci_section;
typedef struct dc_uci_option dc_uci_option;

/* 0, or 4 when no context could be made. */
int uci_open_context(dc_uci_ctx **handle);
/* Frees the context and clears the handle; a cleared handle is left alone. */
void uci_close_context(dc_uci_ctx **handle);

/* Loading, saving, committing and unloading a package: 0 or a UCI error
 * code (2 invalid, 3 not found, 4 I/O, 5 parse). */
int uci_load_package(dc_uci_ctx *ctx, const char *name, dc_uci_package **out);
int uci_save_package(dc_uci_ctx *ctx, dc_uci_package *pkg);
int uci_commit_package(dc_uci_ctx *ctx, dc_uci_package *pkg);
void uci_unload_package(dc_uci_ctx *ctx, dc_uci_package *pkg);

dc_uci_section *uci_find_section(dc_uci_ctx *ctx, dc_uci_package *pkg, const char *name);
const dc_uci_option *uci_find_option(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name);
/* The text of a string option; NULL when missing or a list. */
const char *uci_get_option_string(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name);

/* Cuts text in place at every blank into at most nslots pieces (the last
 * slot keeps the rest); returns the number of pieces. */
int split_words(char *text, char **slots, int nslots);

/* Dotted paths (package.section[.option], anonymous sections as
 * @type[index]); each call opens and frees its own context.
 * Reads: 0 found (a section gives its type, a list its items joined by one
 * blank), 1 otherwise; buf is always terminated within len. */
int uci_get_config_option(const char *path, char *buf, int len);
/* The same with the run-time state under /var/state applied. */
int uci_get_state_option(const char *path, char *buf, int len);
/* Sets and commits one option (or creates/retypes package.section):
 * 0, 1 NULL path, 2 missing section or NULL value, 4 no context, else the
 * lookup's or the set's error code. */
int uci_set_config_option(const char *path, const char *value);

/* Typed family: 0, or 2 when the name or out is NULL or the option is
 * missing or a list (then out as noted). Setters record a change only: the
 * caller saves and commits the package. */
int UCI_GET_INT_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, int *out);
/* Copies at most cap - 1 bytes and terminates; the copied length goes to
 * len_out. A missing option leaves an empty text. */
int UCI_GET_STRING_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, char *out,
                       int cap, int *len_out);
int UCI_GET_INT32_VAL_DEF(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name,
                          int32_t *out, int32_t def);
int UCI_GET_UINT8_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, uint8_t *out);
int UCI_GET_INT32_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, int32_t *out);
int UCI_GET_UINT32_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, uint32_t *out);
int UCI_GET_BOOL_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, uint8_t *out);
int UCI_SET_INT32_VAL(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                      const char *name, int32_t value);
int UCI_SET_STRING_VAL(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                       const char *name, const char *text);
int UCI_DELETE_OPTION(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                      const char *name);
/* Appends an item to a list option (a string option becomes a list): 0, or
 * 2 for a missing argument. */
int uci_add_list_item(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                      const char *name, const char *item);

/* Formatters: write the UCI text of a value into buf (cut to size) and
 * return buf. */
char *uci_fmt_u32(char *buf, size_t size, uint32_t value);
char *uci_fmt_u16(char *buf, size_t size, uint32_t value);
char *uci_fmt_i32(char *buf, size_t size, int32_t value);
char *uci_fmt_bool(char *buf, size_t size, int value);
char *uci_fmt_str(char *buf, size_t size, const char *text);
char *uci_fmt_float(char *buf, size_t size, double value);

/* Delete every device, app or gateway section of the network server's
 * package: 0, or 4 when it cannot be loaded. */
int uci_clear_ns_devices(void);
int uci_clear_ns_app(void);
int uci_clear_ns_gateway(void);

/* Syslog level names 0..7; the index of an exact name, 5 when unknown. */
const char *log_level_name(int index);
int log_level_index(const char *name);

/* ---- Agent settings (korvo.korvo) -------------------------------------- */

char *dev_get_korvo_config(void);
/* 1 when text is NULL or not JSON, else 0. */
int dev_set_korvo_config(const char *text);
int dev_get_korvo_registered(void);
int dev_set_korvo_registered(int flag);
/* 1 when all four endpoints were read, else 0. */
int dev_get_korvo_endpoints(char *iot, int iot_len, char *api, int api_len, char *ota, int ota_len,
                            char *log, int log_len);
int dev_set_korvo_iotcore_endpoint(const char *text);
int dev_set_korvo_api_endpoint(const char *text);
int dev_set_korvo_ota_endpoint(const char *text);
int dev_set_korvo_log_endpoint(const char *text);
uint32_t dev_get_last_config_reset_timestamp(void);
int dev_set_last_config_reset_timestamp(uint32_t stamp);
uint32_t dev_get_last_factory_reset_timestamp(void);
int dev_set_last_factory_reset_timestamp(uint32_t stamp);
uint32_t dev_get_last_multiwan_timestamp(void);
int dev_set_last_multiwan_timestamp(uint32_t stamp);
uint32_t dev_get_last_interface_timestamp(void);
int dev_set_last_interface_timestamp(uint32_t stamp);

/* ---- Network backup and connectivity (not in libdevconf-lite) ---------- */

/* 0 when every existing file was backed up, else -1. */
int dev_create_backup_network(void);
/* 0 when every backup present was removed, else -1. */
int dev_remove_backup_network(void);
/* Moves the backups back and restarts the network and the modem service
 * (restarts run in every case); 0 when every backup present was restored. */
int dev_rollback_network(void);
/* 0, or non-zero when the file is missing or could not be copied/removed. */
int dev_create_backup_multiwan(void);
int dev_remove_backup_multiwan(void);
int dev_rollback_multiwan(void);
/* {"active": bool, "tracking-online": bool} of one uplink (caller deletes),
 * NULL when the status command could not be run. */
cJSON *dev_get_mwan3_status(const char *name);
/* Number of uplinks (wan, wan0, wwan) online by multi-WAN tracking and by
 * the connectivity tracker's run-time state. */
int dev_check_internet_connection(void);
int dev_check_dnstrack_connection(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
