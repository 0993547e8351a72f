// Package trees in text form: parsing and writing configuration files and
// delta lines, and applying one change to a tree. Internal to the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "uci.h"

namespace uci {

class Tree {
 public:
  // Parses configuration text into pkg (sections are appended; a repeated
  // named section merges). On failure *errLine holds the line number.
  static int parse(Package &pkg, std::string_view text, int *errLine = nullptr);
  // Canonical text of a package.
  static std::string write(const Package &pkg);

  // Parses delta lines, keeping those of package pkgName; a line that does
  // not parse is skipped.
  static std::vector<Delta> parseDeltas(std::string_view pkgName, std::string_view text);
  static std::string writeDelta(std::string_view pkgName, const Delta &d);

  // Applies one change. Used alike for new changes and for replaying saved
  // ones, so both see the same rules.
  static int apply(Package &pkg, const Delta &d);

  static Section *findSection(Package &pkg, std::string_view name);
  static std::string anonymousName(const Package &pkg, std::string_view type, bool randomTail);
  static bool isGeneratedName(std::string_view name);

  // 'text' quoted so that the parser reads it back unchanged.
  static std::string quote(std::string_view text);
};

}  // namespace uci
