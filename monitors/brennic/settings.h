// brennic's settings in the UCI package "brennic": section "brennic" for the
// battery management system, section "wdtcfg" for the watchdog MCU. A missing
// option, or the value -1, gives the default.
#pragma once

#include <string>

struct bmsSettings {
    int deviceId = 110;         // decimal: BMS slave id
    int deviceAddr = 0x6000;    // hexadecimal: first BMS register
    std::string topic = "cellinfo";
};

struct wdtSettings {
    int timeout = 10;           // decimal: written to the MCU
    int deviceId = 200;         // decimal: watchdog MCU slave id
    int deviceAddr = 1;         // hexadecimal: register that takes the timeout
    int mosOffTime = 10;        // decimal
};

inline constexpr size_t kBrennicTopicMax = 127;

// confDir: where the UCI packages live ("/etc/config" on the gateway).
bmsSettings brennic_bms_settings(const std::string &confDir = "/etc/config");
wdtSettings brennic_wdt_settings(const std::string &confDir = "/etc/config");
