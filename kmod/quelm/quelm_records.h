/*
 * The two records served on /dev/quelm and their ioctls, for the module and
 * for user space (C and C++):
 *   DEV_ELBL_INFO  the factory e-label, 577 bytes of fixed-width fields
 *   DEV_FC_INFO    the board's features derived from it, 308 bytes
 *   QUELM_IOC_GET_ELBL, QUELM_IOC_GET_FC
 * Text fields are copied with at most their width: a full-width value has no
 * terminator.
 */
#ifndef QUELM_RECORDS_H
#define QUELM_RECORDS_H

#ifdef __KERNEL__
#include <linux/build_bug.h>
#include <linux/stddef.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif
#include <linux/ioctl.h>

#ifdef __cplusplus
/* static_assert in C++ and _Static_assert in C make the same compile-time check, so the layout
   asserts hold in the kernel and in both kinds of user space; a mismatch stops the build. */
#define QUELM_ASSERT(cond) static_assert(cond, #cond)
#else
#define QUELM_ASSERT(cond) _Static_assert(cond, #cond)
#endif

#define QUELM_MAC_LEN 6

/* Copied whole to user space by QUELM_IOC_GET_ELBL, so readers depend on these exact offsets.
   Every member is a byte or a byte array, so no padding appears. */
typedef struct {
	char dev_name[32];
	char oem_name[32];
	char serial_number[32];
	char mode[32];
	/* Binary address bytes, not text; the parser writes the same value into mac2. */
	uint8_t mac[QUELM_MAC_LEN];
	uint8_t mac2[QUELM_MAC_LEN];
	char manufacturing_date[16];
	char vendor_name[32];
	char manu_serial_number[32];
	char clei_code[32];
	char build_info[16];
	char mac_count[8];
	char device_bom[32];
	char board_serial_number[32];
	char customer_code[4];
	char test_tracking_number[8];
	char lte_module[8];
	char lora_module[8];
	char lora_band[16];
	char gateway_eui[64];
	char product_key[64];
	char dev_secret[64];
	uint8_t elabel_ver;
} DEV_ELBL_INFO;

QUELM_ASSERT(offsetof(DEV_ELBL_INFO, oem_name) == 0x020);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, serial_number) == 0x040);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, mode) == 0x060);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, mac) == 0x080);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, mac2) == 0x086);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, manufacturing_date) == 0x08c);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, vendor_name) == 0x09c);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, manu_serial_number) == 0x0bc);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, clei_code) == 0x0dc);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, build_info) == 0x0fc);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, mac_count) == 0x10c);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, device_bom) == 0x114);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, board_serial_number) == 0x134);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, customer_code) == 0x154);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, test_tracking_number) == 0x158);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, lte_module) == 0x160);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, lora_module) == 0x168);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, lora_band) == 0x170);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, gateway_eui) == 0x180);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, product_key) == 0x1c0);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, dev_secret) == 0x200);
QUELM_ASSERT(offsetof(DEV_ELBL_INFO, elabel_ver) == 0x240);
/* 577 is the sum of the member widths: 576 bytes of arrays, then the one-byte elabel_ver at 0x240. */
QUELM_ASSERT(sizeof(DEV_ELBL_INFO) == 577);

/* Sets both the width of lora_if_row and the width of the parser's interface-table rows, so the
   row copy is exactly 64 bytes. */
#define QUELM_LORA_IF_WORDS 16

/* Built by quelm_get_feature_by_devname. reserved0 and reserved1 pad eth_ports and lora_modules
   out to four bytes, so each uint32_t member up to lte_word at 140 sits at a multiple of four, as
   the asserts check. */
typedef struct {
	char product_name[32];
	uint32_t lora_if;        /* row of the LoRa interface table */
	uint32_t product_class;  /* 1 to 10 */
	uint8_t reserved0;
	/* Always 1 after derivation; emod_get_eth_num returns it. */
	uint8_t eth_ports;
	uint8_t lora_modules;
	uint8_t reserved1;
	uint32_t lora_kind;      /* 0 or 1 */
	uint32_t lte_kind;       /* 0, 1, or 3: no LTE */
	uint32_t gps_path;       /* 3: none */
	uint32_t gps_model;      /* 2: none */
	uint32_t pins;           /* 1: none */
	uint32_t band_class;     /* 0 EU433, 1 CN470, 2 EU868.., 3 AS913.. */
	uint32_t lora_word68;
	uint32_t lora_word72;
	uint32_t lora_if_row[QUELM_LORA_IF_WORDS];
	uint32_t lte_word;       /* first four bytes of the LTE entry, LE */
	uint8_t lte_byte;        /* its fifth byte */
	/* Copied from the pin table only when pins is not 1, and zero otherwise. */
	uint8_t pin_pair[2];
	char gps_dev_path[128];
	char gps_model_name[32];
	/* Brings the size from 307 to 308, a multiple of four. */
	uint8_t reserved2;
} DEV_FC_INFO;

QUELM_ASSERT(offsetof(DEV_FC_INFO, lora_if) == 32);
QUELM_ASSERT(offsetof(DEV_FC_INFO, product_class) == 36);
QUELM_ASSERT(offsetof(DEV_FC_INFO, reserved0) == 40);
QUELM_ASSERT(offsetof(DEV_FC_INFO, eth_ports) == 41);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lora_modules) == 42);
QUELM_ASSERT(offsetof(DEV_FC_INFO, reserved1) == 43);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lora_kind) == 44);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lte_kind) == 48);
QUELM_ASSERT(offsetof(DEV_FC_INFO, gps_path) == 52);
QUELM_ASSERT(offsetof(DEV_FC_INFO, gps_model) == 56);
QUELM_ASSERT(offsetof(DEV_FC_INFO, pins) == 60);
QUELM_ASSERT(offsetof(DEV_FC_INFO, band_class) == 64);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lora_word68) == 68);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lora_word72) == 72);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lora_if_row) == 76);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lte_word) == 140);
QUELM_ASSERT(offsetof(DEV_FC_INFO, lte_byte) == 144);
QUELM_ASSERT(offsetof(DEV_FC_INFO, pin_pair) == 145);
QUELM_ASSERT(offsetof(DEV_FC_INFO, gps_dev_path) == 147);
QUELM_ASSERT(offsetof(DEV_FC_INFO, gps_model_name) == 275);
QUELM_ASSERT(offsetof(DEV_FC_INFO, reserved2) == 307);
QUELM_ASSERT(sizeof(DEV_FC_INFO) == 308);

/* _IOR folds the direction, this magic, the number and the record's size into each command. The
   handler's _IOC_SIZE therefore equals the record size, and resizing a record changes its command
   value. */
#define QUELM_IOC_MAGIC 'F'
#define QUELM_IOC_GET_ELBL _IOR(QUELM_IOC_MAGIC, 0, DEV_ELBL_INFO)
#define QUELM_IOC_GET_FC _IOR(QUELM_IOC_MAGIC, 1, DEV_FC_INFO)

#endif
