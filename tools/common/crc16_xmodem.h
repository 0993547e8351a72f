// CRC-16/XMODEM (polynomial 0x1021, initial value 0, MSB first, no
// reflection, no final XOR), byte by byte from a 256-entry table. Shared by
// the firmware header check and the radio-module serial layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc16x {

inline constexpr uint16_t kPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; b++)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ kPolynomial : c << 1);
        t[i] = c;
    }
    return t;
}

inline constexpr std::array<uint16_t, 256> kTable = makeTable();

// Carries the running value from call to call.
constexpr uint16_t update(const uint8_t *data, size_t length, uint16_t crc)
{
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xff]);
    return crc;
}

}  // namespace crc16x
