/*
 * Splits JSON text into a flat array of tokens, each holding its type, start and end offsets into
 * the text and its count of direct children, without copying the text. Children follow their
 * parent in the array; json_tok_parser keeps the scan position, the next free token and the index
 * of the current parent (toksuper, -1 for none), which the container, colon and comma cases update
 * as the scan goes. A key is a string token whose one child is its value. Called with null tokens,
 * parsing only counts. The json_read_* readers then convert single tokens into C values with type
 * and range checks, and json_object_get finds a key's value.
 */
#include "json_tok.h"

#include "agent_log.h"
#include "cloud_result.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <syslog.h>

namespace {

json_token *new_token(json_tok_parser *p, json_token *tokens, unsigned capacity) {
    // Running out of tokens is JSON_TOK_NO_MEMORY for the caller, not an overwrite.
    if (p->toknext >= capacity) return nullptr;
    json_token *t = &tokens[p->toknext++];
    t->type = JSON_UNDEFINED;
    // -1 marks an offset not yet known; a container with start set and end -1 is still open.
    t->start = t->end = -1;
    t->size = 0;
    return t;
}

void fill(json_token *t, json_type type, int start, int end) {
    t->type = type;
    t->start = start;
    t->end = end;
    t->size = 0;
}

bool ends_primitive(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == ']' || c == '}';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int parse_primitive(json_tok_parser *p, const char *text, size_t len, json_token *tokens, unsigned capacity) {
    // The primitive ends at a delimiter, the end of the text or a NUL; its content is not checked
    // here beyond refusing control characters.
    unsigned start = p->pos;
    for (; p->pos < len && text[p->pos] != '\0'; p->pos++) {
        char c = text[p->pos];
        if (ends_primitive(c)) break;
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) {
            p->pos = start;
            return JSON_TOK_INVALID;
        }
    }
    if (!tokens) {
        // Steps back onto the last character, because the loop in json_tok_parse advances pos
        // after this returns.
        p->pos--;
        return 0;
    }
    json_token *t = new_token(p, tokens, capacity);
    if (!t) {
        p->pos = start;
        return JSON_TOK_NO_MEMORY;
    }
    fill(t, JSON_PRIMITIVE, int(start), int(p->pos));
    p->pos--;
    return 0;
}

// start is the position of the opening quote; the token covers only the text between the quotes,
// with escapes left as written.
int parse_string(json_tok_parser *p, const char *text, size_t len, json_token *tokens, unsigned capacity) {
    unsigned start = p->pos;
    p->pos++;
    for (; p->pos < len && text[p->pos] != '\0'; p->pos++) {
        char c = text[p->pos];
        if (c == '"') {
            if (!tokens) return 0;
            json_token *t = new_token(p, tokens, capacity);
            if (!t) {
                p->pos = start;
                return JSON_TOK_NO_MEMORY;
            }
            fill(t, JSON_STRING, int(start + 1), int(p->pos));
            return 0;
        }
        // Only the escapes named below are accepted; any other letter after a backslash is
        // JSON_TOK_INVALID.
        if (c == '\\' && p->pos + 1 < len) {
            p->pos++;
            switch (text[p->pos]) {
            case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            case 'u':
                p->pos++;
                // Skips up to four hex digits, then steps back one so the outer loop's increment
                // lands on the character after them.
                for (int i = 0; i < 4 && p->pos < len && text[p->pos] != '\0' && is_hex(text[p->pos]); i++)
                    p->pos++;
                p->pos--;
                break;
            default:
                p->pos = start;
                return JSON_TOK_INVALID;
            }
        }
    }
    // No closing quote before the end: pos goes back to the quote and JSON_TOK_PARTIAL is
    // answered.
    p->pos = start;
    return JSON_TOK_PARTIAL;
}

// The number text of a primitive, copied so that the conversion stops at the
// token's end.
bool number_text(const char *text, const json_token *t, char (&out)[96]) {
    // Allows 1 to 95 characters so the copy and its terminator fit; the copy stops strtoll and the
    // others from reading into the text after the token, such as ",\"b\":2".
    int n = t->end - t->start;
    if (n <= 0 || size_t(n) >= sizeof out) return false;
    memcpy(out, text + t->start, size_t(n));
    out[n] = '\0';
    return true;
}

// "%u"-style readers refuse a leading '-', "%i"-style ones take hex and
// octal too; both refuse what the target type cannot hold instead of wrapping.
template <typename T>
int read_integer(T *out, const char *text, const json_token *t) {
    if (!out || !text || !t) return CLOUD_NULL_ARG;
    if (t->type != JSON_PRIMITIVE) {
        agent_log(LOG_WARNING, "Token was not an integer");
        return CLOUD_JSON_TYPE;
    }
    constexpr bool is_signed = std::numeric_limits<T>::is_signed;
    char num[96];
    char *end = nullptr;
    errno = 0;
    // An unsigned target refuses a leading '-' before conversion, since strtoull would turn "-1"
    // into a huge value.
    bool ok = (is_signed || text[t->start] != '-') && number_text(text, t, num);
    bool fits = false;
    T value{};
    if (ok) {
        if constexpr (is_signed) {
            // Base 0 also takes hex and octal: "0x1F" gives 31, "017" gives 15.
            long long v = strtoll(num, &end, 0);
            // The range check catches values that fit long long but not T: "200" into int8_t gives
            // 200 > 127, so CLOUD_JSON_TYPE.
            fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
            value = T(v);
        } else {
            unsigned long long v = strtoull(num, &end, 10);
            fits = v <= std::numeric_limits<T>::max();
            value = T(v);
        }
    }
    if (!ok || end == num || errno == ERANGE || !fits) {
        agent_log(LOG_WARNING, is_signed ? "Token was not an integer." : "Token was not an unsigned integer.");
        return CLOUD_JSON_TYPE;
    }
    *out = value;
    return CLOUD_SUCCESS;
}

template <typename T>
int read_real(T *out, const char *text, const json_token *t, const char *warning) {
    if (!out || !text || !t) return CLOUD_NULL_ARG;
    char num[96];
    char *end = nullptr;
    errno = 0;
    T v = 0;
    bool ok = t->type == JSON_PRIMITIVE && number_text(text, t, num);
    if (ok) {
        if constexpr (std::is_same_v<T, float>) v = strtof(num, &end);
        else v = strtod(num, &end);
    }
    // An ERANGE result of infinity is refused; an ERANGE result that is finite is kept.
    if (!ok || end == num || (errno == ERANGE && std::isinf(v))) {
        agent_log(LOG_WARNING, "%s", warning);
        return CLOUD_JSON_TYPE;
    }
    *out = v;
    return CLOUD_SUCCESS;
}

// Compares only the first strlen(word) characters of the token.
bool starts_with(const char *text, const json_token *t, const char *word) {
    size_t n = strlen(word);
    return size_t(t->end - t->start) >= n && memcmp(text + t->start, word, n) == 0;
}

}  // namespace

