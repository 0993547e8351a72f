/*
 * Reads the text printed by mwan3 status line by line and fills a Mwan3State for one uplink,
 * comparing names without regard to case. Unindented headers that contain a blank set the current
 * section; a blank line ends it, and reaching the directly-connected-networks or user-rules
 * section stops the scan. In the interface section, the first line about the uplink sets
 * trackingOnline. In the policy section, each policy header arms a look at its next line only, and
 * the first policy whose first member carries all traffic sets active.
 */
#include "mwan3_status.h"

#include <strings.h>

#include <string>
#include <vector>

namespace devconf {

namespace {

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits at spaces and tabs and drops empty pieces, so " interface wan is online" gives four
// words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Unindented lines ending in ':' head a section ("Interface status:") or,
// inside the policy section, a policy ("balanced:"); policy names are UCI
// section names and hold no blank.
bool isHeader(std::string_view line) {
  return !line.empty() && line.back() == ':' && line[0] != ' ' && line[0] != '\t';
}
bool isSectionHeader(std::string_view line) {
  return isHeader(line) && line.find(' ') != std::string_view::npos;
}

}  // namespace

Mwan3State parseMwan3Status(std::string_view text, std::string_view uplink) {
  Mwan3State state;
  enum { kNone, kInterfaces, kPolicies } section = kNone;
  bool interfaceSeen = false, policyDecided = false;
  bool memberDue = false, policySkipped = false;

  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (words(line).empty()) {
      section = kNone;
      continue;
    }
    if (isSectionHeader(line)) {
      // Nothing after these sections matters, so the scan ends here.
      if (sameText(line, "Directly connected ipv4 networks:") || sameText(line, "Active ipv4 user rules:"))
        break;
      section = sameText(line, "Interface status:")        ? kInterfaces
                : sameText(line, "Current ipv4 policies:") ? kPolicies
                                                           : kNone;
      memberDue = false;
      continue;
    }
    if (section == kInterfaces && !interfaceSeen) {
      // " interface <name> is <status> ..."
      auto w = words(line);
      if (w.size() >= 4 && w[0] == "interface" && w[2] == "is" && sameText(w[1], uplink)) {
        state.trackingOnline = sameText(w[3], "online");
        interfaceSeen = true;
      }
    } else if (section == kPolicies && !policyDecided) {
      if (isHeader(line)) {
        memberDue = true;
        // Policies whose header contains "only", such as "wan_only:", are passed over, but their
        // member line is still consumed.
        policySkipped = line.find("only") != std::string_view::npos;
        continue;
      }
      // Only a policy's first member decides: " <member> (100%)".
      if (!memberDue) continue;
      memberDue = false;
      auto w = words(line);
      // "wan (100%)" decides the result. "wan (50%)" or a line with more words is dropped, and the
      // next policy header is awaited.
      if (policySkipped || w.size() != 2 || w[1] != "(100%)") continue;
      state.active = sameText(w[0], uplink);
      policyDecided = true;
    }
  }
  return state;
}

}  // namespace devconf
