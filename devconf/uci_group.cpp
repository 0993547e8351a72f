/*
 * Collects edits to one UCI package through a single uci::Context. The constructor loads the
 * package, every change method works only while it is loaded, and commit saves and commits once,
 * then unloads. note keeps only the first non-OK code in rc_, so a later success never hides an
 * earlier failure.
 */
#include "uci_group.h"

#include <cstdio>

namespace devconf {

UciGroup::UciGroup(const char *package) : name_(package ? package : "") {
  rc_ = ctx_.load(name_, &pkg_);
  if (rc_ != uci::OK) pkg_ = nullptr;
}

const uci::Section *UciGroup::section(const std::string &name) const {
  return pkg_ ? pkg_->section(name) : nullptr;
}

void UciGroup::ensureSection(const std::string &name, const std::string &type) {
  if (!pkg_ || hasSection(name)) return;
  std::string made;
  int rc = ctx_.addSection(name_, type, &made);
  // addSection creates the section under a generated name held in made, and the rename to the
  // requested name runs only if that creation succeeded.
  if (rc == uci::OK) rc = ctx_.rename(name_, made, "", name);
  note(rc);
}

void UciGroup::set(const std::string &sec, const std::string &opt, const std::string &value) {
  if (!pkg_) return;
  note(ctx_.set(name_, sec, opt, value));
}

void UciGroup::setU32(const std::string &sec, const std::string &opt, uint32_t value) {
  // 16 bytes hold any uint32_t (at most 10 digits), or any int32_t with its sign (11 characters),
  // plus the NUL.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", value);
  set(sec, opt, buf);
}

void UciGroup::setI32(const std::string &sec, const std::string &opt, int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  set(sec, opt, buf);
}

void UciGroup::setBool(const std::string &sec, const std::string &opt, bool value) { set(sec, opt, value ? "1" : "0"); }

void UciGroup::addList(const std::string &sec, const std::string &opt, const std::string &item) {
  if (!pkg_) return;
  note(ctx_.addList(name_, sec, opt, item));
}

void UciGroup::del(const std::string &sec, const std::string &opt) {
  if (!pkg_) return;
  const uci::Section *s = section(sec);
  // Only an option that exists is deleted, so a missing option or section records no failure and
  // adds no pending change.
  if (s && s->option(opt)) note(ctx_.del(name_, sec, opt));
}

int UciGroup::commit() {
  if (!pkg_) return rc_;
  // Nothing changed: the file stays as it is, byte for byte.
  if (rc_ == uci::OK && pkg_->pending().empty()) {
    ctx_.unload(name_);
    pkg_ = nullptr;
    return rc_;
  }
  // Save runs only if no change failed, and commit only if save succeeded; the package is unloaded
  // either way, so later changes are ignored.
  if (rc_ == uci::OK) rc_ = ctx_.save(name_);
  if (rc_ == uci::OK) rc_ = ctx_.commit(name_);
  ctx_.unload(name_);
  pkg_ = nullptr;
  return rc_;
}

}  // namespace devconf
