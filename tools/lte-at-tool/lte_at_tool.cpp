// lte-at-tool: finds the USB cellular modem's AT port and runs one verb on
// it: detect, status (one JSON document), apn (lookup in the APN database),
// enable_autosel, send_at, get_tty.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "at_reply.h"

namespace {

constexpr const char *kUsbDevices = "/sys/bus/usb/devices";
constexpr const char *kApnFile = "/etc/apns-full-conf.xml";
constexpr size_t kAtBufSize = 1024;
// tty_open refuses /dev/<name> paths longer than this, as an open failure.
constexpr size_t kPortPathMax = 31;
// Exit status of main when no AT port is found or it cannot be opened.
constexpr int kNoPort = 255;

// Widths of the texts taken from replies and APN entries (without NUL).
constexpr size_t kQuotedMax = 31;
constexpr size_t kRatMax = 8;
constexpr size_t kApnMax = 127;
constexpr size_t kApnAttrMax = 31;
constexpr size_t kApnEntryMax = 1023;
// Hex operator names longer than 32 digits (8 UCS-2 units) are not decoded; kOperatorBufSize
// bounds a decoded or plain name including its NUL.
constexpr size_t kOperatorHexMax = 32;
constexpr size_t kOperatorBufSize = 64;

// Fixed positions in reply bodies.
constexpr size_t kPinAt = 7;       // "+CPIN: "
constexpr size_t kCcidAt = 8;      // "+QCCID: "
constexpr size_t kSimstatAt = 13;  // "+QSIMSTAT: n,"
constexpr size_t kAutoselAt = 20;  // "+QMBNCFG: "AutoSel","

constexpr const char *kAutoselQuery = "AT+QMBNCFG=\"AutoSel\"";
constexpr const char *kAutoselEnable = "AT+QMBNCFG=\"AutoSel\",1";

// One instance, g_tool, is shared by the port functions: at_send_cmd reads and writes through fd,
// tty_open stores the settings it found in saved, and tty_close writes them back.
struct ToolState {
    int fd = -1;
    std::string port;  // e.g. "ttyUSB2"
    std::string verb;
    termios saved{};
};
ToolState g_tool;

// ---- port ---------------------------------------------------------------

bool vendorMatches(const std::string &entry)
{
    // The first four characters of the device's idVendor file are compared, case-insensitively,
    // with two vendor ids; entries without that file fail to open and are skipped.
    std::string path = std::string(kUsbDevices) + "/" + entry + "/idVendor";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char v[5] = {};
    size_t n = fread(v, 1, 4, f);
    fclose(f);
    return n == 4 && (strcasecmp(v, "05c6") == 0 || strcasecmp(v, "2c7c") == 0);
}

}  // namespace

// Returns the AT port's name ("ttyUSB2") or an empty text.
std::string find_at_tty()
{
    DIR *top = opendir(kUsbDevices);
    if (!top)
        return {};
    std::string found;
    while (dirent *e = readdir(top)) {
        if (e->d_name[0] == '.' || !vendorMatches(e->d_name))
            continue;
        // Only interface 1.3 of a matching device is searched; its first ttyUSB* entry is taken
        // and ends the whole scan, so with several matching devices the first in readdir order
        // wins.
        std::string iface = std::string(kUsbDevices) + "/" + e->d_name + ":1.3";
        DIR *d = opendir(iface.c_str());
        // A matching device without that interface is only logged, and the scan moves on.
        if (!d) {
            int err = errno;
            fprintf(stderr, "Cannot open directory: %s, errno: %d (%s)\n", iface.c_str(), err,
                    strerror(err));
            continue;
        }
        while (dirent *t = readdir(d)) {
            if (t->d_name[0] != '.' && strncmp(t->d_name, "ttyUSB", 6) == 0) {
                found = t->d_name;
                break;
            }
        }
        closedir(d);
        if (!found.empty())
            break;
    }
    closedir(top);
    return found;
}

