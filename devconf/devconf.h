/* Device configuration library: the gateway's configuration in UCI, read and
 * written by dotted path or through a loaded package, the agent's own
 * settings, and the network backup with its connectivity tests. Getters of
 * JSON documents return heap text that the caller frees.
 *
 *   UCI access ............ contexts, dotted paths, the typed family,
 *                           formatters, network-server sections, log levels
 *   Agent settings ........ korvo.korvo options and their document
 *   System settings ....... the system document, password, factory reset
 *   Board records ......... e-label, board features (not in -lite), system
 *                           information, firmware version
 *   Network backup ........ backup, rollback, multi-WAN state, connectivity
 *                           (not in libdevconf-lite)
 *   LoRa radio records .... gateway, beacon and chip records in lora_pkt_fwd
 *   Channel planner ....... channel lists and sub-band presets on the chips
 *   LoRa document ......... the LoRa services' settings as one document,
 *                           resets, text files (these three not in -lite)
 *   Network ............... network and multi-WAN settings, status, counters,
 *                           Wi-Fi scan (not in libdevconf-lite)
 *
 * Usable from C11 and C++. */
#ifndef DEVCONF_DEVCONF_H
#define DEVCONF_DEVCONF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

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

/* ---- Board records ------------------------------------------------------ */

/* The e-label record. The agent's static library (DEVCONF_AGENT_RECORDS)
 * holds the 641-byte form: the board module's fields without its version
 * byte, then the SD-card mount path and a filled-from-UCI flag. The shared
 * libraries hold the module's own 577-byte record. Text fields may fill their
 * width without a terminator. */
typedef struct DEV_ELBL_INFO {
  char name[32];
  char oem_name[32];
  char serial[32];
  char mode[32];
  uint8_t mac[6];
  uint8_t mac2[6];
  char manu_date[16];
  char vendor_name[32];
  char manu_serial[32];
  char clei_code[32];
  char build_info[16];
  char mac_count[8];
  char bom[32];
  char board_serial[32];
  char customer_code[4];
  char test_tracking[8];
  char lte_module[8];
  char lora_module[8];
  char lora_band[16];
  char gw_eui[64];
  char product_key[64];
  char secret[64];
#ifdef DEVCONF_AGENT_RECORDS
  char sd_card_path[64];
  uint8_t from_uci;
#else
  uint8_t elabel_version;
#endif
} DEV_ELBL_INFO;

/* One LoRa module's interface in the feature record. */
typedef struct DEV_FC_LORA_IF {
  uint32_t kind; /* 0 spi, 1 fdti, 2 usb */
  uint8_t reset_pin;
  uint8_t reserved[3];
} DEV_FC_LORA_IF;

#define DEV_FC_LORA_MODULES_MAX 8

/* The 308-byte board-feature record. */
typedef struct DEV_FC_INFO {
  char product_name[32];
  uint32_t lora_if_row;
  uint32_t product_class;
  uint8_t reserved0;
  uint8_t eth_ports;
  uint8_t lora_modules;
  uint8_t reserved1;
  uint32_t lora_kind;
  uint32_t lte_kind; /* 3: no LTE */
  uint32_t gps_path_index;
  uint32_t gps_model_index;
  uint32_t pin_pair_index;
  uint32_t band_class; /* 0 EU433, 1 CN470, 2 EU868, 3 US915 */
  uint32_t baseband;
  uint32_t radio;
  DEV_FC_LORA_IF lora_if[DEV_FC_LORA_MODULES_MAX];
  uint8_t lte_present;
  uint8_t lte_reset_pin;
  uint8_t lte_power_pin;
  uint8_t lte_standby_pin;
  uint8_t lte_powerkey_pin;
  uint8_t i2c_scl_pin;
  uint8_t i2c_sda_pin;
  char gps_path[128];
  char gps_model[32];
  uint8_t reserved2;
} DEV_FC_INFO;

#define DEVMAN_CAPS_MAX 32

/* Identity and firmware release of the gateway. */
typedef struct devman_system_info {
  char oem_name[64];
  char serial[64];
  char gw_eui[64];
  char core_board[32];
  char caps[DEVMAN_CAPS_MAX][128];
  uint32_t caps_count;
  uint8_t mac[6];
  uint8_t mac2[6];
  uint32_t lora_modules;
  uint32_t band_mhz;
  uint8_t lte;
  char release[64];
  char release_base[32]; /* before the first '_' */
  char release_build[32]; /* after it */
  char revision[39];
} devman_system_info;