extern "C" {

void json_tok_init(json_tok_parser *p) {
    p->pos = 0;
    p->toknext = 0;
    // -1 means no parent yet; the first container found becomes the root.
    p->toksuper = -1;
}

int json_tok_parse(json_tok_parser *p, const char *text, size_t len, json_token *tokens, unsigned capacity) {
    if (!p || !text) return JSON_TOK_INVALID;
    // The count starts from tokens already made, so it includes those of earlier calls with the
    // same parser.
    int count = int(p->toknext);
    for (; p->pos < len && text[p->pos] != '\0'; p->pos++) {
        char c = text[p->pos];
        switch (c) {
        case '{':
        case '[': {
            count++;
            if (!tokens) break;
            json_token *t = new_token(p, tokens, capacity);
            if (!t) return JSON_TOK_NO_MEMORY;
            // The new container counts as a child of the current parent, then becomes the parent
            // itself.
            if (p->toksuper != -1) tokens[p->toksuper].size++;
            t->type = c == '{' ? JSON_OBJECT : JSON_ARRAY;
            t->start = int(p->pos);
            p->toksuper = int(p->toknext - 1);
            break;
        }
        case '}':
        case ']': {
            if (!tokens) break;
            json_type type = c == '}' ? JSON_OBJECT : JSON_ARRAY;
            // Finds the innermost open container, which must be of the same kind as the closing
            // bracket; its end is set one past the bracket.
            int i = int(p->toknext) - 1;
            for (; i >= 0; i--) {
                json_token *t = &tokens[i];
                if (t->start != -1 && t->end == -1) {
                    if (t->type != type) return JSON_TOK_INVALID;
                    t->end = int(p->pos + 1);
                    p->toksuper = -1;
                    break;
                }
            }
            if (i == -1) return JSON_TOK_INVALID;
            // The new parent is the next open container further out, or none when the root has
            // just closed.
            for (; i >= 0; i--) {
                if (tokens[i].start != -1 && tokens[i].end == -1) {
                    p->toksuper = i;
                    break;
                }
            }
            break;
        }
        case '"': {
            int r = parse_string(p, text, len, tokens, capacity);
            if (r < 0) return r;
            count++;
            // Strings and primitives add one child to the current parent; after a colon that
            // parent is the key, so a key's size becomes 1.
            if (p->toksuper != -1 && tokens) tokens[p->toksuper].size++;
            break;
        }
        case '\t': case '\r': case '\n': case ' ':
            break;
        case ':':
            // The last token made is the key, so the value that follows becomes its child.
            p->toksuper = int(p->toknext) - 1;
            break;
        case ',':
            // After a key's value the parent is still the key; the comma moves it back to the
            // innermost open container.
            if (tokens && p->toksuper != -1 && tokens[p->toksuper].type != JSON_ARRAY &&
                tokens[p->toksuper].type != JSON_OBJECT) {
                for (int i = int(p->toknext) - 1; i >= 0; i--) {
                    if ((tokens[i].type == JSON_ARRAY || tokens[i].type == JSON_OBJECT) &&
                        tokens[i].start != -1 && tokens[i].end == -1) {
                        p->toksuper = i;
                        break;
                    }
                }
            }
            break;
        default: {
            int r = parse_primitive(p, text, len, tokens, capacity);
            if (r < 0) return r;
            count++;
            if (p->toksuper != -1 && tokens) tokens[p->toksuper].size++;
            break;
        }
        }
    }
    // Any container still open means the text ended early.
    if (tokens) {
        for (int i = int(p->toknext) - 1; i >= 0; i--)
            if (tokens[i].start != -1 && tokens[i].end == -1) return JSON_TOK_PARTIAL;
    }
    return count;
}

int json_read_uint32(uint32_t *out, const char *text, const json_token *t) { return read_integer(out, text, t); }
int json_read_uint16(uint16_t *out, const char *text, const json_token *t) { return read_integer(out, text, t); }
int json_read_uint8(uint8_t *out, const char *text, const json_token *t) { return read_integer(out, text, t); }
int json_read_int32(int32_t *out, const char *text, const json_token *t) { return read_integer(out, text, t); }
int json_read_int16(int16_t *out, const char *text, const json_token *t) { return read_integer(out, text, t); }
int json_read_int8(int8_t *out, const char *text, const json_token *t) { return read_integer(out, text, t); }

int json_read_float(float *out, const char *text, const json_token *t) {
    return read_real(out, text, t, "Token was not a float.");
}

int json_read_double(double *out, const char *text, const json_token *t) {
    return read_real(out, text, t, "Token was not a double.");
}

// Only the first letters are compared, via starts_with.
int json_read_bool(bool *out, const char *text, const json_token *t) {
    if (!out || !text || !t) return CLOUD_NULL_ARG;
    if (t->type != JSON_PRIMITIVE) {
        agent_log(LOG_WARNING, "Token was not a primitive.");
        return CLOUD_JSON_TYPE;
    }
    if (starts_with(text, t, "true")) *out = true;
    else if (starts_with(text, t, "false")) *out = false;
    else {
        agent_log(LOG_WARNING, "Token was not a bool.");
        return CLOUD_JSON_TYPE;
    }
    return CLOUD_SUCCESS;
}

// Copies the raw text between the quotes, escapes not decoded; "abc" needs size 4 for the
// terminator.
int json_read_string(char *out, size_t size, const char *text, const json_token *t) {
    if (!out || !text || !t) return CLOUD_NULL_ARG;
    if (t->type != JSON_STRING) {
        agent_log(LOG_WARNING, "Token was not a string.");
        return CLOUD_JSON_TYPE;
    }
    size_t n = size_t(t->end - t->start);
    if (n + 1 > size) {
        agent_log(LOG_WARNING, "Buffer too small to hold string value.");
        return CLOUD_JSON_ERROR;
    }
    memcpy(out, text + t->start, n);
    out[n] = '\0';
    return CLOUD_SUCCESS;
}

bool json_key_equals(const char *text, const json_token *t, const char *key) {
    if (!text || !t || !key || t->type != JSON_STRING) return false;
    size_t n = strlen(key);
    // The lengths must match exactly, so key "a" does not match a token "ab".
    return size_t(t->end - t->start) == n && memcmp(text + t->start, key, n) == 0;
}

const json_token *json_object_get(const char *text, const json_token *object, const char *key) {
    if (!text || !object || !key) return nullptr;
    if (object->type != JSON_OBJECT) {
        agent_log(LOG_WARNING, "Token was not an object.");
        return nullptr;
    }
    // The first key is the token right after the object, since children follow their parent;
    // object->size counts keys.
    const json_token *cur = object + 1;
    for (int i = 0; i < object->size; i++) {
        if (cur->size < 1) return nullptr;  // a key without its value
        const json_token *value = cur + 1;
        if (json_key_equals(text, cur, key)) return value;
        // Stops after the last key instead of skipping its value, so no token past the object is
        // read.
        if (i + 1 == object->size) break;
        // Skip the value with everything nested inside it.
        cur = value + 1;
        while (cur->start < value->end) cur++;
    }
    return nullptr;
}

}  // extern "C"
