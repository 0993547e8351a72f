// The watchdog cycle: brings the MCU out of boot mode, reads its firmware
// version, records the MOS act status once after boot, writes the timeout and
// the MOS off time, and publishes the watchdog document retained.
#pragma once

#include <modbus/modbus.h>

inline constexpr const char *kWdtTopic = "/system/wdt/status";
inline constexpr const char *kWdtMarkerFile = "/tmp/.wdt_status";

// Holding registers of the watchdog MCU.
enum wdtRegister : int {
    WDT_REG_VERSION = 0,
    WDT_REG_MOS_OFF_TIME = 2,
    WDT_REG_MOS_ACT = 3,
    WDT_REG_BOOTMODE = 9,
    WDT_REG_STATUS = 12,
};
inline constexpr int kWdtRunning = 1;  // status once out of boot mode

// 0 when the cycle went through, -1 when it failed (a document still goes
// out, except when the MOS off time cannot be read).
int wdt_cycle(modbus_t *ctx, bool forceOff, const char *markerFile = kWdtMarkerFile);