// Opens /dev/<name> at 115200 8N1, other settings as found; -1 on failure.
int tty_open(const std::string &name)
{
    std::string path = "/dev/" + name;
    int fd = path.size() <= kPortPathMax ? open(path.c_str(), O_RDWR | O_NOCTTY) : -1;
    if (fd < 0) {
        fprintf(stderr, "ERROR: tty port %s fail to open!\n", path.c_str());
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        fprintf(stderr, "ERROR: impossible to get tty port configuration!\n");
        close(fd);
        return -1;
    }
    // saved is overwritten on every open; main opens twice, and each tty_close restores what its
    // own open found.
    g_tool.saved = t;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        fprintf(stderr, "ERROR: impossible to set tty port configuration!\n");
        close(fd);
        return -1;
    }
    // Flushing both directions drops bytes pending from before the open, so the first bytes read
    // belong to the reply to our own command.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void tty_close(int fd)
{
    if (tcsetattr(fd, TCSANOW, &g_tool.saved) != 0)
        fprintf(stderr, "ERROR: impossible to restore tty port configuration!\n");
    tcflush(fd, TCIOFLUSH);
    if (close(fd) != 0)
        fprintf(stderr, "ERROR: tty port fail to close!\n");
}

namespace {

// Final result codes with either LF-only or CRLF line ends. An ERROR final ends the read too;
// at_reply_result then finds no OK and reports failure.
constexpr std::string_view kFinals[] = {"\n\nOK\n\n", "\n\nERROR\n\n", "\r\nOK\r\n",
                                        "\r\nERROR\r\n"};

bool endsWithFinal(std::string_view tail)
{
    for (std::string_view f : kFinals)
        if (tail.size() >= f.size() && tail.substr(tail.size() - f.size()) == f)
            return true;
    return false;
}

}  // namespace

// Sends "<cmd>\r" and reads the reply up to its final result code. Returns 0
// with the body in reply, otherwise non-zero (the +CME error number where
// there is one). Without a reply buffer only the exchange is made.
int at_send_cmd(const char *cmd, char *reply, size_t replySize)
{
    // The command plus its CR must fit kAtBufSize; a longer one fails with 1 before anything is
    // written.
    char out[kAtBufSize];
    int n = snprintf(out, sizeof out, "%s\r", cmd);
    if (n < 0 || size_t(n) >= sizeof out || write(g_tool.fd, out, size_t(n)) != n) {
        fprintf(stderr, "ERROR: tty port fail to write\n");
        return 1;
    }
    char buf[kAtBufSize] = {};
    size_t len = 0;
    bool overflow = false;
    bool expired = false;
    // The deadline bounds the whole reply, while each select waits at most 1 s, so a gap of more
    // than a second between bytes also ends the read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAtReplyDeadlineSec);
    // The last bytes seen, so the end of an over-long reply is still found.
    std::string tail;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            expired = true;
            fprintf(stderr, "ERROR: timeout\n");
            break;
        }
        left = std::min<std::chrono::microseconds>(left, std::chrono::seconds(1));
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(g_tool.fd, &rd);
        timeval tv{.tv_sec = time_t(left.count() / 1000000), .tv_usec = suseconds_t(left.count() % 1000000)};
        int s = select(g_tool.fd + 1, &rd, nullptr, nullptr, &tv);
        if (s < 0) {
            fprintf(stderr, "ERROR: select error\n");
            break;
        }
        // Select timing out is either a 1 s gap between bytes or the last, shorter wait reaching
        // the deadline; only the latter marks the reply expired, and an unexpired partial reply
        // still goes to at_reply_result, which fails it when no OK final is found.
        if (s == 0) {
            // Only the deadline's own last wait may end short of a second.
            if (std::chrono::steady_clock::now() >= deadline)
                expired = true;
            fprintf(stderr, "ERROR: timeout\n");
            break;
        }
        char c;
        // Reading one byte per select lets the final result code be checked at each byte, so the
        // read stops exactly at its end.
        if (read(g_tool.fd, &c, 1) != 1) {
            fprintf(stderr, "ERROR: tty port fail to read\n");
            break;
        }
        // Bytes beyond kAtBufSize - 1 are dropped but still fed to tail, so the read goes on until
        // the final result and the caller then gets 1 for the overflow.
        if (len + 1 < sizeof buf)
            buf[len++] = c;
        else
            overflow = true;
        tail.push_back(c);
        // Sixteen bytes hold the longest final, "\r\nERROR\r\n" at nine bytes, with room to spare.
        if (tail.size() > 16)
            tail.erase(0, tail.size() - 16);
        if (endsWithFinal(tail))
            break;
    }
    // Without a reply buffer the result is 0 whatever the modem answered; main uses this for ATE0.
    if (!reply)
        return 0;
    if (replySize > 0)
        reply[0] = '\0';
    if (overflow) {
        fprintf(stderr, "ERROR: reply to %s longer than %zu bytes\n", cmd, sizeof buf - 1);
        return 1;
    }
    if (expired)
        return 1;
    buf[len] = '\0';
    return at_reply_result(buf, reply, replySize);
}

