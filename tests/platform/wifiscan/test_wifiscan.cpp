// Reading "iw dev apcli0 scan" output, and how the scan reports a missing or
// failing iw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wifiscan.h"

namespace {

// One BSS block as iw prints it (nested lines two tabs deep).
std::string block(const std::string &bssid, int freq, const std::string &ssid, const std::string &signal,
                  const std::string &extra) {
  // The address runs straight into '(on apcli0)', the signal is text such as "-45.00", and channel
  // or security lines come in through extra.
  return "BSS " + bssid + "(on apcli0)\n\tlast seen: 1234.5s [boottime]\n\tTSF: 1 usec\n\tfreq: " +
         std::to_string(freq) + "\n\tbeacon interval: 100 TUs\n\tcapability: ESS Privacy (0x0411)\n\tsignal: " +
         signal + " dBm\n\tSSID: " + ssid + "\n\tSupported rates: 1.0* 2.0* \n" + extra;
}

// Reported as kWpaV2; kWpa below as kWpaV1, and both together as their OR.
const std::string kRsn =
    "\tRSN:\t * Version: 1\n\t\t * Group cipher: CCMP\n\t\t * Pairwise ciphers: CCMP\n\t\t * Authentication suites: PSK\n";
const std::string kWpa = "\tWPA:\t * Version: 1\n\t\t * Group cipher: TKIP\n\t\t * Pairwise ciphers: TKIP\n";

TEST(WifiScanParse, Table) {
  struct Case {
    const char *name;
    std::string text;
    std::string ssid;
    std::array<uint8_t, 6> bssid;
    // quality expects signal + 110 held within 0..70: -45 gives 65, -30 gives 70, -111 gives 0.
    int channel, signal, quality, wpa;
  };
  // Without a DS Parameter set line, channel follows freq: 2472 gives 13, 5180 gives 36.
  const Case cases[] = {
      {"open", block("00:11:22:aa:bb:cc", 2412, "Cafe Net", "-45.00", "\tDS Parameter set: channel 1\n"),
       "Cafe Net", {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}, 1, -45, 65, 0},
      {"WEP is no WPA version", block("02:00:00:00:00:01", 2437, "old", "-70.00", "\tDS Parameter set: channel 6\n"),
       "old", {2, 0, 0, 0, 0, 1}, 6, -70, 40, 0},
      {"WPA", block("02:00:00:00:00:02", 2462, "w1", "-80.00", "\tDS Parameter set: channel 11\n" + kWpa), "w1",
       {2, 0, 0, 0, 0, 2}, 11, -80, 30, wifiscan::kWpaV1},
      {"WPA2", block("02:00:00:00:00:03", 2462, "w2", "-30.00", "\tDS Parameter set: channel 11\n" + kRsn), "w2",
       {2, 0, 0, 0, 0, 3}, 11, -30, 70, wifiscan::kWpaV2},
      {"mixed", block("02:00:00:00:00:04", 2472, "mix", "-111.00", kRsn + kWpa), "mix", {2, 0, 0, 0, 0, 4}, 13, -111,
       0, wifiscan::kWpaV1 | wifiscan::kWpaV2},
      {"hidden network", block("02:00:00:00:00:05", 2412, "", "-60.00", ""), "", {2, 0, 0, 0, 0, 5}, 1, -60, 50, 0},
      {"5 GHz without DS parameter set", block("02:00:00:00:00:06", 5180, "five", "-55.00", kRsn), "five",
       {2, 0, 0, 0, 0, 6}, 36, -55, 55, wifiscan::kWpaV2},
  };
  for (const Case &c : cases) {
    // Names the case in every failure below.
    SCOPED_TRACE(c.name);
    auto entries = wifiscan::parse(c.text);
    ASSERT_EQ(entries.size(), 1u);
    const auto &e = entries[0];
    EXPECT_EQ(e.ssid, c.ssid);
    EXPECT_EQ(e.bssid, c.bssid);
    EXPECT_EQ(e.channel, c.channel);
    EXPECT_EQ(e.signal, c.signal);
    EXPECT_EQ(e.quality, c.quality);
    EXPECT_EQ(e.wpa, c.wpa);
  }
}

TEST(WifiScanParse, SeveralBlocksKeepTheirOwnFields) {
  // The trailing "BSS garbage" block has no valid address and yields no entry.
  std::string text = block("02:00:00:00:00:01", 5745, "a b", "-50.00", kWpa) +
                     block("02:00:00:00:00:02", 2484, "c", "-60.00", "") + "BSS garbage\n\tSSID: lost\n";
  auto entries = wifiscan::parse(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ssid, "a b");
  // 5745 MHz is channel 149; 2484 MHz below is 14.
  EXPECT_EQ(entries[0].channel, 149);
  EXPECT_EQ(entries[0].wpa, wifiscan::kWpaV1);
  EXPECT_EQ(entries[1].channel, 14);
  EXPECT_EQ(entries[1].wpa, 0);
  EXPECT_TRUE(wifiscan::parse("").empty());
}

TEST(WifiScan, ReportsMissingAndFailingIw) {
  std::vector<std::string> ran;
  // Each fake runner records the joined command and returns a fixed status and output; status and
  // out are copied, ran is shared.
  auto runner = [&](int status, std::string out) {
    return [&ran, status, out](const std::vector<std::string> &argv, std::string *o) {
      std::string joined;
      for (const auto &a : argv) joined += (joined.empty() ? "" : " ") + a;
      ran.push_back(joined);
      *o = out;
      return status;
    };
  };
  std::vector<wifiscan::Entry> entries;
  // -1 and 127 both mean iw could not run; 240 with an error message is a failed scan.
  EXPECT_EQ(wifiscan::scan("apcli0", runner(-1, ""), entries), wifiscan::Result::NoTool);
  EXPECT_EQ(wifiscan::scan("apcli0", runner(127, ""), entries), wifiscan::Result::NoTool);
  EXPECT_EQ(wifiscan::scan("apcli0", runner(240, "command failed: Network is down (-100)\n"), entries),
            wifiscan::Result::Failed);
  // Exit 0 with no output is a successful, empty scan.
  EXPECT_EQ(wifiscan::scan("apcli0", runner(0, ""), entries), wifiscan::Result::Ok);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(wifiscan::scan("apcli0", runner(0, block("02:00:00:00:00:01", 2412, "x", "-1.00", "")), entries),
            wifiscan::Result::Ok);
  EXPECT_EQ(entries.size(), 1u);
  // The first run shows the command built from the interface name.
  EXPECT_EQ(ran.front(), "iw dev apcli0 scan");
}

}  // namespace
