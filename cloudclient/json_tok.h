// Non-allocating JSON tokenizer and typed readers over its tokens. Tokens are
// byte ranges of the caller's text (end exclusive, string ranges without the
// quotes); size counts direct children (an object its keys, a key its value,
// an array its elements).
//   json_tok_init, json_tok_parse - tokenize: the number of tokens used, or
//       -1 not enough tokens, -2 invalid character or structure, -3 text ends
//       inside a string or with an open object or array; without a token
//       array it only counts
//   json_read_*      - parse a token into a typed value: 0, or -42 with a
//                      warning (the output keeps its value); a string that
//                      does not fit answers -45
//   json_key_equals  - a string token whose text is exactly the key
//   json_object_get  - value token of a direct key of an object, or null
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum json_type {
    JSON_UNDEFINED = 0,
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_STRING = 3,
    JSON_PRIMITIVE = 4,
} json_type;

enum json_tok_error {
    JSON_TOK_NO_MEMORY = -1,
    JSON_TOK_INVALID = -2,
    JSON_TOK_PARTIAL = -3,
};

typedef struct json_token {
    json_type type;
    int start;
    int end;
    int size;
} json_token;

typedef struct json_tok_parser {
    unsigned pos;
    unsigned toknext;
    int toksuper;
} json_tok_parser;

void json_tok_init(json_tok_parser *p);
int json_tok_parse(json_tok_parser *p, const char *text, size_t len, json_token *tokens, unsigned capacity);

int json_read_uint32(uint32_t *out, const char *text, const json_token *t);
int json_read_uint16(uint16_t *out, const char *text, const json_token *t);
int json_read_uint8(uint8_t *out, const char *text, const json_token *t);
int json_read_int32(int32_t *out, const char *text, const json_token *t);
int json_read_int16(int16_t *out, const char *text, const json_token *t);
int json_read_int8(int8_t *out, const char *text, const json_token *t);
int json_read_float(float *out, const char *text, const json_token *t);
int json_read_double(double *out, const char *text, const json_token *t);
int json_read_bool(bool *out, const char *text, const json_token *t);
int json_read_string(char *out, size_t size, const char *text, const json_token *t);

bool json_key_equals(const char *text, const json_token *t, const char *key);
const json_token *json_object_get(const char *text, const json_token *object, const char *key);

#ifdef __cplusplus
}
#endif
