// TLS network layer of the cloud connection client: a TLS 1.2 client session
// over TCP on mbedTLS, with the device certificate and key held in memory,
// server verification, ALPN on port 443, and reads and writes bounded by a
// deadline timer. The client calls it only through the six operations.
//   tls_network_init - store the connect parameters, bind the operations
//   connect          - TCP connect and handshake (null parameters: keep the stored ones)
//   read, write      - bounded by the caller's timer; the count moved is returned
//   disconnect       - close-notify; destroy - free every context (safe twice)
//   is_connected     - link up (6)
// PEM buffer lengths count their terminating zero, as mbedTLS wants.
#pragma once

#include "platform_timer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tls_connect_params {
    const char *root_ca;
    size_t root_ca_len;
    const char *device_cert;
    size_t device_cert_len;
    const char *private_key;
    size_t private_key_len;
    const char *host;
    uint16_t port;
    uint32_t handshake_timeout_ms;
    bool server_verification;
} tls_connect_params;

typedef struct tls_data {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca_cert;
    mbedtls_x509_crt client_cert;
    mbedtls_pk_context private_key;
    mbedtls_net_context server_fd;
    uint32_t flags;                    // verification result
    bool contexts_live;                // contexts initialised and not yet freed
    const platform_timer *send_timer;  // bounds a blocked send; null: no bound
} tls_data;

typedef struct tls_network tls_network;
struct tls_network {
    int (*connect)(tls_network *n, tls_connect_params *params);
    int (*read)(tls_network *n, uint8_t *buf, size_t len, platform_timer *timer, size_t *count);
    int (*write)(tls_network *n, const uint8_t *buf, size_t len, platform_timer *timer, size_t *count);
    int (*disconnect)(tls_network *n);
    int (*is_connected)(tls_network *n);
    int (*destroy)(tls_network *n);
    tls_connect_params params;
    tls_data data;
};

int tls_network_init(tls_network *n, const char *root_ca, size_t root_ca_len, const char *cert,
                     size_t cert_len, const char *key, size_t key_len, const char *host,
                     uint16_t port, uint32_t handshake_timeout_ms, bool server_verification);

int tls_connect(tls_network *n, tls_connect_params *params);
int tls_read(tls_network *n, uint8_t *buf, size_t len, platform_timer *timer, size_t *count);
int tls_write(tls_network *n, const uint8_t *buf, size_t len, platform_timer *timer, size_t *count);
int tls_disconnect(tls_network *n);
int tls_is_connected(tls_network *n);
int tls_destroy(tls_network *n);

#ifdef __cplusplus
}
#endif
