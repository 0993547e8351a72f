#include "lwshared.h"

#include "dbg.h"
#include "evloop.h"

dbgModule *nsLwDbg()
{
    static dbgModule *m = dbgModuleGet("nwkSrv");
    return m;
}

bool nsTimerRunning(const evloopTimeout *t)
{
    // Constant time: the record holds its own expiry.
    return evloopTimeoutRemaining(t, nullptr, nullptr) == 0;
}
