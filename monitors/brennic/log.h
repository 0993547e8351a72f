// brennic's messages: errors to syslog (ident "RS485Service") above level 2,
// traces above level 6, and everything also on stderr at level 7.
#pragma once

inline constexpr int kBrennicDefaultLevel = 3;

void brennic_set_level(int level);
int brennic_level();

void brennic_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void brennic_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
