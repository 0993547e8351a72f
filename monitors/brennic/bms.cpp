/*
 * Reads the battery management system once and publishes the result as a JSON document. bms_cycle
 * points the shared Modbus context at the configured slave and makes up to kBmsTries tries for the
 * status reply that gives the mode and MOS temperature. It then reads one 26-register block from
 * the configured address. Registers 0-20 are converted through kFields and valueOf. Register 21,
 * the cell voltages and, for newer software, a serial number are added apart before the document
 * goes to monitor_publish.
 */
#include "bms.h"

#include "log.h"
#include "publish.h"
#include "settings.h"
#include "statusreq.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// How a register turns into a document value.
enum class Kind {
    Int,         // as read
    Signed,      // two's complement
    Mul10,       // scaled x 10 (integer)
    Div100,      // scaled / 100 (real)
    SignedMul10, // signed, scaled x 10 (real)
    Div1000,     // scaled / 1000 (real)
    Version,     // "%x.%02x" of high and low byte
};

// reg is an index into the block bms_cycle reads, not a Modbus address; only registers 12 and 13
// have a rawKey different from key.
struct Field {
    int reg;
    const char *key;
    const char *rawKey;  // key in raw mode
    Kind kind;
};

// Register 21 is named after register 20 and handled apart; the four cell
// voltages (22-25) form one array.
constexpr Field kFields[] = {
    {.reg = 0, .key = "cur_voltage", .rawKey = "cur_voltage", .kind = Kind::Div100},
    {.reg = 1, .key = "cur_current", .rawKey = "cur_current", .kind = Kind::SignedMul10},
    {.reg = 2, .key = "cur_soc", .rawKey = "cur_soc", .kind = Kind::Int},
    {.reg = 3, .key = "cur_soh", .rawKey = "cur_soh", .kind = Kind::Int},
    {.reg = 4, .key = "cycle_times", .rawKey = "cycle_times", .kind = Kind::Int},
    {.reg = 5, .key = "remain_capacity", .rawKey = "remain_capacity", .kind = Kind::Mul10},
    {.reg = 6, .key = "full_capacity", .rawKey = "full_capacity", .kind = Kind::Mul10},
    {.reg = 7, .key = "remain_discharge_time", .rawKey = "remain_discharge_time", .kind = Kind::Int},
    {.reg = 8, .key = "remain_charge_time", .rawKey = "remain_charge_time", .kind = Kind::Int},
    {.reg = 9, .key = "average_temp", .rawKey = "average_temp", .kind = Kind::Signed},
    {.reg = 10, .key = "max_temp", .rawKey = "max_temp", .kind = Kind::Signed},
    {.reg = 11, .key = "min_temp", .rawKey = "min_temp", .kind = Kind::Signed},
    {.reg = 12, .key = "max_voltage", .rawKey = "max_mv", .kind = Kind::Div1000},
    {.reg = 13, .key = "min_voltage", .rawKey = "min_mv", .kind = Kind::Div1000},
    {.reg = 14, .key = "battery_status", .rawKey = "battery_status", .kind = Kind::Int},
    {.reg = 15, .key = "battery_mode", .rawKey = "battery_mode", .kind = Kind::Int},
    {.reg = 16, .key = "cust_fault_status_H", .rawKey = "cust_fault_status_H", .kind = Kind::Int},
    {.reg = 17, .key = "cust_fault_status_L", .rawKey = "cust_fault_status_L", .kind = Kind::Int},
    {.reg = 18, .key = "cust_warn_status_H", .rawKey = "cust_warn_status_H", .kind = Kind::Int},
    {.reg = 19, .key = "cust_warn_status_L", .rawKey = "cust_warn_status_L", .kind = Kind::Int},
    {.reg = 20, .key = "sw_ver", .rawKey = "sw_ver", .kind = Kind::Version},
};
constexpr int kSwVersionReg = 20;
constexpr int kSecondVersionReg = 21;
// These are indices into the same block: the four cells occupy 22-25, the last four of its 26
// registers.
constexpr int kFirstCellReg = 22;
constexpr int kCellCount = 4;

// High byte and low byte in hex, the low one padded to two digits: 0x0104 gives "1.04" and 0x1A05
// gives "1a.05".
std::string versionText(uint16_t reg) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x.%02x", reg >> 8, reg & 0xFF);
    return buf;
}

// Signed kinds reread the word as two's complement, so 0xFFFB becomes -5 and SignedMul10 yields
// -50.0. Raw mode keeps the unscaled integer; otherwise Div100 turns 5312 into 53.12 and Mul10
// turns 42 into 420.
json_object *valueOf(const Field &f, uint16_t reg, bool raw) {
    const int s = static_cast<int16_t>(reg);
    switch (f.kind) {
    case Kind::Int: return json_object_new_int(reg);
    case Kind::Signed: return json_object_new_int(s);
    case Kind::Mul10: return json_object_new_int(raw ? reg : reg * 10);
    case Kind::Div100: return raw ? json_object_new_int(reg) : json_object_new_double(reg / 100.0);
    case Kind::SignedMul10: return raw ? json_object_new_int(s) : json_object_new_double(s * 10.0);
    case Kind::Div1000: return raw ? json_object_new_int(reg) : json_object_new_double(reg / 1000.0);
    case Kind::Version: return json_object_new_string(versionText(reg).c_str());
    }
    return nullptr;
}

void traceField(const Field &f, uint16_t reg) {
    if (f.kind == Kind::Signed || f.kind == Kind::SignedMul10)
        brennic_trace("%s:%d\n", f.key, static_cast<int16_t>(reg));
    else if (f.kind == Kind::Version)
        brennic_trace("%s:0x%02x\n", f.key, reg);
    else
        brennic_trace("%s:%u\n", f.key, reg);
}

