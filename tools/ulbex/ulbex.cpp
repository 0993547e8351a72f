// ulbex: shows, checks and writes the factory e-label: KEY="value" lines at
// offset 8192 of the "factory" partition, ended by one 0xFF, and the MAC
// pair at offset 4.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "../common/hex_digit.h"

namespace {

constexpr long kMacOffset = 4;
constexpr long kTextOffset = 8192;
// One byte of each 1024-byte buffer is kept for the NUL that read_file_until_ff writes after the
// text.
constexpr size_t kTextBuf = 1024;
// The text and its 0xFF must fit the 1023 bytes the kernel module reads.
constexpr size_t kTextMax = kTextBuf - 2;
constexpr size_t kLineMax = 256;
constexpr size_t kValueMax = 64;
constexpr int kCheckedLines = 15;
constexpr size_t kMacPair = 12;
constexpr size_t kMacTextLen = 17;
constexpr size_t kPathMax = 80;
constexpr size_t kIndexLineMax = 31;
constexpr uint8_t kEndMark = 0xFF;

// One known key and how many times it appears in the text being checked; the key text includes its
// '=' so that it matches only as a line prefix.
struct KeyRow {
    char key[32];
    int count;
};

// The keys that the check knows, each with its occurrence counter.
KeyRow g_keys[] = {
    {"DEV_NAME=", 0},          {"DEV_OEMNAME=", 0},         {"DEV_SERIAL_NUMBER=", 0},
    {"MAC_ADDRESS=", 0},       {"MANUFACTURING_DATE=", 0},  {"VENDOR_NAME=", 0},
    {"MANU_SERIAL_NUMBER=", 0}, {"CLEI_CODE=", 0},          {"BUILD_INFO=", 0},
    {"MAC_ADDRESS_COUNT=", 0}, {"DEVICE_BOM=", 0},          {"BOARD_SERIAL_NUMBER=", 0},
    {"CUSTOMER_CODE=", 0},     {"TEST_TRACKING_NUMBER=", 0}, {"E_LABEL_VER=", 0},
};
// Index of "MAC_ADDRESS=" in g_keys; only that row's value is parsed as a MAC.
constexpr int kMacRow = 3;

// Filled by ulbex_checkinfo through parseMac and then used by ulbex_download; only the first 6
// bytes come from the text, and ulbex_writemac derives the other 6.
uint8_t g_macPair[kMacPair];
std::string g_mtdPath;
// Makes the shell lookup run at most once per process, even when it found nothing.
bool g_mtdLooked = false;

void usage()
{
    printf("%%   Usage:ulbex <option> [dst_file]\n");
    printf(" operation:\n");
    printf("\t  show    \tshow the content of dst_file\n");
    printf("\t  download   \tdownload the specified file\n");
    printf("\t  upload   \tupload the content from specified file to the dst_file\n");
}

// Accepts exactly "hh:hh:hh:hh:hh:hh" with a colon at positions 2, 5, 8, 11 and 14. For example,
// "00:1a:2b:3c:4d:5e" stores 0x00, 0x1a, …, 0x5e into g_macPair[0..5]. g_macPair is written only
// after the whole string has passed the check.
bool parseMac(const char *value)
{
    if (strlen(value) != kMacTextLen)
        return false;
    for (size_t i = 0; i < kMacTextLen; i++) {
        bool colon = i % 3 == 2;
        if (colon ? value[i] != ':' : hexDigit(value[i]) < 0)
            return false;
    }
    for (size_t b = 0; b < 6; b++)
        g_macPair[b] = uint8_t(hexDigit(value[3 * b]) << 4 | hexDigit(value[3 * b + 1]));
    return true;
}

}  // namespace

// The result points into g_mtdPath, so it stays valid until the next call. If the lookup printed
// nothing, the path is an empty string and the later fopen calls on it fail.
const char *get_factory_mtdblock()
{
    if (!g_mtdLooked) {
        g_mtdLooked = true;
        // A fixed command: nothing from outside goes into it.
        FILE *p = popen(". /lib/functions.sh; find_mtd_index factory", "r");
        char line[kIndexLineMax + 1] = {};
        if (p) {
            if (!fgets(line, sizeof line, p))
                line[0] = '\0';
            pclose(p);
        }
        size_t n = strlen(line);
        // Strips the newline that fgets keeps, so it does not end up in the device name.
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (n > 0) {
            // "/dev/mtdblock" is 13 characters and the index is at most 31, so the path always
            // fits in 81 bytes.
            char path[kPathMax + 1];
            snprintf(path, sizeof path, "/dev/mtdblock%s", line);
            g_mtdPath = path;
        }
    }
    printf("open mtd %s\n", g_mtdPath.c_str());
    return g_mtdPath.c_str();
}

