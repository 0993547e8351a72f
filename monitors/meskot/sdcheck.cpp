/*
 * Checks the SD card and publishes its health in a loop. Each pass of meskot_thread finds the
 * card's mount point in /proc/mounts, rewrites a test file there, reads it back and takes the
 * sizes from statvfs. sd_document turns the resulting sdInfo into JSON, and monitor_publish sends
 * it on the topic. gDebug, set through meskot_set_debug, is the only shared state, and it only
 * gates the TRACE output.
 */
#include "sdcheck.h"

#include "publish.h"
#include "seconds.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

bool gDebug = false;

#define TRACE(...)                              \
    do {                                        \
        if (gDebug) {                           \
            printf(__VA_ARGS__);                \
            fflush(stdout);                     \
        }                                       \
    } while (0)

// "aAbB...zZ": what the test file holds.
std::string testPattern() {
    // 26 letters, each lower then upper case, give 52 characters.
    std::string s;
    for (char c = 'a'; c <= 'z'; ++c) {
        s.push_back(c);
        s.push_back(static_cast<char>(c - 'a' + 'A'));
    }
    return s;
}

// The mounts table escapes blank, tab, newline and backslash as three octal
// digits after a backslash.
std::string unescapeMountField(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash. Example: "a\040b" becomes "a b", and any
        // other code keeps the backslash as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string code = field.substr(i + 1, 3);
            char c = 0;
            if (code == "040") c = ' ';
            else if (code == "011") c = '\t';
            else if (code == "012") c = '\n';
            else if (code == "134") c = '\\';
            if (c) {
                out.push_back(c);
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

void meskot_set_debug(bool on) { gDebug = on; }

std::string sd_check_mount(const std::string &device) {
    std::ifstream mounts("/proc/mounts");
    if (!mounts) {
        TRACE("open file fail\n");
        return "";
    }
    std::string line;
    while (std::getline(mounts, line)) {
        TRACE("line;%s\n", line.c_str());
        // Fields are split on blanks and tabs; only the first (device) and the second (mount
        // point) are used.
        const size_t devEnd = line.find_first_of(" \t");
        if (devEnd == std::string::npos) continue;
        const size_t mpStart = line.find_first_not_of(" \t", devEnd);
        if (mpStart == std::string::npos) continue;
        const size_t mpEnd = line.find_first_of(" \t", mpStart);
        const std::string dev = unescapeMountField(line.substr(0, devEnd));
        // The device field only has to contain the given text, and the first such line wins.
        if (dev.find(device) == std::string::npos) continue;
        std::string mp = unescapeMountField(line.substr(mpStart, mpEnd == std::string::npos ? std::string::npos : mpEnd - mpStart));
        TRACE("SD had mounted: %s\n", mp.c_str());
        return mp;
    }
    return "";
}

bool sd_check_read_write(const std::string &mountPoint) {
    const std::string path = mountPoint + "/" + kMeskotTestFile;
    // The last pass's file, or whatever took its name (a directory tree is
    // removed whole; links are removed, never followed). It may well be gone.
    std::error_code ec;
    // The error_code form reports failure instead of throwing, so a missing file is not an error.
    std::filesystem::remove_all(path, ec);
    // Checked after the removal, so a vanished mount point fails the pass before anything is
    // written.
    if (access(mountPoint.c_str(), F_OK) != 0) {
        TRACE("SD not found\n");
        return false;
    }
    TRACE("SD is ready\n");

    const std::string pattern = testPattern();
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        TRACE("cant open sd file:%s\n", path.c_str());
        return false;
    }
    const bool written = fwrite(pattern.data(), 1, pattern.size(), f) == pattern.size();
    // fclose is checked too, because buffered data may fail to reach the card only when flushed.
    const bool closed = fclose(f) == 0;
    TRACE("writed the data:%s,%d\n", path.c_str(), 146);
    if (!written || !closed) return false;

    f = fopen(path.c_str(), "r");
    if (!f) {
        TRACE("cant open sd file:%s\n", path.c_str());
        return false;
    }
    // Reading up to 64 bytes lets a longer file show up as a mismatch: only exactly the 52 pattern
    // bytes pass.
    char back[64];
    const size_t n = fread(back, 1, sizeof back, f);
    fclose(f);
    return n == pattern.size() && memcmp(back, pattern.data(), n) == 0;
}

bool sd_get_info(const std::string &mountPoint, sdInfo &info) {
    struct statvfs st{};
    if (statvfs(mountPoint.c_str(), &st) != 0) return false;
    // f_frsize is the unit of the block counts; f_bsize is used only when it is 0.
    const uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
    const uint64_t total = static_cast<uint64_t>(st.f_blocks) * block;
    const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * block;
    const uint64_t free = static_cast<uint64_t>(st.f_bfree) * block;
    // Shifting bytes right by 20 gives whole MiB, truncated; freeMB counts the space available to
    // unprivileged users, not all free blocks.
    info.totalMB = total >> 20;
    info.freeMB = avail >> 20;
    // An empty file system has no share to speak of.
    info.freePercent = total ? avail * 100 / total : 0;
    TRACE("Disk_free = %f MB = %f GB\nDisk_available = %f MB = %f GB\n\n", free / 1048576.0,
          free / 1073741824.0, avail / 1048576.0, avail / 1073741824.0);
    TRACE("----free:%d%%\n", static_cast<int>(info.freePercent));
    return true;
}

sdInfo sd_check(const std::string &device) {
    sdInfo info;
    const std::string mp = sd_check_mount(device);
    // The status records the first step that failed; later steps are skipped.
    if (mp.empty()) {
        info.status = SD_NOT_MOUNTED;
        return info;
    }
    if (!sd_check_read_write(mp)) {
        info.status = SD_RW_FAILED;
        return info;
    }
    info.status = SD_OK;
    // Its result is not checked, so a failed statvfs leaves the sizes as sdInfo starts them.
    sd_get_info(mp, info);
    return info;
}

std::string sd_document(const sdInfo &info) {
    json_object *doc = json_object_new_object();
    // fail_reason appears only for the two failure statuses, and the sizes only for SD_OK.
    if (info.status == SD_NOT_MOUNTED)
        json_object_object_add(doc, "fail_reason", json_object_new_string("mount dev sd card fail"));
    else if (info.status == SD_RW_FAILED)
        json_object_object_add(doc, "fail_reason", json_object_new_string("read or write fail"));
    json_object_object_add(doc, "sd_status", json_object_new_int(info.status));
    if (info.status == SD_OK) {
        json_object_object_add(doc, "totalsize_m", json_object_new_int64(static_cast<int64_t>(info.totalMB)));
        json_object_object_add(doc, "freesize_M", json_object_new_int64(static_cast<int64_t>(info.freeMB)));
        json_object_object_add(doc, "free_percent", json_object_new_int64(static_cast<int64_t>(info.freePercent)));
    }
    std::string text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    // The text is copied into the std::string above before the document is freed.
    json_object_put(doc);
    return text;
}

void meskot_thread(const std::string &device, const std::string &topic, int period) {
    TRACE("into %s\n", __func__);
    for (;;) {
        const std::string doc = sd_document(sd_check(device));
        // The publish result is not checked, and the next pass runs after the sleep regardless; a
        // period of 0 makes monitor_sleep return at once, so passes run back to back.
        monitor_publish(topic, doc);
        // The period is taken as given, as sleep(3) would take it.
        monitor_sleep(static_cast<long>(static_cast<unsigned>(period)));
    }
}
