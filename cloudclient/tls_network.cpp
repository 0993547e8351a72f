/*
 * Provides the TLS transport for the MQTT client on top of mbedTLS and a blocking TCP socket.
 * tls_network_init only stores the parameters and the function table. tls_connect then builds
 * fresh contexts, handshakes, and lowers the read timeout for polling. tls_read and tls_write loop
 * against a caller's timer. Each write, the handshake and the close-notify bound their sends
 * through send_timer, which send_bounded reads. contexts_live tracks whether contexts exist, so
 * tls_destroy and tls_disconnect do nothing when there are none.
 */
#include "tls_network.h"

#include "agent_log.h"
#include "cloud_result.h"

#include <cerrno>
#include <cstring>
#include <mbedtls/error.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

namespace {

// Mixed into the CTR-DRBG seed along with the entropy source.
constexpr char personalisation[] = "aws_iot_tls_wrapper";
// After the handshake each mbedtls_ssl_read waits at most this long, and tls_read retries until
// its own timer ends.
constexpr uint32_t poll_read_timeout_ms = 10;
// How long close-notify may wait for room in a full send buffer.
constexpr uint32_t close_notify_limit_ms = 1000;
// ALPN list of the cloud's MQTT-over-443 endpoint; mbedTLS keeps the pointer.
const char *alpn_protocols[] = {"x-amzn-mqtt-ca", nullptr};

// Copies the parameter struct only: the certificate, key and host buffers it points to must
// outlive the connection.
void set_params(tls_network *n, const tls_connect_params &p) { n->params = p; }

// Every context is initialized before any may fail, so tls_destroy can free them all after a
// failure at any step.
void init_contexts(tls_data &d) {
    mbedtls_net_init(&d.server_fd);
    mbedtls_ssl_init(&d.ssl);
    mbedtls_ssl_config_init(&d.conf);
    mbedtls_x509_crt_init(&d.ca_cert);
    mbedtls_x509_crt_init(&d.client_cert);
    mbedtls_pk_init(&d.private_key);
    mbedtls_ctr_drbg_init(&d.ctr_drbg);
    mbedtls_entropy_init(&d.entropy);
    d.flags = 0;
    d.send_timer = nullptr;
    d.contexts_live = true;
}

// Logs each certificate of the chain with its flags. Returning 0 leaves the decision to mbedTLS
// and the configured authmode.
int verify_cert(void *, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
    char info[1024];
    mbedtls_x509_crt_info(info, sizeof info - 1, "", crt);
    agent_log(LOG_INFO, "Verify requested for (Depth %d):\n%s", depth, info);
    if (*flags == 0) agent_log(LOG_INFO, "  This certificate has no flags\n");
    else {
        char text[512];
        mbedtls_x509_crt_verify_info(text, sizeof text, "  ! ", *flags);
        agent_log(LOG_INFO, "%s\n", text);
    }
    // The flags stay as mbedTLS set them: clearing them would accept any server.
    return 0;
}

// Send of the TLS session: a blocked socket waits only as long as the
// running write allows, so a peer that stops reading cannot hang a write.
int send_bounded(void *ctx, const unsigned char *buf, size_t len) {
    auto *d = static_cast<tls_data *>(ctx);
    if (d->send_timer) {
        pollfd p{d->server_fd.fd, POLLOUT, 0};
        int wait = int(platform_timer_left_ms(d->send_timer));
        int r = poll(&p, 1, wait);
        if (r == 0 || (r < 0 && errno == EINTR)) return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    // MSG_NOSIGNAL: a peer that closed the connection is a send error, never
    // a SIGPIPE for the whole process.
    ssize_t n = ::send(d->server_fd.fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return int(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// The timeout is the configured read timeout: the handshake timeout during the handshake, then
// poll_read_timeout_ms.
int recv_with_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout) {
    return mbedtls_net_recv_timeout(&static_cast<tls_data *>(ctx)->server_fd, buf, len, timeout);
}

// Frees every context on a failed connect, so the next tls_connect starts clean.
int fail(tls_network *n, int code) {
    tls_destroy(n);
    return code;
}

}  // namespace

extern "C" {

// Does no mbedTLS work. contexts_live is cleared so a disconnect or destroy before the first
// connect does nothing.
int tls_network_init(tls_network *n, const char *root_ca, size_t root_ca_len, const char *cert,
                     size_t cert_len, const char *key, size_t key_len, const char *host,
                     uint16_t port, uint32_t handshake_timeout_ms, bool server_verification) {
    if (!n) return CLOUD_NULL_ARG;
    set_params(n, tls_connect_params{root_ca, root_ca_len, cert, cert_len, key, key_len, host, port,
                                     handshake_timeout_ms, server_verification});
    n->connect = tls_connect;
    n->read = tls_read;
    n->write = tls_write;
    n->disconnect = tls_disconnect;
    n->is_connected = tls_is_connected;
    n->destroy = tls_destroy;
    n->data.contexts_live = false;
    n->data.send_timer = nullptr;
    return CLOUD_SUCCESS;
}

int tls_connect(tls_network *n, tls_connect_params *params) {
    if (!n) return CLOUD_NULL_ARG;
    // New parameters replace the stored ones; with null the last ones are reused, as a reconnect
    // does.
    if (params) set_params(n, *params);
    const tls_connect_params &p = n->params;
    tls_data &d = n->data;
    // A connect after a failure or a destroy starts from fresh contexts.
    tls_destroy(n);
    init_contexts(d);

    int ret = mbedtls_ctr_drbg_seed(&d.ctr_drbg, mbedtls_entropy_func, &d.entropy,
                                    reinterpret_cast<const unsigned char *>(personalisation),
                                    strlen(personalisation));
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%x\n", unsigned(-ret));
        return fail(n, CLOUD_SEED_FAILED);
    }
    // A CA bundle may be partly accepted: mbedtls_x509_crt_parse returns a positive count of
    // certificates it could not parse, and only a negative result fails. The device certificate
    // below must parse fully.
    ret = mbedtls_x509_crt_parse(&d.ca_cert, reinterpret_cast<const unsigned char *>(p.root_ca),
                                 p.root_ca_len);
    if (ret < 0) {
        agent_log(LOG_ERR,
                  " failed\n  !  mbedtls_x509_crt_parse returned -0x%x while parsing root cert\n\n",
                  unsigned(-ret));
        return fail(n, CLOUD_ROOT_CA_PARSE);
    }
    ret = mbedtls_x509_crt_parse(&d.client_cert,
                                 reinterpret_cast<const unsigned char *>(p.device_cert),
                                 p.device_cert_len);
    if (ret != 0) {
        agent_log(LOG_ERR,
                  " failed\n  !  mbedtls_x509_crt_parse returned -0x%x while parsing device cert\n\n",
                  unsigned(-ret));
        return fail(n, CLOUD_CERT_PARSE);
    }
    ret = mbedtls_pk_parse_key(&d.private_key, reinterpret_cast<const unsigned char *>(p.private_key),
                               p.private_key_len, nullptr, 0);
    if (ret != 0) {
        agent_log(LOG_ERR,
                  " failed\n  !  mbedtls_pk_parse_key returned -0x%x while parsing private key\n\n",
                  unsigned(-ret));
        return fail(n, CLOUD_KEY_PARSE);
    }

    char port[8];
    // A uint16_t port is at most five digits, which fits in the buffer.
    snprintf(port, sizeof port, "%d", p.port);
    ret = mbedtls_net_connect(&d.server_fd, p.host ? p.host : "", port, MBEDTLS_NET_PROTO_TCP);
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_net_connect returned -0x%x\n\n", unsigned(-ret));
        if (ret == MBEDTLS_ERR_NET_UNKNOWN_HOST) return fail(n, CLOUD_UNKNOWN_HOST);
        if (ret == MBEDTLS_ERR_NET_SOCKET_FAILED) return fail(n, CLOUD_SOCKET);
        return fail(n, CLOUD_TCP_CONNECT);
    }
    // The socket stays blocking; send_bounded polls before sending when a timer is set.
    ret = mbedtls_net_set_block(&d.server_fd);
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! net_set_(non)block() returned -0x%x\n\n", unsigned(-ret));
        return fail(n, CLOUD_TLS_CONNECT);
    }
    ret = mbedtls_ssl_config_defaults(&d.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_config_defaults returned -0x%x\n\n",
                  unsigned(-ret));
        return fail(n, CLOUD_TLS_CONNECT);
    }
    // Major 3, minor 3 means TLS 1.2 or later.
    mbedtls_ssl_conf_min_version(&d.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_verify(&d.conf, verify_cert, nullptr);
    if (p.server_verification) {
        mbedtls_ssl_conf_authmode(&d.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    } else {
        agent_log(LOG_WARNING, "Server certificate verification is off: the server is not authenticated\n");
        // With optional verification the handshake completes despite a bad server certificate; the
        // flags are still read after the handshake.
        mbedtls_ssl_conf_authmode(&d.conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    }
    mbedtls_ssl_conf_rng(&d.conf, mbedtls_ctr_drbg_random, &d.ctr_drbg);
    mbedtls_ssl_conf_ca_chain(&d.conf, &d.ca_cert, nullptr);
    ret = mbedtls_ssl_conf_own_cert(&d.conf, &d.client_cert, &d.private_key);
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_conf_own_cert returned %d\n\n", ret);
        return fail(n, CLOUD_TLS_CONNECT);
    }
    // This read timeout covers each handshake read; it is lowered to poll_read_timeout_ms once
    // connected.
    mbedtls_ssl_conf_read_timeout(&d.conf, p.handshake_timeout_ms);
    // ALPN is offered only on port 443, where the endpoint uses it to choose MQTT.
    if (p.port == 443) {
        ret = mbedtls_ssl_conf_alpn_protocols(&d.conf, alpn_protocols);
        if (ret != 0) {
            agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_conf_alpn_protocols returned -0x%x\n\n",
                      unsigned(-ret));
            return fail(n, CLOUD_TLS_CONNECT);
        }
    }
    ret = mbedtls_ssl_setup(&d.ssl, &d.conf);
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_setup returned -0x%x\n\n", unsigned(-ret));
        return fail(n, CLOUD_TLS_CONNECT);
    }
    // Sets the name sent in SNI and checked against the server certificate.
    ret = mbedtls_ssl_set_hostname(&d.ssl, p.host);
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_set_hostname returned %d\n\n", ret);
        return fail(n, CLOUD_TLS_CONNECT);
    }
    // The BIO context is d itself, so send_bounded sees whichever send_timer is set at the time.
    mbedtls_ssl_set_bio(&d.ssl, &d, send_bounded, nullptr, recv_with_timeout);

    // The handshake's sends are bounded by its timeout too.
    platform_timer handshake_timer;
    platform_timer_countdown_ms(&handshake_timer, p.handshake_timeout_ms);
    d.send_timer = &handshake_timer;
    // WANT_READ and WANT_WRITE are retried. WANT_WRITE after the timer has run out ends the loop,
    // and a read timeout ends it as an error.
    while ((ret = mbedtls_ssl_handshake(&d.ssl)) != 0) {
        if (ret == MBEDTLS_ERR_SSL_WANT_WRITE && platform_timer_expired(&handshake_timer)) break;
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
    }
    d.send_timer = nullptr;
    if (ret != 0) {
        agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_handshake returned -0x%x\n", unsigned(-ret));
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
            agent_log(LOG_ERR,
                      "    Unable to verify the server's certificate. Either it is invalid,\n"
                      "    or you didn't set ca_file or ca_path to an appropriate value.\n"
                      "    Alternatively, you may want to use auth_mode=optional for testing purposes.\n");
        return fail(n, CLOUD_TLS_CONNECT);
    }
    d.flags = mbedtls_ssl_get_verify_result(&d.ssl);
    // With verification required, leftover verify flags fail the connect even after a completed
    // handshake.
    if (p.server_verification && d.flags != 0) {
        char text[512];
        mbedtls_x509_crt_verify_info(text, sizeof text, "  ! ", d.flags);
        agent_log(LOG_ERR, " failed\n");
        agent_log(LOG_ERR, "%s\n", text);
        return fail(n, CLOUD_TLS_CONNECT);
    }
    mbedtls_ssl_conf_read_timeout(&d.conf, poll_read_timeout_ms);
    return CLOUD_SUCCESS;
}