// Copies the file's bytes from offset up to its first 0xFF or its end into
// buffer (capacity bytes with the NUL). Returns 1, or 0 on failure; *tooLong
// is set when the text does not fit.
int read_file_until_ff(const char *path, long offset, char *buffer, size_t capacity,
                       bool *tooLong)
{
    *tooLong = false;
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%% ERROR: fail to fopen %s, errno %d!\n", path, errno);
        return 0;
    }
    if (fseek(f, offset, SEEK_SET) != 0) {
        fprintf(stderr, "%% ERROR: fail to fseek %s, errno %d!\n", path, errno);
        fclose(f);
        return 0;
    }
    size_t n = 0;
    int c;
    while ((c = fgetc(f)) != EOF && c != kEndMark) {
        // This test leaves room for the NUL. With capacity 1024, at most 1023 bytes are stored,
        // and *tooLong is set only when a 1024th byte that is not 0xFF arrives.
        if (n + 1 >= capacity) {
            *tooLong = true;
            break;
        }
        buffer[n++] = char(c);
    }
    // Still runs after an early break, so the buffer always holds a terminated string. The
    // function still returns 1 when the text was cut short.
    buffer[n] = '\0';
    fclose(f);
    return 1;
}

int write_file_at(const char *path, long offset, const char *data, size_t length)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "%% ERROR: fail to open %s, errno %d!\n", path, errno);
        return 0;
    }
    int ok = 1;
    if (fseek(f, offset, SEEK_SET) != 0) {
        fprintf(stderr, "%% ERROR: failed to seek  %s, errno %d!\n", path, errno);
        ok = 0;
    } else if (fwrite(data, 1, length, f) != length) {
        fprintf(stderr, "%% ERROR: failed to write %s, errno %d!\n", path, errno);
        ok = 0;
    }
    // Any failure to flush, sync or close counts as a failed write, even when fwrite itself
    // succeeded.
    if (fflush(f) != 0 || fsync(fileno(f)) != 0)
        ok = 0;
    if (fclose(f) != 0)
        ok = 0;
    return ok;
}

// Writes kMacPair bytes: the given MAC, then a copy whose last byte is one higher. The caller's
// pair array is changed in place.
int ulbex_writemac(const char *path, long offset, uint8_t *pair)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        printf("%% open MAC_FILE fail!");
        return 0;
    }
    memcpy(pair + 6, pair, 5);
    // The increment is done in uint8_t, so a last byte of 0xFF becomes 0x00 in the second MAC.
    // Bytes 0–4 are not carried into.
    pair[11] = uint8_t(pair[5] + 1);
    // When offset is 0, the seek is skipped because the stream already starts there.
    int ok = (offset == 0 || fseek(f, offset, SEEK_SET) == 0) &&
             fwrite(pair, 1, kMacPair, f) == kMacPair;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok ? 1 : 0;
}

// 1 when the text is accepted; leaves the MAC pair in g_macPair.
int ulbex_checkinfo(const char *text)
{
    if (!text)
        return 0;
    // Counters and the MAC are reset so that each call judges only its own text.
    memset(g_macPair, 0, sizeof g_macPair);
    for (KeyRow &k : g_keys)
        k.count = 0;
    size_t length = strlen(text);
    size_t pos = 0;
    bool failed = false;
    // Only the first kCheckedLines lines are looked at; anything after them is neither parsed nor
    // counted.
    for (int lineNo = 1; pos < length && lineNo <= kCheckedLines; lineNo++) {
        const char *lf = strchr(text + pos, '\n');
        // A checked line without '\n' rejects the whole text. For example, "DEV_NAME=\"x\"" with
        // no trailing newline returns 0.
        if (!lf)
            return 0;
        size_t n = size_t(lf - (text + pos));
        const char *start = text + pos;
        pos += n + 1;
        if (n > 0 && start[n - 1] == '\r')
            n--;
        char line[kLineMax + 1];
        // Longer lines are cut to kLineMax bytes before parsing, so a closing quote beyond that
        // point is not seen.
        n = std::min(n, kLineMax);
        memcpy(line, start, n);
        line[n] = '\0';

        const char *eq = strchr(line, '=');
        // The value must start right after the first '=' with a quote and end at the next quote.
        // Text after the closing quote is ignored.
        const char *close = eq && eq[1] == '"' ? strchr(eq + 2, '"') : nullptr;
        if (!close) {
            fprintf(stderr, "%% wrong format of line %d :  %s \n", lineNo, line);
            failed = true;
            continue;
        }
        char value[kValueMax];
        // Values are cut to 63 characters. A MAC value that was cut no longer has 17 characters
        // and fails parseMac.
        size_t vlen = std::min(size_t(close - (eq + 2)), kValueMax - 1);
        memcpy(value, eq + 2, vlen);
        value[vlen] = '\0';

        int row = -1;
        // Keys are matched as prefixes in table order, and the first match wins.
        // "MAC_ADDRESS_COUNT=" does not match "MAC_ADDRESS=" because the '=' is part of the
        // compared key.
        for (int k = 0; k < int(sizeof g_keys / sizeof g_keys[0]) && row < 0; k++)
            if (strncmp(line, g_keys[k].key, strlen(g_keys[k].key)) == 0)
                row = k;
        if (row < 0)
            continue;
        g_keys[row].count++;
        if (row == kMacRow && !parseMac(value)) {
            fprintf(stderr, "%% Incorrect mac address in line %d :  %s \n", lineNo, line);
            failed = true;
        }
    }
    if (failed)
        return 0;
    // No key is required to be present, but any key seen twice among the checked lines rejects the
    // text.
    for (const KeyRow &k : g_keys)
        if (k.count >= 2)
            return 0;
    return 1;
}

