// The image sent by an update without a file (generated at build time).
#pragma once

#include <cstdint>

#define BUILTIN_IMAGE_SIZE 30216
extern "C" const uint8_t builtin_image[BUILTIN_IMAGE_SIZE];