// Sets *count on every return, including partial writes. A timer already expired before all bytes
// went returns the timeout code with the bytes written so far.
int tls_write(tls_network *n, const uint8_t *buf, size_t len, platform_timer *timer, size_t *count) {
    if (!n || !buf || !timer || !count) return CLOUD_NULL_ARG;
    tls_data &d = n->data;
    size_t written = 0;
    d.send_timer = timer;
    bool timed_out = false;
    while (written < len) {
        if (platform_timer_expired(timer)) {
            timed_out = true;
            break;
        }
        int ret = mbedtls_ssl_write(&d.ssl, buf + written, len - written);
        if (ret > 0) {
            written += size_t(ret);
        } else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            d.send_timer = nullptr;
            agent_log(LOG_ERR, " failed\n  ! mbedtls_ssl_write returned -0x%x\n\n", unsigned(-ret));
            *count = written;
            return CLOUD_TLS_WRITE;
        }
    }
    d.send_timer = nullptr;
    *count = written;
    return timed_out ? CLOUD_TLS_WRITE_TIMEOUT : CLOUD_SUCCESS;
}

// The timer is checked only after a read attempt, so even an expired timer gets one read. Short
// read timeouts are retried. For example, with len 4, if 2 bytes arrive and the timer expires, the
// result is partial with *count 2.
int tls_read(tls_network *n, uint8_t *buf, size_t len, platform_timer *timer, size_t *count) {
    if (!n || !buf || !timer || !count) return CLOUD_NULL_ARG;
    size_t got = 0;
    while (got < len) {
        int ret = mbedtls_ssl_read(&n->data.ssl, buf + got, len - got);
        if (ret > 0) {
            got += size_t(ret);
        } else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE &&
                   ret != MBEDTLS_ERR_SSL_TIMEOUT) {
            *count = got;
            return CLOUD_TLS_READ;
        }
        if (got < len && platform_timer_expired(timer)) break;
    }
    // The count is set also for a partial read, so the caller can keep the bytes.
    *count = got;
    if (got == len) return CLOUD_SUCCESS;
    return got > 0 ? CLOUD_TLS_READ_PARTIAL : CLOUD_NOTHING_RECEIVED;
}

