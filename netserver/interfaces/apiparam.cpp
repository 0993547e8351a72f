/*
 * Reads typed values from the params object of a management-API call and builds the handlers'
 * replies. Each reader returns API_PARAM_ABSENT for a missing key, API_PARAM_BAD for a wrong JSON
 * type, an over-long or non-UTF-8 text or bad hex, and API_PARAM_OK after storing the value. The
 * hex readers go through apiParamString, so the length and UTF-8 checks come first. apiCheck
 * gathers these results and keeps only the first failure.
 */
#include "apiparam.h"

#include "api.h"
#include "dbg.h"
#include "internal.h"

#include <json-c/json.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The cast keeps bytes above 0x7F out of isxdigit's undefined negative range. An empty range
// counts as all hex, so callers check the length themselves.
bool allHex(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (!isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Every string in v, at any depth, is UTF-8: a value echoed into a reply.
bool textsValid(json_object *v)
{
    switch (json_object_get_type(v)) {
    case json_type_string:
        return apiTextValid(v);
    case json_type_array:
        for (size_t i = 0, n = json_object_array_length(v); i < n; i++)
            if (!textsValid(json_object_array_get_idx(v, i)))
                return false;
        return true;
    case json_type_object: {
        // Member names are checked too, because the whole object is echoed with them. Numbers,
        // booleans and null pass.
        json_object_object_foreach(v, key, member) {
            if (!tarndUtf8Valid(key, strlen(key)) || !textsValid(member))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

}  // namespace

json_object *apiParamGet(json_object *params, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(params, key, &v))
        return nullptr;
    return v;
}

apiParam apiParamString(json_object *params, const char *key, size_t maxLen, std::string *out)
{
    json_object *v;
    if (!json_object_object_get_ex(params, key, &v))
        return API_PARAM_ABSENT;
    // maxLen counts bytes, not characters, and is tested before the UTF-8 scan.
    if (!json_object_is_type(v, json_type_string) || size_t(json_object_get_string_len(v)) > maxLen)
        return API_PARAM_BAD;
    // Fixed-size fields end at the first NUL, and what is stored is sent back
    // in JSON replies: UTF-8 only.
    if (!apiTextValid(v))
        return API_PARAM_BAD;
    *out = std::string(json_object_get_string(v), size_t(json_object_get_string_len(v)));
    return API_PARAM_OK;
}

bool apiTextValid(json_object *v)
{
    return json_object_is_type(v, json_type_string) &&
           tarndUtf8Valid(json_object_get_string(v), size_t(json_object_get_string_len(v)));
}

apiParam apiParamInt(json_object *params, const char *key, int64_t *out)
{
    json_object *v;
    if (!json_object_object_get_ex(params, key, &v))
        return API_PARAM_ABSENT;
    // Only json_type_int passes, so 3.0 or "3" is API_PARAM_BAD.
    if (!json_object_is_type(v, json_type_int))
        return API_PARAM_BAD;
    *out = json_object_get_int64(v);
    return API_PARAM_OK;
}

apiParam apiParamBool(json_object *params, const char *key, bool *out)
{
    json_object *v;
    if (!json_object_object_get_ex(params, key, &v))
        return API_PARAM_ABSENT;
    if (!json_object_is_type(v, json_type_boolean))
        return API_PARAM_BAD;
    *out = json_object_get_boolean(v);
    return API_PARAM_OK;
}

apiParam apiParamHexBytes(json_object *params, const char *key, size_t digits, uint8_t *out)
{
    std::string text;
    // digits is also the length limit, so a longer string is already BAD here. A shorter one fails
    // the size test below.
    apiParam r = apiParamString(params, key, digits, &text);
    if (r != API_PARAM_OK)
        return r;
    if (text.size() != digits || !allHex(text.data(), text.size()))
        return API_PARAM_BAD;
    // 32 digits, for instance, fill 16 bytes of out.
    tarndHexNToBytes(text.data(), int(digits), out, int(digits / 2));
    return API_PARAM_OK;
}

apiParam apiParamEui(json_object *params, const char *key, uint8_t eui[8])
{
    uint8_t bytes[8];
    apiParam r = apiParamHexBytes(params, key, 16, bytes);
    if (r == API_PARAM_OK)
        for (int i = 0; i < 8; i++)
            eui[i] = bytes[7 - i];
    return r;
}

apiParam apiParamHexNumber(json_object *params, const char *key, size_t maxDigits, uint64_t *out)
{
    std::string text;
    apiParam r = apiParamString(params, key, maxDigits, &text);
    if (r != API_PARAM_OK)
        return r;
    if (text.empty() || !allHex(text.data(), text.size()))
        return API_PARAM_BAD;
    *out = std::stoull(text, nullptr, 16);
    return API_PARAM_OK;
}

json_object *apiReplyEcho(int status, const char *detail, const char *echoKey, json_object *echo)
{
    json_object *reply = apiReplyNew(status, detail);
    // The echo is left out entirely when any text in it is not UTF-8. json_object_get takes a
    // reference, so the reply and the params share the value.
    if (echoKey && echo && textsValid(echo))
        json_object_object_add(reply, echoKey, json_object_get(echo));
    return reply;
}

bool apiCheck::take(apiParam r, const char *key, bool required)
{
    if (r == API_PARAM_BAD)
        fail(API_INVALID, key);
    else if (r == API_PARAM_ABSENT && required)
        fail(API_REQUIRED, key);
    // After an earlier failure this returns false even for a good value. fail keeps the first
    // status and key.
    return r == API_PARAM_OK && !status;
}

dbgModule *apiDbg()
{
    // Looked up once, on the first call, and reused after that.
    static dbgModule *m = dbgModuleGet("api");
    return m;
}

const char *apiLiveFrameTypeText(uint32_t type)
{
    constexpr const char *kTypes[] = {"Join", "Ack", "Uplink", "Downlink", "Device Status"};
    // The indexes follow appLiveFrameType, so 4 gives "Device Status" and 5 or more gives
    // "Unknown".
    return type < sizeof kTypes / sizeof kTypes[0] ? kTypes[type] : "Unknown";
}

std::string apiEuiText(const uint8_t eui[8])
{
    // 16 digits and the terminating NUL.
    char text[17];
    tarndEuiToStr(eui, text, sizeof text);
    return text;
}

std::string apiKeyText(const uint8_t key[16])
{
    char text[33];
    tarndBytesToHex(key, 16, text, sizeof text);
    return text;
}

std::string apiDevAddrText(uint32_t addr)
{
    char text[9];
    // Zero-padded: 0x1a2b gives "00001a2b".
    snprintf(text, sizeof text, "%08x", addr);
    return text;
}
