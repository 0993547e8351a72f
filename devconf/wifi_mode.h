// The Wi-Fi radio's mode (wireless.radio0.linkit_mode: "sta" client only,
// "ap" access point only, "apsta" both) after one side is switched.
#pragma once

#include <optional>
#include <string>

namespace devconf {

enum class WifiSide { Client, AccessPoint };

struct WifiModeChange {
  std::optional<std::string> mode;           // new linkit_mode, unset: unchanged
  bool deleteMode = false;                   // linkit_mode removed
  std::optional<std::string> radioDisabled;  // new radio0.disabled, unset: unchanged
};

// current: linkit_mode (unset when unreadable); radioDisabled: radio0.disabled.
WifiModeChange wifiModeChange(const std::optional<std::string> &current,
                              const std::optional<std::string> &radioDisabled, WifiSide side, bool disabled);

}  // namespace devconf
