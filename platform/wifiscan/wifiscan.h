// Wi-Fi scan over iw: runs "iw dev <interface> scan" through the caller's
// command runner and reads the BSS blocks of its output into entries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wifiscan {

inline constexpr int kWpaV1 = 1;  // a "WPA:" block
inline constexpr int kWpaV2 = 2;  // an "RSN:" block

struct Entry {
  std::string ssid;  // as iw prints it; empty for a hidden network
  std::array<uint8_t, 6> bssid{};
  int channel = 0;
  int signal = 0;   // dBm
  int quality = 0;  // signal + 110, within 0..70
  int wpa = 0;      // kWpaV1 | kWpaV2; 0 for open or WEP
};

enum class Result { Ok, NoTool, Failed };

// Runs argv, stores stdout in *out; the exit status, 127 or a negative value
// when the program could not be started.
using Runner = std::function<int(const std::vector<std::string> &argv, std::string *out)>;

// Entries of one scan output, in the order printed.
std::vector<Entry> parse(std::string_view text);

// Channel number of a frequency in MHz (2.4, 5 and 6 GHz bands); 0 if none.
int channelOfFrequency(int mhz);

Result scan(const std::string &interface, const Runner &run, std::vector<Entry> &entries);

}  // namespace wifiscan
