// A group of changes to one UCI package: loaded once, changed, then saved and
// committed once. The first failing change is remembered; a group with a
// failure commits nothing and reports that code.
#pragma once

#include <cstdint>
#include <string>

#include "uci.h"

namespace devconf {

class UciGroup {
 public:
  explicit UciGroup(const char *package);
  UciGroup(const UciGroup &) = delete;
  UciGroup &operator=(const UciGroup &) = delete;

  bool loaded() const { return pkg_ != nullptr; }
  const uci::Section *section(const std::string &name) const;
  bool hasSection(const std::string &name) const { return section(name) != nullptr; }
  // Creates the named section when missing.
  void ensureSection(const std::string &name, const std::string &type);

  void set(const std::string &sec, const std::string &opt, const std::string &value);
  void setU32(const std::string &sec, const std::string &opt, uint32_t value);
  void setI32(const std::string &sec, const std::string &opt, int32_t value);
  void setBool(const std::string &sec, const std::string &opt, bool value);
  void addList(const std::string &sec, const std::string &opt, const std::string &item);
  void del(const std::string &sec, const std::string &opt);

  int failure() const { return rc_; }
  // 0 after one save and commit (none without changes); the failure (or the
  // load's code) otherwise, with nothing committed.
  int commit();
  uci::Context &context() { return ctx_; }
  const uci::Package *package() const { return pkg_; }

 private:
  void note(int rc) {
    if (rc_ == uci::OK) rc_ = rc;
  }
  uci::Context ctx_;
  uci::Package *pkg_ = nullptr;
  std::string name_;
  int rc_ = uci::OK;
};

}  // namespace devconf
