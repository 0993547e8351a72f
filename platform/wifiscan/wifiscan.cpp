/*
 * Reads the output of an iw scan into Entry records and maps frequencies to channel numbers. parse
 * walks the output line by line: a "BSS " line opens a new entry, and lines one tab deep fill in
 * its SSID, signal, channel and security flags, while deeper lines are ignored. A "DS Parameter
 * set" channel wins over the one derived from freq, which is filled in when the block closes. scan
 * calls parse only when the command exits with status 0.
 */
#include "wifiscan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace wifiscan {

namespace {

constexpr int kQualityOffset = 110;
constexpr int kQualityMax = 70;

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool parseBssid(std::string_view text, std::array<uint8_t, 6> &out) {
  unsigned b[6];
  // At most the 17 characters of a colon-separated address are copied, giving sscanf a terminated
  // string.
  std::string s(text.substr(0, 17));
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
  return true;
}

}  // namespace

// 2412 gives 1, 2472 gives 13 and 2484 gives 14; 5180 gives 36; 5955 gives 1 in the 6 GHz band.
// Frequencies outside these ranges give 0.
int channelOfFrequency(int mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz < 2484) return (mhz - 2407) / 5;
  if (mhz >= 5955 && mhz <= 7115) return (mhz - 5950) / 5;
  if (mhz >= 5000 && mhz < 5955) return (mhz - 5000) / 5;
  return 0;
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  Entry *cur = nullptr;
  int freqChannel = 0;
  bool channelSeen = false;
  // Runs before each new BSS line and at the end: an entry without a DS Parameter line takes the
  // channel derived from freq, or 0 when no freq line came.
  auto finish = [&] {
    if (cur && !channelSeen) cur->channel = freqChannel;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (startsWith(line, "BSS ")) {
      finish();
      Entry e;
      if (!parseBssid(line.substr(4), e.bssid)) {
        // A BSS line with an unreadable address drops its block, so its field lines are skipped
        // until the next BSS line.
        cur = nullptr;
        continue;
      }
      entries.push_back(e);
      // cur is taken again after every push_back, because growing the vector can move the entries.
      cur = &entries.back();
      freqChannel = 0;
      channelSeen = false;
      continue;
    }
    if (!cur) continue;
    std::string_view body = trimLeft(line);
    // Only the block's own lines (one tab deep) name its fields.
    bool top = line.size() > 1 && line[0] == '\t' && line[1] != '\t';
    if (!top) continue;
    if (startsWith(body, "SSID:")) {
      std::string_view ssid = body.substr(5);
      if (!ssid.empty() && ssid.front() == ' ') ssid.remove_prefix(1);
      cur->ssid = std::string(ssid);
    } else if (startsWith(body, "freq:")) {
      freqChannel = channelOfFrequency(std::atoi(std::string(body.substr(5)).c_str()));
    } else if (startsWith(body, "signal:")) {
      cur->signal = static_cast<int>(std::strtod(std::string(body.substr(7)).c_str(), nullptr));
      // -60 dBm gives 50; -40 dBm or stronger clamps to 70, -110 dBm or weaker to 0.
      cur->quality = std::clamp(cur->signal + kQualityOffset, 0, kQualityMax);
    } else if (startsWith(body, "DS Parameter set: channel")) {
      cur->channel = std::atoi(std::string(body.substr(25)).c_str());
      channelSeen = true;
    } else if (startsWith(body, "WPA:")) {
      cur->wpa |= kWpaV1;
    } else if (startsWith(body, "RSN:")) {
      cur->wpa |= kWpaV2;
    }
  }
  finish();
  return entries;
}

Result scan(const std::string &interface, const Runner &run, std::vector<Entry> &entries) {
  entries.clear();
  std::string out;
  int status = run({"iw", "dev", interface, "scan"}, &out);
  // Status 127 or a negative status means iw could not be run; any other nonzero status is a
  // failed scan. In both cases entries stays empty.
  if (status < 0 || status == 127) return Result::NoTool;
  if (status != 0) return Result::Failed;
  entries = parse(out);
  return Result::Ok;
}

}  // namespace wifiscan
