// Reading the params of a management-API call: each reader says whether
// the key is absent, read, or present but of the wrong type or text, so a
// handler answers 208 or 203 with the key as detail before anything changes.
// Also the reply objects the handlers build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct json_object;

enum apiParam : int {
    API_PARAM_ABSENT = 0,
    API_PARAM_OK = 1,
    API_PARAM_BAD = -1,   // wrong JSON type, bad text or out of range
};

// A string of at most maxLen bytes, valid UTF-8 without NUL.
apiParam apiParamString(json_object *params, const char *key, size_t maxLen, std::string *out);
// v is such a string (of any length).
bool apiTextValid(json_object *v);
// A JSON integer (no text, no fraction).
apiParam apiParamInt(json_object *params, const char *key, int64_t *out);
apiParam apiParamBool(json_object *params, const char *key, bool *out);
// Exactly `digits` hex digits, bytes in text order.
apiParam apiParamHexBytes(json_object *params, const char *key, size_t digits, uint8_t *out);
// Exactly 16 hex digits, held least significant byte first.
apiParam apiParamEui(json_object *params, const char *key, uint8_t eui[8]);
// 1 to maxDigits hex digits as a number.
apiParam apiParamHexNumber(json_object *params, const char *key, size_t maxDigits, uint64_t *out);

// {"status", "message"} and, when echo is given, the key echo with a
// reference to that value.
json_object *apiReplyEcho(int status, const char *detail, const char *echoKey, json_object *echo);
// The params' own value of key (or NULL) for echoing.
json_object *apiParamGet(json_object *params, const char *key);
// The first failing check of a call: status and detail.
struct apiCheck {
    int status = 0;        // 0 while every check passed
    const char *detail = nullptr;
    // Records the first failure: 208 for an absent required key, 203 for a
    // bad one. Returns true while the value may be used.
    bool take(apiParam r, const char *key, bool required);
    void fail(int st, const char *key)
    {
        if (!status) {
            status = st;
            detail = key;
        }
    }
};

// The management API's debug module.
struct dbgModule *apiDbg();

// Text forms shared by the handlers and the control server.
const char *apiLiveFrameTypeText(uint32_t type);     // "Join" .. "Device Status", "Unknown"
std::string apiEuiText(const uint8_t eui[8]);        // 16 lowercase hex digits
std::string apiKeyText(const uint8_t key[16]);       // 32 uppercase hex digits
std::string apiDevAddrText(uint32_t addr);           // 8 lowercase hex digits
