// UCI configuration store: packages of typed sections holding string and list
// options, kept as files under a configuration directory, with pending changes
// recorded as delta lines in a save directory until they are committed.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace uci {

// Result codes (0 = success).
enum Err : int {
  OK = 0,
  ERR_MEM = 1,
  ERR_INVAL = 2,      // malformed path, name or argument
  ERR_NOTFOUND = 3,   // package file, section or option does not exist
  ERR_IO = 4,         // file system failure
  ERR_PARSE = 5,      // configuration or delta file does not parse
  ERR_DUPLICATE = 6,
  ERR_UNKNOWN = 7,
};

inline constexpr const char *kDefaultConfDir = "/etc/config";
inline constexpr const char *kDefaultSaveDir = "/tmp/.uci";
inline constexpr const char *kStateDir = "/var/state";

// Section and option names: [A-Za-z0-9_]+. Section types and package names
// also allow '-'.
bool validName(std::string_view s);
bool validType(std::string_view s);
bool validPackageName(std::string_view s);

class Option {
 public:
  Option(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  const std::string &name() const { return name_; }
  bool isList() const { return isList_; }
  // The text of a string option (empty for a list).
  const std::string &value() const { return value_; }
  // The items of a list option (empty for a string).
  const std::vector<std::string> &items() const { return items_; }

 private:
  friend class Tree;
  std::string name_;
  bool isList_ = false;
  std::string value_;
  std::vector<std::string> items_;
};

class Section {
 public:
  Section(std::string type, std::string name, bool anonymous)
      : type_(std::move(type)), name_(std::move(name)), anonymous_(anonymous) {}
  const std::string &type() const { return type_; }
  // Anonymous sections carry a generated name ("cfg" + 6 hex digits).
  const std::string &name() const { return name_; }
  bool anonymous() const { return anonymous_; }
  const std::list<Option> &options() const { return options_; }
  const Option *option(std::string_view name) const;
  // Value of a string option; nullptr when missing or a list.
  const std::string *get(std::string_view name) const;

 private:
  friend class Tree;
  std::string type_;
  std::string name_;
  bool anonymous_;
  std::list<Option> options_;
};

// One recorded change. cmd: '=' set, '-' delete, '+' add section,
// '|' add list item, '@' rename.
struct Delta {
  char cmd = '=';
  std::string section;
  std::string option;
  std::string value;
};

class Package {
 public:
  explicit Package(std::string name) : name_(std::move(name)) {}
  const std::string &name() const { return name_; }
  // Sections in file order.
  const std::list<Section> &sections() const { return sections_; }
  const Section *section(std::string_view name) const;
  // The index-th section of a type; a negative index counts from the end.
  const Section *nth(std::string_view type, int index) const;
  // Changes made in this context and not yet saved.
  const std::vector<Delta> &pending() const { return pending_; }

 private:
  friend class Tree;
  friend class Context;
  std::string name_;
  std::list<Section> sections_;
  std::vector<Delta> pending_;
};

// Result of a path lookup. Names are the resolved ones (an "@type[i]"
// selector is replaced by the section's real name).
struct Ptr {
  std::string package, section, option;
  Package *p = nullptr;
  const Section *s = nullptr;
  const Option *o = nullptr;
  // True when every element the path names exists.
  bool complete = false;
};

// Exclusive lock on a configuration directory, held while alive. Commits
// take it; other writers of files there (backups) take it too so that they
// never see or leave a half-written package.
class ConfDirLock {
 public:
  explicit ConfDirLock(const std::string &dir);
  ~ConfDirLock();
  ConfDirLock(const ConfDirLock &) = delete;
  ConfDirLock &operator=(const ConfDirLock &) = delete;
  bool locked() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A UCI context: its directories, the packages it has loaded and their
// pending changes. Not thread-safe; open one context per thread. Section and
// option pointers stay valid until that element is deleted or its package is
// committed or unloaded.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  void setConfDir(std::string dir) { confDir_ = std::move(dir); }
  void setSaveDir(std::string dir) { saveDir_ = std::move(dir); }
  // Extra delta directory applied on load before the save directory (for
  // run-time state under /var/state). Its deltas are never committed. A
  // package that has no file but a delta file there loads as an empty
  // package with that state.
  void addDeltaPath(std::string dir) { deltaDirs_.push_back(std::move(dir)); }
  const std::string &confDir() const { return confDir_; }
  const std::string &saveDir() const { return saveDir_; }

  // Loads a package (file, then delta directories, then saved changes). An
  // already loaded package is returned as it is.
  int load(std::string_view name, Package **out = nullptr);
  Package *package(std::string_view name);
  void unload(std::string_view name);

  // Resolves "pkg", "pkg.sec", "pkg.sec.opt", "pkg.@type[i]" and
  // "pkg.@type[i].opt", loading the package when needed. A named section or
  // option that does not exist leaves complete false and returns OK; an
  // "@type[i]" that matches no section returns ERR_NOTFOUND.
  int lookup(Ptr &ptr, std::string_view path);

  // Sets an option (an empty value deletes it), or with an empty option
  // creates or retypes a named section (value = type). The section of an
  // option must exist.
  int set(std::string_view pkg, std::string_view sec, std::string_view opt, std::string_view value);
  // Appends an item; a string option turns into a list holding its old value.
  int addList(std::string_view pkg, std::string_view sec, std::string_view opt, std::string_view item);
  // Deletes an option, or the whole section when opt is empty.
  int del(std::string_view pkg, std::string_view sec, std::string_view opt);
  // Renames an option, or the section when opt is empty.
  int rename(std::string_view pkg, std::string_view sec, std::string_view opt, std::string_view newName);
  // Appends an anonymous section; its generated name goes to *name.
  int addSection(std::string_view pkg, std::string_view type, std::string *name = nullptr);

  // Path-based forms of set / addList / del on a lookup result.
  int set(const Ptr &ptr, std::string_view value);
  int addList(const Ptr &ptr, std::string_view item);
  int del(const Ptr &ptr);

  // Appends the package's pending changes to its delta file in the save
  // directory.
  int save(std::string_view pkg);
  // Under the configuration directory's lock: re-reads the package file,
  // applies the saved and pending changes, writes the result atomically and
  // clears the saved changes; then reloads the package.
  int commit(std::string_view pkg);

 private:
  int change(std::string_view pkg, Delta d);
  int reload(Package &pkg);

  std::string confDir_;
  std::string saveDir_;
  std::vector<std::string> deltaDirs_;
  std::list<Package> packages_;
};

}  // namespace uci
