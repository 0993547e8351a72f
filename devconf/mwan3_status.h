// Reading the text of "mwan3 status": whether one uplink is tracked online and
// whether it is the one the first deciding policy sends all traffic to.
#pragma once

#include <string_view>

namespace devconf {

struct Mwan3State {
  bool active = false;
  bool trackingOnline = false;
};

Mwan3State parseMwan3Status(std::string_view text, std::string_view uplink);

}  // namespace devconf
