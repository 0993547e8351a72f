// Credentials, the field key file and the endpoint file.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "agent_fixture.h"
#include "credentials.h"
#include "runner.h"
#include "worker.h"

namespace {

using namespace agenttest;

// The runner and the tests share these; the runner holds the mutex while it appends, and the tests
// read only after the stored call has returned.
std::mutex g_callsMutex;
std::vector<std::string> g_calls;
// Size of the key file at the moment the write_aes command ran, so a test can see whether the file
// was complete before the script saw it.
size_t g_aesSizeAtWrite;

// Joins argv with single spaces, records it and returns 0, so every helper-script command appears
// to succeed without anything being run.
int recordingRunner(const std::vector<std::string> &argv, const devconf::CommandIo &) {
    std::string joined;
    for (const auto &a : argv) joined += (joined.empty() ? "" : " ") + a;
    std::lock_guard lock(g_callsMutex);
    g_calls.push_back(joined);
    if (argv.size() > 1 && argv[1] == "write_aes") g_aesSizeAtWrite = harness::readFile(kAesKeyPath).size();
    return 0;
}

// Two lowercase hex digits per byte, high nibble first; for example 0x0b becomes "0b".
std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
    return out;
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs the recording runner and keeps the previous one, which TearDown puts back.
        previous_ = devconf::setCommandRunner(recordingRunner);
        g_calls.clear();
        // A fresh identity with only the serial and MAC set; credential_file_key derives the key
        // and IV from these bytes.
        g_identity = devman_system_info{};
        strcpy(g_identity.serial, kSerial);
        const uint8_t mac[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        memcpy(g_identity.mac, mac, 6);
        // Removes every stored file and recreates an empty SD-card directory, so each test starts
        // with no pair, no key file and no endpoint file.
        for (const char *p : {kCertPath, kKeyPath, kAesKeyPath, kTmpEndpointPath}) unlink(p);
        harness::run({"rm", "-rf", "/mnt/mmcblk0p1/korvo"});
        harness::run({"mkdir", "-p", "/mnt/mmcblk0p1/korvo"});
    }
    void TearDown() override { devconf::setCommandRunner(previous_); }
    devconf::CommandRunner previous_;
    std::string deviceCert = harness::readFile(pki("device.crt"));
    std::string deviceKey = harness::readFile(pki("device.key"));
};

TEST_F(Credentials, FileKeyComesFromTheIdentityInTwoOrders) {
    uint8_t key[16], iv[16];
    credential_file_key(g_identity, key, iv);
    // Both expected strings depend only on the serial and MAC set in SetUp, so changing either
    // changes both.
    EXPECT_EQ(hex(key, 16), "4b5631323334353600002b3c4d5e021a");
    EXPECT_EQ(hex(iv, 16), "1a2b3c4d5e024b563132333435360000");
}

TEST_F(Credentials, CipherPadsToSixteenAndRefusesMoreThan2048Bytes) {
    uint8_t key[16] = {1}, iv[16] = {2};
    std::vector<uint8_t> in(2100, 'A'), out(4096);
    struct {
        size_t length;
        int expected;
    } const cases[] = {{1000, 1008}, {1008, 1008}, {2048, 2048}, {2049, -1}, {0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(awsiot_cert_crypt(in.data(), c.length, out.data(), out.size(), key, iv, false), c.expected)
            << c.length;
    // 100 bytes pad to 112, which does not fit a 64-byte output buffer, so the call fails with -1.
    EXPECT_EQ(awsiot_cert_crypt(in.data(), 100, out.data(), 64, key, iv, false), -1);
}

TEST_F(Credentials, CipherMatchesOpenssl) {
    uint8_t key[16], iv[16];
    credential_file_key(g_identity, key, iv);
    // At exactly two blocks no padding is added, so raw AES-128-CBC with -nopad must give the same
    // bytes.
    std::string plain = "-----BEGIN CERTIFICATE-----\nMIIB";  // 32 bytes, no padding needed
    ASSERT_EQ(plain.size(), 32u);
    uint8_t out[32];
    ASSERT_EQ(awsiot_cert_crypt(reinterpret_cast<const uint8_t *>(plain.data()), 32, out, sizeof out, key, iv, false),
              32);
    auto r = harness::run({"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", hex(key, 16), "-iv", hex(iv, 16)}, {},
                          30s, plain);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(hex(out, 32), hex(reinterpret_cast<const uint8_t *>(r.out.data()), r.out.size()));
    // One extra zero byte ends the string after the 32 decrypted bytes.
    uint8_t back[33] = {};
    // The last argument true runs the same key and IV in the decrypting direction.
    ASSERT_EQ(awsiot_cert_crypt(out, 32, back, 32, key, iv, true), 32);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back)), plain);
}