void at_send_raw(const char *cmd)
{
    // Only the body of a successful reply is printed; failures leave just the diagnostics on
    // stderr.
    char reply[kAtBufSize] = {};
    if (at_send_cmd(cmd, reply, sizeof reply) == 0)
        printf("%s", reply);
}

namespace {

// The text of body from position at, empty when the body is shorter.
std::string from(const char *body, size_t at)
{
    // A position past the end gives an empty text rather than reading beyond the NUL.
    size_t len = strlen(body);
    return at < len ? std::string(body + at) : std::string();
}

// A decimal number standing at position at (digits required).
bool numberAt(const char *body, size_t at, int &value)
{
    // atoi then reads all the digits that follow, not just the one checked.
    if (at >= strlen(body) || body[at] < '0' || body[at] > '9')
        return false;
    value = atoi(body + at);
    return true;
}

// The n-th (from 0) quoted text of s, cut to max characters.
bool quoted(const char *s, int n, size_t max, std::string &value, const char **after = nullptr)
{
    // Each pass skips one whole quoted text, so quotes pair up from the start: for "a","b" with n
    // = 1 the value is b.
    const char *p = s;
    for (int i = 0;; i++) {
        const char *open = strchr(p, '"');
        if (!open)
            return false;
        const char *close = strchr(open + 1, '"');
        if (!close)
            return false;
        if (i == n) {
            value.assign(open + 1, std::min<size_t>(size_t(close - open - 1), max));
            if (after)
                *after = close + 1;
            return true;
        }
        p = close + 1;
    }
}

// The number of the first +CNUM line, "+CNUM: [<name>],<number>,<type>": the
// name comes first and is mostly "" (when quoted it may hold commas).
bool cnumNumber(const char *body, std::string &number)
{
    const char *p = strchr(body, ':');
    if (!p)
        return false;
    // For +CNUM: "","12345",129 the pointer lands on the name's opening quote, skips to just past
    // its closing quote, and the number is 12345. An unquoted name runs to the first comma or line
    // end; an empty number is rejected.
    p += strspn(p + 1, " ") + 1;
    if (*p == '"') {
        p = strchr(p + 1, '"');
        if (!p)
            return false;
        p++;
    } else {
        p += strcspn(p, ",\r\n");
    }
    if (*p != ',' || p[1] != '"')
        return false;
    const char *close = strchr(p + 2, '"');
    if (!close || close == p + 2)
        return false;
    number.assign(p + 2, std::min<size_t>(size_t(close - p - 2), kQuotedMax));
    return true;
}

std::string unquote(std::string_view f, size_t max)
{
    // At most one quote is stripped from each end, and then the text is cut to max.
    if (!f.empty() && f.front() == '"')
        f.remove_prefix(1);
    if (!f.empty() && f.back() == '"')
        f.remove_suffix(1);
    return std::string(f.substr(0, max));
}

void parseError(int nb, const std::string &body)
{
    fprintf(stderr, "at parsed error: nb = %d, info = [%s]\n", nb, body.c_str());
}

void addOperator(cJSON *root)
{
    char body[kAtBufSize] = {};
    if (at_send_cmd("AT+QSPN", body, sizeof body) != 0)
        return;
    char *f[kAtMaxFields];
    // Splitting "+QSPN: ..." gives "+QSPN" in field 0 and an empty field 1 from ": ", so field 2
    // holds the first quoted name; when field 5 reads as nonzero that name is decoded as UCS-2
    // hex, otherwise it is used as it stands, cut to 63 characters.
    int nb = at_split_fields(body, f);
    if (nb < 6)
        return;
    std::string name = unquote(f[2], kAtBufSize);
    if (atoi(f[5]) == 0) {
        cJSON_AddStringToObject(root, "operator", name.substr(0, kOperatorBufSize - 1).c_str());
        return;
    }
    char text[kOperatorBufSize];
    // A hex name that is too long or not valid hex adds no operator entry at all.
    if (name.size() <= kOperatorHexMax && ucs2_hex_to_str(name.c_str(), text, sizeof text) >= 0)
        cJSON_AddStringToObject(root, "operator", text);
}

int signalLevel()
{
    char body[kAtBufSize] = {};
    // Only a failed command returns -1, which drops signal_level from the status; replies that
    // cannot be parsed give level 0.
    if (at_send_cmd("AT+QCSQ", body, sizeof body) != 0) {
        fprintf(stderr, "AT+QCSQ CMD error\n");
        return -1;
    }
    std::string copy = body;
    char *f[kAtMaxFields];
    int nb = at_split_fields(body, f);
    if (nb < 3) {
        parseError(nb, copy);
        return 0;
    }
    struct Band {
        int below;
        int level;
    };
    // The value is compared with each threshold in turn and the first it falls below gives the
    // level, 4 when it is below none. With the 4G table, -90 is not below -104 or -94 but is below
    // -84, so level 2. 2G types read field 3, the others field 4.
    static constexpr Band k2g[] = {{-104, 0}, {-99, 1}, {-89, 2}, {-84, 3}};
    static constexpr Band k4g[] = {{-104, 0}, {-94, 1}, {-84, 2}, {-64, 3}};
    // Types are compared with their quotes because fields keep them.
    std::string_view type = f[2];
    const Band *table = nullptr;
    int field = 0;
    for (std::string_view t : {"\"CDMA\"", "\"GSM\"", "\"EVDO\"", "\"CDMA-EVDO\""})
        if (type == t)
            table = k2g, field = 3;
    for (std::string_view t : {"\"WCDMA\"", "\"TDSCDMA\"", "\"LTE\""})
        if (type == t)
            table = k4g, field = 4;
    if (!table) {
        fprintf(stderr, "unknown service type [%s]\n", f[2]);
        return 0;
    }
    if (nb <= field) {
        parseError(nb, copy);
        return 0;
    }
    int v = atoi(f[field]);
    for (int i = 0; i < 4; i++)
        if (v < table[i].below)
            return table[i].level;
    return 4;
}

void addServingCell(cJSON *root)
{
    char body[kAtBufSize] = {};
    if (at_send_cmd("AT+QENG=\"servingcell\"", body, sizeof body) != 0) {
        fprintf(stderr, "AT+QENG CMD error\n");
        return;
    }
    std::string copy = body;
    char *f[kAtMaxFields];
    int nb = at_split_fields(body, f);
    // values stay 0 when the reply is not an LTE serving cell or is too short, so rsrp, rsrq, rssi
    // and sinr are added in every case once the command succeeded.
    int values[4] = {};
    constexpr int kLteFirst = 15, kLteFields = 19;
    if (nb < 5) {
        parseError(nb, copy);
    } else {
        std::string_view rat = f[4];
        // The first and last characters (the quotes) are stripped and the rest cut to kRatMax:
        // "\"LTE\"" gives LTE; a field shorter than two characters gives an empty rat.
        std::string cut =
            rat.size() >= 2 ? std::string(rat.substr(1, std::min(rat.size() - 2, kRatMax))) : "";
        cJSON_AddStringToObject(root, "rat", cut.c_str());
        if (rat != "\"LTE\"") {
            fprintf(stderr, "unregistred state type [%s]\n", f[3]);
        } else if (nb < kLteFields) {
            parseError(nb, copy);
        } else {
            // The LTE values are fields 15 to 18 of the split body.
            for (int i = 0; i < 4; i++)
                values[i] = atoi(f[kLteFirst + i]);
        }
    }
    const char *keys[] = {"rsrp", "rsrq", "rssi", "sinr"};
    for (int i = 0; i < 4; i++)
        cJSON_AddNumberToObject(root, keys[i], values[i]);
}

void addNetworkInfo(cJSON *root)
{
    char body[kAtBufSize] = {};
    if (at_send_cmd("AT+QNWINFO", body, sizeof body) != 0)
        return;
    std::string texts[3];
    const char *after = nullptr;
    // All three quoted texts must be present; after then points past the third, which must be
    // followed by a comma and a digit. For "A","B","C",100 the channel is 100.
    for (int i = 0; i < 3; i++)
        if (!quoted(body, i, kQuotedMax, texts[i], &after))
            return;
    if (*after != ',' || after[1] < '0' || after[1] > '9')
        return;
    cJSON_AddStringToObject(root, "network_type", texts[0].c_str());
    cJSON_AddStringToObject(root, "opt_id", texts[1].c_str());
    cJSON_AddStringToObject(root, "band", texts[2].c_str());
    cJSON_AddNumberToObject(root, "channel", atoi(after + 1));
}

// Adds name with the body of cmd from position at when cmd succeeds.
void addBodyText(cJSON *root, const char *name, const char *cmd, size_t at = 0)
{
    char body[kAtBufSize] = {};
    if (at_send_cmd(cmd, body, sizeof body) == 0)
        cJSON_AddStringToObject(root, name, from(body, at).c_str());
}

// The autosel number, or -1 when the query fails or has no number there.
int autoselValue()
{
    char body[kAtBufSize] = {};
    int v = -1;
    // numberAt needs a digit right at position 20 of the body.
    if (at_send_cmd(kAutoselQuery, body, sizeof body) != 0 || !numberAt(body, kAutoselAt, v))
        return -1;
    return v;
}

}  // namespace

