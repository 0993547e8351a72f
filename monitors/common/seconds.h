// The monitors' second. Their periods and timeouts are given in seconds; the
// environment variable MONITOR_SECOND_MS (1..1000) shortens the second so
// that tests run the long waits scaled instead of sleeping them.
#pragma once

// Milliseconds in one of the monitors' seconds (1000 unless shortened).
long monitor_second_ms();
// Sleeps that many monitor seconds (nothing for 0 or less).
void monitor_sleep(long seconds);