// close_notify is retried for up to close_notify_limit_ms while the send buffer is full, and its
// result is ignored. Contexts stay allocated until tls_destroy.
int tls_disconnect(tls_network *n) {
    if (!n || !n->data.contexts_live) return CLOUD_SUCCESS;
    tls_data &d = n->data;
    platform_timer limit;
    platform_timer_countdown_ms(&limit, close_notify_limit_ms);
    d.send_timer = &limit;
    int ret;
    do {
        ret = mbedtls_ssl_close_notify(&d.ssl);
    } while (ret == MBEDTLS_ERR_SSL_WANT_WRITE && !platform_timer_expired(&limit));
    d.send_timer = nullptr;
    return CLOUD_SUCCESS;
}

int tls_is_connected(tls_network *) { return CLOUD_NETWORK_LINK_UP; }

// Frees in the reverse dependency order of setup, ending with the RNG and entropy. Clearing
// contexts_live makes a second call do nothing.
int tls_destroy(tls_network *n) {
    if (!n || !n->data.contexts_live) return CLOUD_SUCCESS;
    tls_data &d = n->data;
    mbedtls_net_free(&d.server_fd);
    mbedtls_x509_crt_free(&d.client_cert);
    mbedtls_x509_crt_free(&d.ca_cert);
    mbedtls_pk_free(&d.private_key);
    mbedtls_ssl_free(&d.ssl);
    mbedtls_ssl_config_free(&d.conf);
    mbedtls_ctr_drbg_free(&d.ctr_drbg);
    mbedtls_entropy_free(&d.entropy);
    d.contexts_live = false;
    d.send_timer = nullptr;
    return CLOUD_SUCCESS;
}

}  // extern "C"
