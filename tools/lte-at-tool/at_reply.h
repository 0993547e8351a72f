// Text handling of the cellular modem's AT replies, apart from the port:
//   at_reply_result  final result of a whole reply and its body
//   at_split_fields  a body split at blanks, commas and colons
//   ucs2_hex_to_str  UCS-2 hex text (operator names) to UTF-8
//   hex_value        one hexadecimal digit
#pragma once

#include <cstddef>

inline constexpr int kAtMaxFields = 32;

// A reply may pause up to 1 s between bytes; one that has not reached its
// final result this many seconds after the command was written counts as no
// answer (a modem sending unsolicited lines would otherwise hold us forever).
inline constexpr int kAtReplyDeadlineSec = 5;

// Interprets a complete reply (NUL-terminated): a "+CME ERROR" reply copies
// the reply from there into out and returns its error number (1 when that is
// not a positive number); any other "ERROR:" or a reply without OK returns 1;
// an OK reply copies the body (the text between the first line end and the
// final OK, line ends of its last line kept) and returns 0. out is always
// NUL-terminated; a body that does not fit fails with 1.
extern "C" int at_reply_result(const char *reply, char *out, size_t outSize);

// Splits text in place; returns the number of fields, 0 for more than 32.
extern "C" int at_split_fields(char *text, char *fields[kAtMaxFields]);

// Returns the bytes written (without the NUL) or -1.
extern "C" int ucs2_hex_to_str(const char *hex, char *out, size_t outSize);

extern "C" int hex_value(char c);