void modem_get_status()
{
    cJSON *root = cJSON_CreateObject();
    char pin[kAtBufSize] = {};
    int pinResult = at_send_cmd("AT+CPIN?", pin, sizeof pin);
    // On failure PIN gets whatever at_send_cmd left in pin, the +CME error text or an empty text;
    // the SIM-dependent queries below run only when the PIN query succeeded.
    cJSON_AddStringToObject(root, "PIN", pinResult == 0 ? from(pin, kPinAt).c_str() : pin);
    if (pinResult == 0) {
        addBodyText(root, "IMSI", "AT+CIMI");
        char body[kAtBufSize] = {};
        std::string number;
        if (at_send_cmd("AT+CNUM", body, sizeof body) == 0 && cnumNumber(body, number))
            cJSON_AddStringToObject(root, "phoneNumber", number.c_str());
        addBodyText(root, "CCID", "AT+QCCID", kCcidAt);
        addOperator(root);
        if (int level = signalLevel(); level >= 0)
            cJSON_AddNumberToObject(root, "signal_level", level);
        addServingCell(root);
    }
    // IMEI, SIM status, network info and autosel are queried whether or not the PIN query
    // succeeded.
    addBodyText(root, "IMEI", "AT+GSN");
    char body[kAtBufSize] = {};
    int simstat = 0;
    if (at_send_cmd("AT+QSIMSTAT?", body, sizeof body) == 0 && numberAt(body, kSimstatAt, simstat))
        cJSON_AddNumberToObject(root, "SIMSTAT", simstat);
    addNetworkInfo(root);
    if (int autosel = autoselValue(); autosel >= 0)
        cJSON_AddNumberToObject(root, "autosel", autosel);
    // cJSON_Print allocates the text, freed with cJSON_free; the tree itself is freed by
    // cJSON_Delete.
    char *text = cJSON_Print(root);
    if (text)
        printf("%s", text);
    cJSON_free(text);
    cJSON_Delete(root);
}