TEST_F(Credentials, StoredPairLoadsInNormalMode) {
    // Storing both halves must leave the key file at 0600 and the /tmp/korvo directory at 0700.
    ASSERT_EQ(device_cert_store(deviceCert.c_str()), 0);
    ASSERT_EQ(device_key_store(deviceKey.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(kKeyPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("/tmp/korvo", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    device_credentials c;
    // 1 means normal mode with the stored pair; the damaged and SD-card cases expect 0.
    EXPECT_EQ(device_credentials_load(&c), 1);
    EXPECT_EQ(c.cert, deviceCert);
    EXPECT_EQ(c.key, deviceKey);
    EXPECT_EQ(c.root_ca, harness::readFile(pki("ca.crt")));
    // The first helper call is the read of both stored paths, made during the load.
    EXPECT_EQ(g_calls.front(), "/usr/sbin/korvo-certs.sh read /tmp/korvo/.certificate /tmp/korvo/.key");
}

TEST_F(Credentials, DamagedStoredFilesFallBackToBootstrap) {
    const std::string bootstrapCert = harness::readFile(pki("bootstrap.crt"));
    // Each damage is applied after a fresh store of the good pair: an empty certificate, 1024
    // garbage bytes (a whole number of blocks), an unencrypted key, an encrypted key from another
    // pair, and no key file.
    std::vector<std::pair<const char *, std::function<void()>>> damages = {
        {"empty certificate", [&] { harness::writeFile(kCertPath, "", 0600); }},
        {"garbage certificate", [&] { harness::writeFile(kCertPath, std::string(1024, '\x5a'), 0600); }},
        {"plain text key", [&] { harness::writeFile(kKeyPath, deviceKey, 0600); }},
        {"key of another pair",
         [&] { device_key_store(harness::readFile(pki("bootstrap.key")).c_str()); }},
        {"missing key", [&] { unlink(kKeyPath); }},
    };
    for (auto &[what, damage] : damages) {
        device_cert_store(deviceCert.c_str());
        device_key_store(deviceKey.c_str());
        damage();
        device_credentials c;
        // Every damaged case must fall back to the bootstrap pair and still hand back a
        // certificate and key that belong together.
        EXPECT_EQ(device_credentials_load(&c), 0) << what;
        EXPECT_EQ(c.cert, bootstrapCert) << what;
        EXPECT_TRUE(credentials_belong_together(c.cert, c.key)) << what;
    }
}

// With nothing stored, an SD-card pair is used while the load still reports bootstrap mode.
TEST_F(Credentials, SdCardPairIsUsedInBootstrapMode) {
    harness::writeFile("/mnt/mmcblk0p1/korvo/awsiot-certificate.pem.crt", deviceCert);
    harness::writeFile("/mnt/mmcblk0p1/korvo/awsiot-private.pem.key", deviceKey);
    device_credentials c;
    EXPECT_EQ(device_credentials_load(&c), 0);
    EXPECT_EQ(c.cert, deviceCert);
    EXPECT_EQ(c.key, deviceKey);
}

TEST_F(Credentials, FieldKeyFileRoundTripAndRefusals) {
    uint8_t key[32], iv[16];
    // Distinct key and IV bytes, so a swapped or shifted field would fail the memcmp checks below.
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7);
    for (int i = 0; i < 16; ++i) iv[i] = uint8_t(200 + i);
    ASSERT_EQ(aes_key_file_write(key, 32, iv, 16), 0);
    // 52 bytes is 4 magic bytes plus the 32-byte key plus the 16-byte IV.
    EXPECT_EQ(g_aesSizeAtWrite, 52u);  // the script saw a complete file
    EXPECT_EQ(g_calls.back(), "/usr/sbin/korvo-certs.sh write_aes /tmp/korvo/.aes");
    std::string file = harness::readFile(kAesKeyPath);
    EXPECT_EQ(file.substr(0, 4), std::string("\x0b\x2c\x87\xa0", 4));
    uint8_t k2[32] = {}, v2[16] = {};
    ASSERT_EQ(aes_key_file_read(k2, 32, v2, 16), 0);
    EXPECT_EQ(memcmp(k2, key, 32), 0);
    EXPECT_EQ(memcmp(v2, iv, 16), 0);
    EXPECT_EQ(g_calls.back(), "/usr/sbin/korvo-certs.sh read_aes /tmp/korvo/.aes");

    // Rejected contents: the magic with its bytes reversed, one byte short of 52, and only 3
    // bytes, too short even for the magic.
    const std::string refused[] = {
        std::string("\xa0\x87\x2c\x0b", 4) + file.substr(4),  // magic in the other byte order
        file.substr(0, 51),                                   // one byte short
        file.substr(0, 3),
    };
    for (const auto &content : refused) {
        harness::writeFile(kAesKeyPath, content, 0600);
        EXPECT_EQ(aes_key_file_read(k2, 32, v2, 16), 1);
    }
    unlink(kAesKeyPath);
    // A missing file is refused with the same result 1.
    EXPECT_EQ(aes_key_file_read(k2, 32, v2, 16), 1);
}

TEST_F(Credentials, EndpointFile) {
    struct {
        const char *where;
        std::string content;
        std::string host, api;
        int port;
    } const cases[] = {
        {kTmpEndpointPath, R"({"host":"h.example","api":"https://a.example/upload-api","port":8883})", "h.example",
         "https://a.example/upload-api", 8883},
        {kTmpEndpointPath, R"({"host":"h.example","port":"8883"})", "h.example", "api0", 443},
        {kTmpEndpointPath, R"({"port":0})", "host0", "api0", 443},
        {kTmpEndpointPath, R"({"port":65536})", "host0", "api0", 443},
        {kTmpEndpointPath, R"({"port":65535,"host":7})", "host0", "api0", 65535},
        {kTmpEndpointPath, "not json", "host0", "api0", 443},
        {"/mnt/mmcblk0p1/korvo/endpoint.json", R"({"host":"sd.example"})", "sd.example", "api0", 443},
    };
    for (const auto &c : cases) {
        unlink(kTmpEndpointPath);
        harness::run({"rm", "-f", "/mnt/mmcblk0p1/korvo/endpoint.json"});
        harness::writeFile(c.where, c.content);
        if (std::string(c.where) != kTmpEndpointPath)
            harness::writeFile(kTmpEndpointPath, R"({"host":"tmp.example"})");
        // The outputs are preset because the reader only overwrites a field when it finds a valid
        // value; the limits passed are one less than the array sizes.
        char host[256] = "host0", api[513] = "api0";
        int port = 443;
        endpoint_file_read(host, 255, api, 512, &port);
        EXPECT_EQ(host, c.host) << c.content;
        EXPECT_EQ(api, c.api) << c.content;
        EXPECT_EQ(port, c.port) << c.content;
    }
}

std::string certDelta(const std::string &cert, const std::string &key, bool desired) {
    auto q = [](const std::string &s) {
        std::string out = "\"";
        for (char ch : s) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        return out + "\"";
    };
    std::string inner = "{\"cert\":{\"certificatePem\":" + q(cert) + ",\"PrivateKey\":" + q(key) + "}}";
    return desired ? "{\"version\":2,\"state\":{\"desired\":" + inner + "}}" : "{\"version\":2,\"state\":" + inner + "}";
}

TEST_F(Credentials, CertDeltaStoresOnlyAPairThatBelongsTogether) {
    std::string otherKey = harness::readFile(pki("bootstrap.key"));
    for (bool desired : {false, true}) {
        unlink(kCertPath);
        unlink(kKeyPath);
        // The previous iteration's good pair set the stop flag, so it is cleared before each shape
        // is tried.
        g_worker.stop = false;
        g_calls.clear();
        std::string bad = certDelta(deviceCert, otherKey, desired);
        // A mismatched pair must leave nothing stored, keep the worker running and call no script.
        cert_delta_callback("", 0, nullptr, bad.c_str());
        EXPECT_NE(access(kCertPath, F_OK), 0);
        EXPECT_FALSE(g_worker.stop);
        EXPECT_TRUE(g_calls.empty());

        std::string good = certDelta(deviceCert, deviceKey, desired);
        cert_delta_callback("", 0, nullptr, good.c_str());
        EXPECT_TRUE(g_worker.stop);
        // A matching pair is written exactly once by the helper script and then loads in normal
        // mode.
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0], "/usr/sbin/korvo-certs.sh write /tmp/korvo/.certificate /tmp/korvo/.key");
        device_credentials c;
        EXPECT_EQ(device_credentials_load(&c), 1);
        EXPECT_EQ(c.cert, deviceCert);
    }
}

}  // namespace