/* {field type, UCI path} rows mapping the records' fields to ulbex options;
 * rows 36-38 hold one "%d" for the LoRa module index. */
typedef struct ulbexmap_row {
  int type;
  const char *path;
} ulbexmap_row;
#ifdef DEVCONF_AGENT_RECORDS
#define ULBEXMAP_ROWS 40
#else
#define ULBEXMAP_ROWS 39
#endif
const ulbexmap_row *dev_get_ulbexmap(void);

/* Fill dst (zeroed over len, at most len - 1 characters) from the ulbex
 * option of a field type or of an explicit path. */
void cfg_from_ucienum(char *dst, int type, int len);
void cfg_from_ucistr(char *dst, const char *path, int len);
int ishexchar(int c);
/* Pairs of hex digits into bytes (separators skipped): the byte count. */
int parse_hex_string(uint8_t *out, const char *text, int max);

/* 0 filled (from UCI when ulbex.dev.name is set, else /dev/quelm), 1 NULL
 * record, 3 the device cannot be opened, else the device's answer. */
int DEV_ELBL_GetElableInfo(DEV_ELBL_INFO *record);
/* The process's e-label record, filled on first use; NULL when that failed
 * (tried again on the next call). */
const DEV_ELBL_INFO *dev_get_elabel_info(void);
#ifndef DEVCONF_LITE
/* As the e-label: from UCI when the e-label came from UCI, else the device. */
int DEV_FC_GetFCInfo(DEV_FC_INFO *record);
const DEV_FC_INFO *dev_get_board_features(void);
void zel_ulbex_gps(DEV_FC_INFO *fc);
void zel_ulbex_wwan(DEV_FC_INFO *fc);
void zel_ulbex_i2c(DEV_FC_INFO *fc);
void zel_ulbex_lora(DEV_FC_INFO *fc);
#endif
/* First word of the first line of /etc/openwrt_version ("" when missing). */
void devman_get_sw_ver(char *buf, int size);
/* 0 filled; 1 when /etc/openwrt_release cannot be read (nothing filled) or
 * the board records are unavailable (release, core board and capabilities
 * filled). */
int devman_get_system_info(devman_system_info *info);

/* ---- System settings ---------------------------------------------------- */

/* {"system", "breathing_light", "syslog", "power", "ntp"} from UCI. */
char *dev_get_system_config(void);
/* Applies the members present (system, syslog, breathing_light, power,
 * ntp) and restarts their services: 1 when text is NULL or not JSON. */
int dev_set_system_config_json(const char *text);
int dev_set_system_system_config(const cJSON *obj);
int dev_set_system_syslog_config(const cJSON *obj);
int dev_set_system_breathing_light_config(const cJSON *obj);
/* 1 for a NULL object. */
int dev_set_system_power_config(const cJSON *obj);
/* 1 when the section system.ntp is missing. */
int dev_set_system_ntp_config(const cJSON *obj);
/* lorawan.network.log_level, 5 when unreadable. */
int dev_get_lorawan_log_level(void);
/* The log-memory-low flag, cleared when it was 1. */
int dev_check_free_log_space(void);
/* Sets root's password through passwd: 0, or -1 (refused when it holds a
 * line break, or passwd failed). */
int dev_set_new_password(const char *text);
/* 1 when the password checker prints a line "correct" (any case). */
int dev_check_password(const char *text);
/* Removes a file: 0 or -1. */
int remove_log_file(const char *path);
/* "firstboot -y", then reboot only when that succeeded: 0 or -1. */
int dev_factory_reset(void);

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

/* ---- LoRa radio records (not in libdevconf-lite) ----------------------- */

/* lora_pkt_fwd.gateway_conf as the packet forwarder reads it. */
typedef struct lora_gateway_conf {
  uint64_t gateway_id;        /* gateway_ID, 16 lower-case hex digits */
  char server_address[64];
  uint16_t serv_port_up;
  uint16_t serv_port_down;
  uint32_t keepalive_interval; /* not written */
  uint32_t stat_interval;
  bool fwd_valid_pkt;
  bool fwd_error_pkt;
  bool fwd_nocrc_pkt;
  uint32_t push_timeout_ms;
  bool fake_gps;
  double latitude;
  double longitude;
  int32_t altitude;
} lora_gateway_conf;

/* The beacon options of lora_pkt_fwd.gateway_conf. */
typedef struct lora_beacon_conf {
  uint32_t period;
  uint32_t freq_hz;
  uint8_t freq_nb;
  uint32_t freq_step;
  uint8_t datarate;
  uint32_t bw_hz;
  uint8_t power;
  uint8_t infodesc;
} lora_beacon_conf;

