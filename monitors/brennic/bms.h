// The BMS cycle: the status request, the 26-register block and the serial
// number, published as one retained document on the configured topic.
#pragma once

#include <modbus/modbus.h>

inline constexpr int kBmsRegisterCount = 26;
inline constexpr int kBmsSerialAddr = 0x602A;
inline constexpr int kBmsSerialRegisters = 9;
inline constexpr int kBmsTries = 10;
inline constexpr int kBmsNoMode = 65535;       // "bmsmode" without a valid status reply
inline constexpr int kBmsNoMosTemp = -255;     // "mostemp" without a valid status reply
// Software versions above this word come with a hardware version and a serial number.
inline constexpr int kBmsLastBootVersion = 259;

// 0 when published, -1 when the registers could not be read.
int bms_cycle(modbus_t *ctx, bool raw);
