// The field key's sizes, shared by the modules that hold or use it.
#pragma once

enum {
    FIELD_KEY_LEN = 32,
    FIELD_IV_LEN = 16,
};