typedef struct lora_radio_conf {
  uint8_t enable;
  uint32_t freq_hz; /* centre frequency */
  uint8_t tx_enable;
  uint32_t tx_freq_min;
  uint32_t tx_freq_max;
} lora_radio_conf;

typedef struct lora_multisf_chan_conf {
  uint8_t enable;
  uint8_t radio;
  int32_t if_hz; /* offset from the radio's centre */
} lora_multisf_chan_conf;

typedef struct lora_std_chan_conf {
  uint8_t enable;
  uint8_t radio;
  int32_t if_hz;
  uint32_t bandwidth; /* Hz */
  uint32_t spread_factor;
} lora_std_chan_conf;

typedef struct lora_fsk_chan_conf {
  uint8_t enable;
  uint8_t radio;
  int32_t if_hz;
  uint32_t bandwidth; /* Hz */
  uint32_t datarate;  /* bit/s */
} lora_fsk_chan_conf;

#define LORA_CHIPS_MAX 8
#define LORA_MULTISF_CHANNELS 8

/* One concentrator chip: section sx1301_<n> of lora_pkt_fwd. */
typedef struct lora_chip_conf {
  uint8_t lorawan_public;
  lora_radio_conf radio[2];
  lora_multisf_chan_conf multisf[LORA_MULTISF_CHANNELS];
  lora_std_chan_conf lora_std;
  lora_fsk_chan_conf fsk;
} lora_chip_conf;

/* Writes the gateway options in one commit: 0, 1 for a NULL record, else the
 * failing write's code (nothing committed). */
int dev_set_lora_gateway_conf(const lora_gateway_conf *rec);
/* Fills the fields whose options exist (not infodesc); always 0. */
int dev_get_lora_beacon_conf(lora_beacon_conf *rec);
/* 0, 1 for a NULL record, else the failing write's code. */
int dev_set_lora_beacon_conf(const lora_beacon_conf *rec);
/* Fills recs (room for LORA_CHIPS_MAX) from the sx1301 sections in file
 * order: 0, or 2 when no context can be made. */
int dev_get_lora_sx130x_conf(lora_chip_conf *recs, int *count_out);
/* lora_pkt_fwd.freq_plan.region (the section made when missing). */
int dev_set_lora_region(const char *name);
/* Writes chip n to sx1301_<n> and its channels to freq_plan's lists (chip 0
 * starts them anew): 0, 2 no context or package, 3 no such section. */
int dev_set_lora_sx130x_conf(const lora_chip_conf *rec, int n);
/* Option writers into an open sx1301 section (radio r, channel j). */
int dev_set_lora_radio_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section, int r,
                            const lora_radio_conf *radio);
int dev_set_lora_multisf_chan_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section, int j,
                                   const lora_multisf_chan_conf *chan);
int dev_set_lora_std_chan_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                               const lora_std_chan_conf *chan);
int dev_set_lora_fsk_chan_conf(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                               const lora_fsk_chan_conf *chan);

/* ---- Channel planner (not in libdevconf-lite) ------------------------- */

#define LORA_CHANNEL_MULTISF 0
#define LORA_CHANNEL_STD 1
#define LORA_CHANNEL_FSK 2

/* A channel to place; lists are kept in ascending frequency. */
typedef struct lora_channel_node {
  uint8_t kind;
  int32_t freq_hz;
  uint32_t bandwidth; /* Hz */
  uint32_t datarate;  /* spreading factor (LoRa standard) or bit/s (FSK) */
  struct lora_channel_node *next;
} lora_channel_node;

/* Inserts before the first node of higher frequency: the node, or NULL for
 * a NULL node or head. */
lora_channel_node *lora_channel_list_insert(lora_channel_node **head, lora_channel_node *node);
/* Frees every node and clears the head. */
void lora_channel_list_free(lora_channel_node **head);
/* Places the list on the radios of chip_count zeroed chip records. */
void dev_assign_lora_channels(const lora_channel_node *list, lora_chip_conf *chips, int chip_count);
/* Plans the JSON lists (MHz) over every chip and writes them; 0, or -1 when
 * an argument is not an array (nothing written). */
int dev_set_lora_channels_json(const cJSON *multi_sf, const cJSON *standard, const cJSON *fsk, int region,
                               uint8_t lorawan_public);
