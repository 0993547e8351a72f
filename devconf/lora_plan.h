// What the channel planner and the LoRa document share: the region rows and
// the writing of a whole plan.
#pragma once

#include "devconf.h"

namespace devconf {

inline constexpr int kLoraRegions = 9;  // region numbers 0..8; 9 is unknown

// Chip 0's radio 0 transmits within the region's range; false (and TX left
// off, with a warning) for a number outside the table.
bool applyTxRange(lora_chip_conf *chips, int region);

// Sets the public flag on every chip and writes all LORA_CHIPS_MAX of them
// (chips the board lacks are skipped by the chip writer).
void writeChips(lora_chip_conf *chips, uint8_t lorawan_public);

// Frequency in MHz to Hz, rounded; false unless positive and within int32.
bool mhzToHz(double mhz, int32_t *hz);

}  // namespace devconf
