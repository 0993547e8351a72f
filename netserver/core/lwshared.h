// Helpers that uplink and downlink processing (and the records and MAC
// commands they drive) share: the "nwkSrv" log, EUI printing (most
// significant byte first) and whether a timer is armed.
#pragma once

struct dbgModule;
struct evloopTimeout;

dbgModule *nsLwDbg();

#define NS_EUI_FMT "%02x%02x%02x%02x%02x%02x%02x%02x"
#define NS_EUI_ARGS(e) (e)[7], (e)[6], (e)[5], (e)[4], (e)[3], (e)[2], (e)[1], (e)[0]

bool nsTimerRunning(const evloopTimeout *t);
