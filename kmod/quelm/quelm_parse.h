/*
 * The e-label text and the board features, without kernel calls:
 *   quelm_parse_elabel            text window -> DEV_ELBL_INFO fields
 *   quelm_elabel_valid            a unicast, non-zero MAC was found
 *   quelm_apply_defaults          the fields served for an invalid e-label
 *   quelm_get_feature_by_devname  DEV_ELBL_INFO -> DEV_FC_INFO
 */
#ifndef QUELM_PARSE_H
#define QUELM_PARSE_H

#include "quelm_compat.h"
#include "quelm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The window read from the partition. */
#define QUELM_WINDOW_SIZE 1024

/* Parses the text at the start of buf (len bytes at most); the text ends at
 * its first 0xFF or NUL, and only lines ending in '\n' count. */
void quelm_parse_elabel(const uint8_t *buf, size_t len, DEV_ELBL_INFO *info);

int quelm_elabel_valid(const DEV_ELBL_INFO *info);

void quelm_apply_defaults(DEV_ELBL_INFO *info);

/* 1 when a product row matched the device name, 0 when DEFAULT was used. */
int quelm_get_feature_by_devname(const DEV_ELBL_INFO *info, DEV_FC_INFO *fc);

#ifdef __cplusplus
}
#endif

#endif
