/* What only the shared libraries libdevconf and libdevconf-lite carry: the
 * hooks a gateway platform's SDK calls, and the extras beside them.
 *
 *   File helpers .......... positioned writes and reads, factory partition
 *   System figures ........ CPU, memory, uptime; vendor prefix
 *   Buffer encryption ..... AES-128-CBC with the exported key and iv
 *   Base64 ................ through OpenSSL's BIO filter
 *   AES-128 ............... the block cipher, ECB/CBC/CTR on a context
 *   Platform hooks ........ identity, device facts, ports, global
 *                           configuration, reset, firmware package, SSH and
 *                           serial-login switches
 *
 * Results: 0 (or a count) for success, -1 for failure unless noted. Usable
 * from C11 and C++. */
#ifndef DEVCONF_PLATFORM_H
#define DEVCONF_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- File helpers ------------------------------------------------------- */

/* 1 written; 0 the write (or its flush, sync or close) failed; -1 the file
 * could not be opened or positioned. At offset 0 a plain file is replaced;
 * elsewhere the bytes around the written range are kept. */
int writefile(const char *path, long offset, const void *buffer, size_t length);
/* length, bytes past the end of the file reading as 0xFF; -1 on open or
 * seek failure. */
int readblockfile(const char *path, long offset, void *buffer, size_t length);
/* Bytes stored up to end of file or a 0xFF byte (a NUL follows unless the
 * length is full); -1 on open or seek failure. */
int readfile(const char *path, long offset, void *buffer, size_t length);
/* "/dev/mtdblock<N>" of the factory partition ("" when unknown); looked up
 * once per process. */
const char *find_factory_part(void);

/* ---- System figures ----------------------------------------------------- */

typedef struct devman_system_stat {
  uint32_t cpu_usage;    /* percent */
  uint32_t mem_total;    /* kB */
  uint32_t mem_free;     /* kB */
  uint32_t mem_usage;    /* percent */
  uint32_t uptime;       /* seconds */
} devman_system_stat;

/* 0, or 1 when one of its sources could not be opened. */
int devman_get_system_stat(devman_system_stat *stat);
/* The vendor prefix, at most size - 1 characters, terminated. */
char *devman_get_oem_vendor(char *buffer, size_t size);

/* ---- Buffer encryption ---------------------------------------------------- */

extern const uint8_t key[16];
extern const uint8_t iv[16];
/* In place, AES-128-CBC from key and iv; a length that is not a multiple
 * of 16 leaves the buffer unchanged. */
void encrypt_buffers(uint8_t *buffer, size_t length);
void decrypt_buffers(uint8_t *buffer, size_t length);

/* ---- Base64 --------------------------------------------------------------- */

/* Encoded length (lines of 64 characters, each ended by a line feed), the
 * text NUL-terminated; the output holds the encoded length plus one. */
int base64_encode(const uint8_t *input, int length, char *output);
/* Decoded byte count (a NUL follows); -1 for missing arguments or input that
 * is not Base64. */
int base64_decode(const char *input, int length, uint8_t *output);

/* ---- AES-128 ------------------------------------------------------------- */

struct AES_ctx {
  uint8_t RoundKey[176];
  uint8_t Iv[16];
};

void AES_init_ctx(struct AES_ctx *ctx, const uint8_t *key);
void AES_init_ctx_iv(struct AES_ctx *ctx, const uint8_t *key, const uint8_t *iv);
void AES_ctx_set_iv(struct AES_ctx *ctx, const uint8_t *iv);
void AES_ECB_encrypt(const struct AES_ctx *ctx, uint8_t *block);
void AES_ECB_decrypt(const struct AES_ctx *ctx, uint8_t *block);
/* Whole blocks only: another length changes neither buffer nor context. */
void AES_CBC_encrypt_buffer(struct AES_ctx *ctx, uint8_t *buffer, size_t length);
void AES_CBC_decrypt_buffer(struct AES_ctx *ctx, uint8_t *buffer, size_t length);
void AES_CTR_xcrypt_buffer(struct AES_ctx *ctx, uint8_t *buffer, size_t length);

/* ---- Platform hooks ------------------------------------------------------- */

typedef struct aliot_auth_info {
  char ProductKey[12];
  char DeviceName[33];
  char EUI[21];
  char DeviceSecret[33];
} aliot_auth_info;

typedef struct aliot_device_info {
  char gw_eui[17];
  char model[81];
  char vendor[33];
  char hardware_version[33];
  char firmware_version[33];
} aliot_device_info;

/* 0, or -1 when the identity block is missing, does not parse, or lacks a
 * string member (the others are still filled). */
int aliot_gw_get_auth_info(aliot_auth_info *info);
int aliot_gw_get_device_info(aliot_device_info *info);
/* The packet forwarder's ports, 0 unless a decimal number in 1..65535. */
int aliot_gw_get_udp_port_up(void);
int aliot_gw_get_udp_port_down(void);
int aliot_gw_update_global_conf(const char *text, int length);
/* 0 with the whole file as a terminated text; -1 when empty, missing or
 * too large for the buffer. */
int aliot_gw_get_global_conf(char *buffer, int size);
int aliot_gw_reset(void);
int aliot_platform_ota_start(void);
int aliot_platform_ota_write(const void *data, int length);
/* Closes the package; with status 0 installs it (-1 when any step failed). */
int aliot_platform_ota_finalize(int status);
int aliot_platform_ssh_enable(int on);
int aliot_platform_uart_enable(int on);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