// Each register carries two characters, low byte first; the text ends at
// the first NUL.
std::string serialNumber(modbus_t *ctx) {
    uint16_t regs[kBmsSerialRegisters] = {};
    // Nine registers hold up to 18 characters; a short or failed read leaves the serial empty, so
    // "sn" is published as an empty string.
    if (modbus_read_registers(ctx, kBmsSerialAddr, kBmsSerialRegisters, regs) != kBmsSerialRegisters) {
        brennic_err("%s\n", modbus_strerror(errno));
        return "";
    }
    std::string sn;
    for (uint16_t r : regs) {
        for (uint8_t c : {static_cast<uint8_t>(r & 0xFF), static_cast<uint8_t>(r >> 8)}) {
            if (c == 0) return sn;
            sn.push_back(static_cast<char>(c));
        }
    }
    return sn;
}

// Owns the document so that every return of bms_cycle, including the -1 after a failed register
// read, releases it.
struct Json {
    json_object *obj;
    ~Json() { json_object_put(obj); }
};

}  // namespace

int bms_cycle(modbus_t *ctx, bool raw) {
    const bmsSettings cfg = brennic_bms_settings();
    Json doc{json_object_new_object()};
    if (!doc.obj) {
        brennic_err("Unable to alloc memory to json\n");
        return -1;
    }
    // Reals with six significant digits: enough for every scaled register.
    json_c_set_serialization_double_format("%.6g", JSON_C_OPTION_GLOBAL);
    // Any nonzero level, the default 3 included, turns on libmodbus's frame dump.
    modbus_set_debug(ctx, brennic_level());
    const time_t started = time(nullptr);
    // Drops bytes left on the line; the register and serial reads then go to this slave, while the
    // status request carries cfg.deviceId in its own frame.
    modbus_flush(ctx);
    modbus_set_slave(ctx, cfg.deviceId);
    json_object_object_add(doc.obj, "timestamp", json_object_new_int64(started));

    // These sentinels stay when every try fails; the document still goes out with them.
    int bmsMode = kBmsNoMode, mosTemp = kBmsNoMosTemp;
    for (int attempt = 0; attempt < kBmsTries; ++attempt) {
        if (attempt > 0) modbus_flush(ctx);
        uint8_t reply[kStatusReplySize];
        if (bms_status_request(ctx, cfg.deviceId, reply)) {
            bmsMode = bms_status_mode(reply);
            mosTemp = bms_status_mostemp(reply);
            break;
        }
    }

    modbus_flush(ctx);
    uint16_t regs[kBmsRegisterCount] = {};
    int got = -1;
    // Stops at the first read that returns all 26 registers, after at most kBmsTries attempts.
    for (int attempt = 0; attempt < kBmsTries && got != kBmsRegisterCount; ++attempt)
        got = modbus_read_registers(ctx, cfg.deviceAddr, kBmsRegisterCount, regs);
    // No document is published in this case, and the status reply read above is dropped.
    if (got != kBmsRegisterCount) {
        brennic_err("%s\n", modbus_strerror(errno));
        return -1;
    }

    for (const Field &f : kFields) {
        json_object_object_add(doc.obj, raw ? f.rawKey : f.key, valueOf(f, regs[f.reg], raw));
        traceField(f, regs[f.reg]);
    }
    // Example: sw_ver 0x0104 (260) is above 259, so register 21 is "hw_ver" and a serial follows;
    // 0x0103 (259) gives "boot_ver" and no "sn".
    const bool newLayout = regs[kSwVersionReg] > kBmsLastBootVersion;
    const char *secondVersion = newLayout ? "hw_ver" : "boot_ver";
    json_object_object_add(doc.obj, secondVersion,
                           json_object_new_string(versionText(regs[kSecondVersionReg]).c_str()));
    brennic_trace("%s:%x.%x\n", secondVersion, regs[kSecondVersionReg] >> 8, regs[kSecondVersionReg] & 0xFF);

    json_object *cells = json_object_new_array();
    for (int i = 0; i < kCellCount; ++i) {
        const uint16_t mv = regs[kFirstCellReg + i];
        // Raw mode keeps millivolts but still stores them as reals: 3312 stays 3312 rather than
        // 3.312.
        json_object_array_add(cells, json_object_new_double(raw ? mv : mv / 1000.0));
    }
    json_object_object_add(doc.obj, "cell_voltage", cells);
    brennic_trace("cell_mv:%u,%u,%u,%u\n", regs[22], regs[23], regs[24], regs[25]);
    brennic_trace("bmsmode:%d\n", bmsMode);
    brennic_trace("mostemp:%d\n", mosTemp);

    // The serial read comes after the block, on the same slave, and its failure does not stop
    // publishing.
    if (newLayout) {
        const std::string sn = serialNumber(ctx);
        brennic_trace("sn:%s\n", sn.c_str());
        json_object_object_add(doc.obj, "sn", json_object_new_string(sn.c_str()));
    }
    json_object_object_add(doc.obj, "bmsmode", json_object_new_int(bmsMode));
    json_object_object_add(doc.obj, "mostemp", json_object_new_int(mosTemp));

    // The text is copied out before the Json destructor frees the document; the publish result is
    // not checked, so the cycle returns 0 once the registers were read.
    const std::string text =
        json_object_to_json_string_ext(doc.obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    brennic_trace("---\n%s\n---\n", text.c_str());
    brennic_trace("pub msg: %s\n", text.c_str());
    monitor_publish(cfg.topic, text);
    return 0;
}