void modem_enable_autosel()
{
    // The enable command is sent only when the query reports exactly 0; a failed query (-1) or any
    // other value sends nothing.
    if (autoselValue() != 0)
        return;
    char body[kAtBufSize] = {};
    if (at_send_cmd(kAutoselEnable, body, sizeof body) == 0)
        printf("Successfully enabled autosel\n");
}

namespace {

// The quoted value of attribute name (a whole attribute name: preceded by
// the start or a blank), cut to max characters; empty when absent.
std::string attribute(const std::string &entry, const char *name, size_t max, bool *found = nullptr)
{
    std::string key = std::string(name) + "=\"";
    // A match must be at the start or after whitespace, so a search for type=" skips the one
    // inside mvno_type=". A value without its closing quote ends the search as absent.
    for (size_t at = entry.find(key); at != std::string::npos; at = entry.find(key, at + 1)) {
        if (at > 0 && !isspace(static_cast<unsigned char>(entry[at - 1])))
            continue;
        size_t start = at + key.size();
        size_t end = entry.find('"', start);
        if (end == std::string::npos)
            break;
        if (found)
            *found = true;
        return entry.substr(start, std::min(end - start, max));
    }
    if (found)
        *found = false;
    return {};
}

bool numberAttribute(const std::string &entry, const char *name, long &value)
{
    bool found = false;
    std::string text = attribute(entry, name, kApnAttrMax, &found);
    // The value must start with a digit; strtol then reads the leading digits.
    if (!found || text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    value = strtol(text.c_str(), nullptr, 10);
    return true;
}

bool entryMatches(const std::string &entry, long mcc, long mnc)
{
    long m1 = -1, m2 = -1;
    bool typed = false;
    std::string type = attribute(entry, "type", kApnAttrMax, &typed);
    // mcc and mnc are compared as numbers, so an mnc of "01" matches 1; the type attribute must be
    // present and contain "default".
    return numberAttribute(entry, "mcc", m1) && numberAttribute(entry, "mnc", m2) && m1 == mcc &&
           m2 == mnc && typed && type.find("default") != std::string::npos;
}

}  // namespace

void modem_get_apn()
{
    char body[kAtBufSize] = {};
    auto digit = [&](int i) { return body[i] >= '0' && body[i] <= '9'; };
    // The IMSI must begin with five digits: the first three give the MCC and the next two the MNC,
    // so 12345... gives mcc 123 and mnc 45.
    if (at_send_cmd("AT+CIMI", body, sizeof body) != 0 ||
        !(digit(0) && digit(1) && digit(2) && digit(3) && digit(4))) {
        fprintf(stderr, "get IMSI error!\n");
        return;
    }
    long mcc = (body[0] - '0') * 100 + (body[1] - '0') * 10 + (body[2] - '0');
    long mnc = (body[3] - '0') * 10 + (body[4] - '0');
    FILE *f = fopen(kApnFile, "r");
    if (!f) {
        fprintf(stderr, "open %s error: %s", kApnFile, strerror(errno));
        return;
    }
    char line[kAtBufSize];
    std::string entry;
    bool inEntry = false;
    while (fgets(line, sizeof line, f)) {
        // Lines are gathered from one containing "<apn " up to a later line containing "/>"; the
        // first entry that matches is printed and ends the search.
        if (strstr(line, "<apn ")) {
            entry.assign(line, std::min(strlen(line), kApnEntryMax));
            inEntry = true;
            continue;
        }
        if (!inEntry)
            continue;
        // The append is capped so entry never grows past kApnEntryMax; the rest of a longer entry
        // is dropped.
        entry.append(line, std::min(strlen(line), kApnEntryMax - entry.size()));
        if (!strstr(line, "/>"))
            continue;
        inEntry = false;
        if (!entryMatches(entry, mcc, mnc))
            continue;
        printf("apn=%s\nuser=%s\npassword=%s\nauth=%s\n",
               attribute(entry, "apn", kApnMax).c_str(),
               attribute(entry, "user", kApnAttrMax).c_str(),
               attribute(entry, "password", kApnAttrMax).c_str(),
               attribute(entry, "auth", kApnAttrMax).c_str());
        break;
    }
    fclose(f);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    g_tool.verb = argv[1];
    const std::string &verb = g_tool.verb;
    // Any verb outside this list, such as detect, only prints true or false for whether a port was
    // found, without opening it.
    bool portVerb = verb == "status" || verb == "apn" || verb == "enable_autosel" ||
                    verb == "send_at" || verb == "get_tty";
    // send_at needs its command in argv[2], checked before the port search.
    if (verb == "send_at" && argc < 3)
        return 1;
    g_tool.port = find_at_tty();
    if (!portVerb) {
        printf("%s", g_tool.port.empty() ? "false" : "true");
        return 0;
    }
    if (g_tool.port.empty()) {
        fprintf(stderr, "ERROR: no AT port found\n");
        return kNoPort;
    }
    g_tool.fd = tty_open(g_tool.port);
    if (g_tool.fd < 0)
        return kNoPort;
    // ATE0 (echo off) is sent with its reply ignored, then the port is closed and reopened, which
    // restores the saved settings and flushes both buffers before the verb's own commands.
    at_send_cmd("ATE0", nullptr, 0);
    tty_close(g_tool.fd);
    g_tool.fd = tty_open(g_tool.port);
    if (g_tool.fd < 0)
        return kNoPort;
    if (verb == "status")
        modem_get_status();
    else if (verb == "apn")
        modem_get_apn();
    else if (verb == "enable_autosel")
        modem_enable_autosel();
    else if (verb == "send_at")
        at_send_raw(argv[2]);
    else
        printf("%s", g_tool.port.c_str());
    tty_close(g_tool.fd);
    // fd is reset so g_tool no longer refers to the closed descriptor.
    g_tool.fd = -1;
    return 0;
}
