// The BMS status request (function 0x70): libmodbus does not know the
// function and would take its 83-byte reply for 5 bytes, so the reply is
// read and checked here.
#pragma once

#include <modbus/modbus.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kStatusFunction = 0x70;
inline constexpr size_t kStatusReplySize = 83;   // slave, function, count, 78 data, CRC
inline constexpr uint8_t kStatusByteCount = 78;

// CRC-16/MODBUS of the bytes.
uint16_t brennic_crc16(const uint8_t *data, size_t len);

// One try: sends "slave 70 00 00 00 27" (with CRC) and reads the reply until
// a silence of the byte timeout or the response timeout. True for a
// well-formed reply of exactly 83 bytes; otherwise logs why and returns false.
bool bms_status_request(modbus_t *ctx, int slave, uint8_t (&reply)[kStatusReplySize]);

// Words of a valid reply; offsets count from the slave address.
int bms_status_mostemp(const uint8_t (&reply)[kStatusReplySize]);  // signed, bytes 3-4
int bms_status_mode(const uint8_t (&reply)[kStatusReplySize]);     // bytes 61-62