/* Sub-band presets (an unknown name means the region's first sub-band). */
int dev_set_lora_fsb_au915(const char *name, uint8_t lorawan_public);
int dev_set_lora_fsb_us915(const char *name, uint8_t lorawan_public);
int dev_set_lora_fsb_cn470(const char *name, uint8_t lorawan_public);
/* The preset of region 2, 3 or 6, then freq_plan.FSB = name (its result). */
int dev_set_lora_fsb(int region, const char *name, uint8_t lorawan_public);

/* ---- LoRa configuration document (not in libdevconf-lite) ------------- */

/* AS923 0, KR920 1, US915 2, AU915 3, EU868 4, IN865 5, CN470 6, EU433 7,
 * RU864 8, anything else 9. */
int lora_region_from_name(const char *name);
char *dev_get_lora_config_json(void);
/* Writes the sections present; restarts the LoRa services when the low byte
 * of restart is set. */
void dev_set_lora_config_json(const char *text, int restart);
int dev_set_lora_workmode_config(const cJSON *mode);
int dev_set_lora_radio_config(const cJSON *obj);
int dev_set_lora_packet_forwarder_config(const cJSON *obj);
int dev_set_lora_multiplexer_config(const cJSON *obj);
int dev_set_lora_basic_station_config(const cJSON *obj);
int dev_set_lora_network_server_config(const cJSON *obj);
int dev_set_lora_packet_filter_config(const cJSON *obj);
cJSON *dev_get_lora_radio_config(void);
cJSON *dev_get_lora_packet_forwarder_config(void);
cJSON *dev_get_lora_multiplexer_config(void);
cJSON *dev_get_lora_basic_station_config(void);
cJSON *dev_get_lora_network_server_config(void);
cJSON *dev_get_lora_packet_filter_config(void);
/* A packet-forwarder document over the current settings: 0, or -1 with
 * nothing written. */
int dev_set_packet_forwarder_conf_json(const char *text);
void dev_lora_config_reset(void);
void dev_network_server_reset(void);
/* Whole file as heap text; NULL when unreadable, empty or above 1 MiB. */
char *read_text_file(const char *path);
/* Replaces the file at once (temporary file, fsync, rename). */
void write_text_file(const char *path, const char *text);
/* lorawan.network.mode: 0, or 1 when unreadable (empty text). */
int dev_get_lora_work_mode(char *buf, int len);

/* ---- Network and multi-WAN (not in libdevconf-lite) ------------------- */

/* Counters of one interface and the rates between two samples. */
typedef struct devman_interface_stat {
  char ifname[16];
  uint32_t rx_bytes;
  uint32_t rx_packets;
  uint32_t rx_errors;
  uint32_t rx_drops;
  uint32_t tx_bytes;
  uint32_t tx_packets;
  uint32_t tx_errors;
  uint32_t tx_drops;
  uint32_t rx_rate; /* bytes per second */
  uint32_t tx_rate;
  struct timeval last; /* time of the last sample; zero before the first */
} devman_interface_stat;

/* {"wan", "wan0", "wwan", "lan"} from network, wireless and quectel. */
char *dev_get_network_config(void);
/* {"wan", "wwan", "wan0"} from simple_multi_wan. */
char *dev_get_multiwan_config(void);
/* Interface status of the uplinks, with the Wi-Fi link and cellular status. */
char *dev_get_network_status(void);
/* Packets, bytes and rates of the uplinks' devices. */
char *dev_get_network_stat(void);
/* {"wan", "wwan", "wan0"}: multi-WAN tracking of each uplink. */
char *dev_get_multiwan_status(void);
/* {"networks": [...]} seen by the Wi-Fi client; NULL when the scan failed. */
char *dev_get_wifi_scan(void);
/* Applies wan, wwan, wan0, lan and restarts the network and the modem
 * service; nothing when text is not JSON. */
void dev_set_network_config_json(const char *text);
int dev_set_wan_interface(const cJSON *obj);
int dev_set_cellular_interface(const cJSON *obj);
int dev_set_wifi_client_interface(const cJSON *obj);
int dev_set_lan_interface(const cJSON *obj);
/* Applies wan, wwan, wan0 to their sections and restarts the manager. */
void dev_set_multiwan_config_json(const char *text);
/* 0, or 1 when the package or the section is missing (nothing written). */
int dev_set_multiwan_by_ifc(const cJSON *obj, const char *section);
/* Samples /proc/net/dev into rec: 0, or 4 when the file cannot be read or
 * holds no line for the interface. */
int devman_get_interface_stat(const char *ifname, devman_interface_stat *rec);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
