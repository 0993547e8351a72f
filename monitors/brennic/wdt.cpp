/*
 * Runs one watchdog cycle against the MCU and publishes a status document. wdt_cycle loads the
 * watchdog settings, forces the timeout to 0 when asked, selects the MCU slave and lets runCycle
 * walk the registers in order: status, boot mode, version, MOS act marker, timeout, then MOS off
 * time. runCycle records what it learned in a wdtReport. wdt_cycle turns that report into JSON,
 * with placeholders when the cycle failed.
 */
#include "wdt.h"

#include "log.h"
#include "publish.h"
#include "settings.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// True only when exactly one register came back.
bool readRegister(modbus_t *ctx, int addr, uint16_t &value) {
    return modbus_read_registers(ctx, addr, 1, &value) == 1;
}

// The high byte, then the two nibbles of the low byte, in decimal: 0x0123 gives "1.2.3".
std::string versionText(uint16_t reg) {
    char buf[24];
    snprintf(buf, sizeof buf, "%d.%d.%d", reg >> 8, (reg >> 4) & 0xF, reg & 0xF);
    return buf;
}

// What the document reports.
struct wdtReport {
    int status = -1;       // register 12 as last read
    std::string version;
    int timeoutSent = -1;  // -1: the MCU did not take it
    // Cleared only when the MOS off time cannot be read; wdt_cycle then sends nothing.
    bool publish = true;
};

// Fills the report; false when the cycle failed.
bool runCycle(modbus_t *ctx, const wdtSettings &cfg, const char *markerFile, wdtReport &out) {
    int &status = out.status;
    uint16_t reg = 0;
    if (!readRegister(ctx, WDT_REG_STATUS, reg)) {
        brennic_err("Cannot obtain MCU status fail (%s)", modbus_strerror(errno));
        status = -1;
        return false;
    }
    status = reg;
    // An MCU not yet running is told once to leave boot mode. A failed write is only logged; the
    // reread status decides.
    if (status != kWdtRunning) {
        if (modbus_write_register(ctx, WDT_REG_BOOTMODE, 0) != 1) brennic_err("Cannot send bootmode 0 to MCU");
        bool read = readRegister(ctx, WDT_REG_STATUS, reg);
        if (read) status = reg;
        if (!read || status != kWdtRunning) {
            const std::string why = read ? "status " + std::to_string(status) : modbus_strerror(errno);
            brennic_err("Cannot obtain MCU status fail (%s) or WDT still in Bootmode", why.c_str());
            return false;
        }
    }

    if (!readRegister(ctx, WDT_REG_VERSION, reg)) {
        brennic_err("Cannot obtain MCU F/W version (%s)", modbus_strerror(errno));
        return false;
    }
    out.version = versionText(reg);
    brennic_trace("MCU F/W version %s", out.version.c_str());

    struct stat st;
    // Only while the marker file is missing: the MOS act register is saved as decimal text, and
    // later cycles skip the read.
    if (stat(markerFile, &st) != 0) {
        if (!readRegister(ctx, WDT_REG_MOS_ACT, reg)) {
            brennic_err("Cannot obtain MCU mos act status (%s)", modbus_strerror(errno));
            return false;
        }
        if (FILE *f = fopen(markerFile, "w")) {
            fprintf(f, "%d", reg);
            fclose(f);
        } else {
            brennic_err("Cannot create %s", markerFile);
        }
    }

    // A timeout the MCU refused is not reported as set.
    int rc = modbus_write_register(ctx, cfg.deviceAddr, cfg.timeout);
    // Success means exactly one register written; with -F the value written is 0.
    if (rc != 1) {
        brennic_err("write %d to addr 0x%x on ID %d, ret %d (%s)\n", cfg.timeout, cfg.deviceAddr, cfg.deviceId, rc,
                    modbus_strerror(errno));
        out.timeoutSent = -1;
    } else {
        out.timeoutSent = cfg.timeout;
    }

    if (!readRegister(ctx, WDT_REG_MOS_OFF_TIME, reg)) {
        brennic_err("Cannot obtain MOS off time from MCU");
        out.publish = false;
        return false;
    }
    // The MOS off time is written only when the MCU holds a different value, sparing a write on
    // each cycle.
    if (reg != cfg.mosOffTime && modbus_write_register(ctx, WDT_REG_MOS_OFF_TIME, cfg.mosOffTime) != 1) {
        brennic_err("Cannot write MOS off time from MCU (%s)", modbus_strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int wdt_cycle(modbus_t *ctx, bool forceOff, const char *markerFile) {
    wdtSettings cfg = brennic_wdt_settings();
    // forceOff overrides whatever timeout the settings give.
    if (forceOff) cfg.timeout = 0;
    json_object *doc = json_object_new_object();
    if (!doc) {
        brennic_err("Cannot alloc wdt json obj");
        return -1;
    }
    brennic_trace("Read MCU ID %d @addr 0x%x", cfg.deviceId, cfg.deviceAddr);
    const time_t started = time(nullptr);
    modbus_flush(ctx);
    modbus_set_slave(ctx, cfg.deviceId);

    wdtReport report;
    const bool ok = runCycle(ctx, cfg, markerFile, report);
    if (!report.publish) {
        json_object_put(doc);
        return -1;
    }
    json_object_object_add(doc, "timestamp", json_object_new_int64(started));
    // The status as last read still goes out after a failure; if the first read failed it is -1.
    json_object_object_add(doc, "wdt_status", json_object_new_int(report.status));
    // A failed cycle reports "N/A" and -1 for version, timeout and MOS off time, whichever step
    // failed.
    json_object_object_add(doc, "wdt_version", json_object_new_string(ok ? report.version.c_str() : "N/A"));
    json_object_object_add(doc, "wdt_timeout", json_object_new_int(ok ? report.timeoutSent : -1));
    json_object_object_add(doc, "wdt_mosofftime", json_object_new_int(ok ? cfg.mosOffTime : -1));
    const std::string text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(doc);
    brennic_trace("%s", text.c_str());
    monitor_publish(kWdtTopic, text);
    // The return value reflects the cycle, not whether mosquitto_pub succeeded.
    return ok ? 0 : -1;
}