namespace {

// Prints a fixed function name and the line it is used on to stderr, to show how far the download
// got.
#define TRACE() fprintf(stderr, "%s %d\n", "ulbex_download", __LINE__)

int downloadFail()
{
    fprintf(stderr, "%% download fail!\n");
    return 1;
}

// Reads the label text from source at offset 0, checks it, writes the MAC pair, and only then
// writes the text ended by 0xFF. A text failure can therefore leave the new MACs already written.
// Returns 0 on success, 1 on failure, or -errno if allocation fails.
int ulbex_download(const char *source)
{
    char *text = static_cast<char *>(malloc(kTextBuf));
    if (!text) {
        fprintf(stderr, "%% ERROR: fail to malloc!!");
        return -errno;
    }
    TRACE();
    memset(text, 0, kTextBuf);
    TRACE();
    bool tooLong = false;
    int ok = read_file_until_ff(source, 0, text, kTextBuf, &tooLong);
    TRACE();
    if (!ok) {
        free(text);
        return downloadFail();
    }
    TRACE();
    size_t len = strlen(text);
    TRACE();
    // Limits the text to kTextMax (1022) bytes so that the 0xFF at index len and the NUL after it
    // both fit in the buffer.
    if (tooLong || len > kTextMax) {
        fprintf(stderr, "%% e-label text too long: at most %zu bytes\n", kTextMax);
        free(text);
        return downloadFail();
    }
    if (!ulbex_checkinfo(text)) {
        fprintf(stderr, "%% ulbex_checkinfo fail!\n");
        free(text);
        return downloadFail();
    }
    TRACE();
    text[len] = char(kEndMark);
    text[len + 1] = '\0';
    TRACE();
    const char *dev = get_factory_mtdblock();
    if (!ulbex_writemac(dev, kMacOffset, g_macPair)) {
        fprintf(stderr, "%% ulbex_writemac fail!\n");
        free(text);
        return downloadFail();
    }
    // len + 1 writes the text and its 0xFF but not the NUL.
    ok = write_file_at(dev, kTextOffset, text, len + 1);
    free(text);
    TRACE();
    if (!ok)
        return downloadFail();
    printf("%% download success!\n");
    return 0;
}

int ulbex_show()
{
    char *text = static_cast<char *>(calloc(1, kTextBuf));
    if (!text) {
        fprintf(stderr, "%%ERROR: fail to malloc!\n");
        return -errno;
    }
    bool tooLong = false;
    int status = 0;
    if (read_file_until_ff(get_factory_mtdblock(), kTextOffset, text, kTextBuf, &tooLong))
        puts(text);
    else {
        fprintf(stderr, "%%ERROR: Failed to get ulbex!\n");
        status = 1;
    }
    free(text);
    return status;
}

// Copies the partition text, without its 0xFF, into destination. A text cut at 1023 bytes is still
// written, because tooLong is not checked.
int ulbex_upload(const char *destination)
{
    char *text = static_cast<char *>(calloc(1, kTextBuf));
    if (!text) {
        fprintf(stderr, "ERROR: fail to malloc!\n");
        return -errno;
    }
    bool tooLong = false;
    int ok = read_file_until_ff(get_factory_mtdblock(), kTextOffset, text, kTextBuf, &tooLong) &&
             write_file_at(destination, 0, text, strlen(text));
    free(text);
    if (!ok) {
        fprintf(stderr, "%% upload fail!\n");
        return 1;
    }
    printf("%% upload success!\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        usage();
        return 1;
    }
    const char *verb = argv[1];
    // strncmp compares only the verb's length, so any argument that starts with the verb is
    // accepted; for example, "showall" runs show.
    if (argc == 2 && strncmp(verb, "show", 4) == 0)
        return ulbex_show();
    if (argc == 3 && strncmp(verb, "download", 8) == 0)
        return ulbex_download(argv[2]);
    if (argc == 3 && strncmp(verb, "upload", 6) == 0)
        return ulbex_upload(argv[2]);
    // An unknown verb or a wrong argument count prints usage and still returns 0. This differs
    // from the argc check above, which returns 1.
    usage();
    return 0;
}
