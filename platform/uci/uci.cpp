/*
 * Keeps configuration packages in memory and layers their on-disk state: the base file in the
 * configuration directory, then delta files from each extra delta directory, then the save
 * directory. Edits go through change, which applies a delta to the in-memory tree and queues it as
 * pending. save appends the pending deltas to the package's file in the save directory. commit
 * rebuilds the base file from disk plus saved and pending deltas, replaces it by rename, empties
 * the saved file and reloads. lookup resolves dotted paths to a package, section and option for
 * the Ptr-based edit calls.
 */
#include "uci.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "ucitree.h"

namespace uci {

namespace {

// Owns one descriptor and closes it on destruction, so every early return in the callers releases
// it; copying is disabled so it is never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until end of file and retries reads cut short by a signal; on a read error it returns
// false with whatever was already read left in out.
bool readAll(int fd, std::string &out) {
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Loops over short writes; a zero-byte write counts as failure so the loop cannot spin forever.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// OK, ERR_NOTFOUND when the file does not exist, ERR_IO otherwise.
int readFile(const std::string &path, std::string &out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? ERR_NOTFOUND : ERR_IO;
  return readAll(fd.get(), out) ? OK : ERR_IO;
}

// A missing or unreadable delta file adds nothing rather than failing the load.
void applyDeltaFile(Package &pkg, const std::string &path) {
  std::string text;
  if (readFile(path, text) != OK) return;
  // A change that no longer fits the tree (its section is gone) is dropped.
  for (const Delta &d : Tree::parseDeltas(pkg.name(), text)) Tree::apply(pkg, d);
}

// Creates every slash-ended prefix and then the whole path; for "/a/b" it tries "/a" then "/a/b".
// Starting at index 1 skips the empty prefix before a leading slash, and directories that already
// exist are accepted.
int mkdirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return ERR_IO;
  }
  return OK;
}

}  // namespace

// Blocks until it holds an exclusive flock on the directory, retrying when a signal interrupts; if
// opening or locking fails fd_ is left at -1. The lock lasts until the destructor closes the
// descriptor.
ConfDirLock::ConfDirLock(const std::string &dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  do rc = ::flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ConfDirLock::~ConfDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Context::Context() : confDir_(kDefaultConfDir), saveDir_(kDefaultSaveDir) {}
Context::~Context() = default;

Package *Context::package(std::string_view name) {
  for (auto &p : packages_)
    if (p.name() == name) return &p;
  return nullptr;
}

void Context::unload(std::string_view name) {
  packages_.remove_if([&](const Package &p) { return p.name() == name; });
}

// File, then the extra delta directories, then the save directory.
int Context::reload(Package &pkg) {
  std::string text;
  int rc = readFile(confDir_ + "/" + pkg.name(), text);
  if (rc == ERR_NOTFOUND) {
    bool stateOnly = false;
    for (const auto &dir : deltaDirs_)
      stateOnly = stateOnly || ::access((dir + "/" + pkg.name()).c_str(), F_OK) == 0;
    if (!stateOnly) return rc;
    text.clear();
  } else if (rc != OK) {
    return rc;
  }
  Package fresh(pkg.name());
  if (Tree::parse(fresh, text) != OK) return ERR_PARSE;
  for (const auto &dir : deltaDirs_) applyDeltaFile(fresh, dir + "/" + pkg.name());
  applyDeltaFile(fresh, saveDir_ + "/" + pkg.name());
  pkg.sections_ = std::move(fresh.sections_);
  pkg.pending_.clear();
  return OK;
}

// A package already loaded is returned as is, without rereading disk; on any error *out stays
// null.
int Context::load(std::string_view name, Package **out) {
  if (out) *out = nullptr;
  if (!validPackageName(name)) return ERR_INVAL;
  Package *p = package(name);
  if (!p) {
    Package fresh{std::string(name)};
    int rc = reload(fresh);
    if (rc != OK) return rc;
    p = &packages_.emplace_back(std::move(fresh));
  }
  if (out) *out = p;
  return OK;
}

// Accepts "pkg", "pkg.sec" or "pkg.sec.opt"; a fourth part or an empty part gives ERR_INVAL. A
// section written "@type[index]", such as "@iface[0]", selects the index-th section of that type.
// A named section or option that does not exist is not an error: the names are still filled in and
// complete stays false, so the Ptr can be used to create them.
int Context::lookup(Ptr &ptr, std::string_view path) {
  ptr = Ptr{};
  std::string_view parts[3];
  size_t n = 0;
  for (;;) {
    size_t dot = path.find('.');
    if (n == 3) return ERR_INVAL;
    parts[n++] = path.substr(0, dot);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i < n; ++i)
    if (parts[i].empty()) return ERR_INVAL;
  int rc = load(parts[0], &ptr.p);
  if (rc != OK) return rc;
  ptr.package = std::string(parts[0]);
  if (n == 1) {
    ptr.complete = true;
    return OK;
  }
  std::string_view sec = parts[1];
  if (sec[0] == '@') {
    size_t open = sec.find('[');
    if (open == std::string_view::npos || sec.back() != ']') return ERR_INVAL;
    std::string_view type = sec.substr(1, open - 1);
    std::string_view num = sec.substr(open + 1, sec.size() - open - 2);
    int index = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), index);
    if (!validType(type) || num.empty() || ec != std::errc() || end != num.data() + num.size())
      return ERR_INVAL;
    ptr.s = ptr.p->nth(type, index);
    if (!ptr.s) return ERR_NOTFOUND;
    ptr.section = ptr.s->name();
  } else {
    if (!validName(sec)) return ERR_INVAL;
    ptr.section = std::string(sec);
    ptr.s = ptr.p->section(sec);
  }
  if (n == 3) {
    if (!validName(parts[2])) return ERR_INVAL;
    ptr.option = std::string(parts[2]);
    if (ptr.s) ptr.o = ptr.s->option(parts[2]);
  }
  ptr.complete = ptr.s && (n == 2 || ptr.o);
  return OK;
}

// The delta is queued only when it applied, so replaying pending_ later in commit repeats only
// changes that took effect.
int Context::change(std::string_view pkgName, Delta d) {
  Package *p = nullptr;
  int rc = load(pkgName, &p);
  if (rc != OK) return rc;
  rc = Tree::apply(*p, d);
  if (rc == OK) p->pending_.push_back(std::move(d));
  return rc;
}

int Context::set(std::string_view pkg, std::string_view sec, std::string_view opt, std::string_view value) {
  return change(pkg, Delta{'=', std::string(sec), std::string(opt), std::string(value)});
}

int Context::addList(std::string_view pkg, std::string_view sec, std::string_view opt, std::string_view item) {
  if (opt.empty()) return ERR_INVAL;
  return change(pkg, Delta{'|', std::string(sec), std::string(opt), std::string(item)});
}

int Context::del(std::string_view pkg, std::string_view sec, std::string_view opt) {
  return change(pkg, Delta{'-', std::string(sec), std::string(opt), {}});
}

int Context::rename(std::string_view pkg, std::string_view sec, std::string_view opt, std::string_view newName) {
  return change(pkg, Delta{'@', std::string(sec), std::string(opt), std::string(newName)});
}

// The name is generated against the current tree before the '+' delta is applied, and it is
// reported only when the section was added.
int Context::addSection(std::string_view pkg, std::string_view type, std::string *name) {
  Package *p = nullptr;
  int rc = load(pkg, &p);
  if (rc != OK) return rc;
  if (!validType(type)) return ERR_INVAL;
  std::string generated = Tree::anonymousName(*p, type, true);
  rc = change(pkg, Delta{'+', generated, {}, std::string(type)});
  if (rc == OK && name) *name = generated;
  return rc;
}

// A Ptr naming only a package has no section to edit and is refused; an empty option is passed
// through.
int Context::set(const Ptr &ptr, std::string_view value) {
  if (ptr.section.empty()) return ERR_INVAL;
  return set(ptr.package, ptr.section, ptr.option, value);
}

int Context::addList(const Ptr &ptr, std::string_view item) {
  if (ptr.section.empty()) return ERR_INVAL;
  return addList(ptr.package, ptr.section, ptr.option, item);
}

int Context::del(const Ptr &ptr) {
  if (ptr.section.empty()) return ERR_INVAL;
  return del(ptr.package, ptr.section, ptr.option);
}

// Returns OK when the package is not loaded or has nothing pending. Deltas are appended under an
// exclusive lock held until the descriptor closes, and pending_ is cleared only after the whole
// text is written, so a failed write keeps them for another try.
int Context::save(std::string_view name) {
  Package *p = package(name);
  if (!p || p->pending_.empty()) return OK;
  if (mkdirs(saveDir_) != OK) return ERR_IO;
  std::string text;
  for (const Delta &d : p->pending_) text += Tree::writeDelta(name, d);
  std::string path = saveDir_ + "/" + std::string(name);
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX) != 0) return ERR_IO;
  if (!writeAll(fd.get(), text)) return ERR_IO;
  p->pending_.clear();
  return OK;
}

// Rebuilds from the file as it now is on disk, not from the in-memory tree, then applies the saved
// deltas and finally this context's pending ones. A missing base file parses as empty text.
int Context::commit(std::string_view name) {
  Package *p = nullptr;
  int rc = load(name, &p);
  if (rc != OK) return rc;

  // Writers of one configuration directory take turns here; each starts
  // from the file as the previous one left it.
  ConfDirLock dir(confDir_);
  if (!dir.locked()) return ERR_IO;

  std::string path = confDir_ + "/" + p->name();
  std::string text;
  rc = readFile(path, text);
  if (rc == ERR_IO) return rc;
  Package fresh(p->name());
  if (Tree::parse(fresh, text) != OK) return ERR_PARSE;

  std::string savePath = saveDir_ + "/" + p->name();
  Fd saved(::open(savePath.c_str(), O_RDWR | O_CLOEXEC));
  if (saved.get() < 0 && errno != ENOENT) return ERR_IO;
  if (saved.get() >= 0) {
    // The lock on the saved file lasts until the truncation below, so a concurrent save waits
    // instead of appending deltas that would then be erased.
    if (::flock(saved.get(), LOCK_EX) != 0 || !readAll(saved.get(), text)) return ERR_IO;
    for (const Delta &d : Tree::parseDeltas(p->name(), text)) Tree::apply(fresh, d);
  }
  for (const Delta &d : p->pending_) Tree::apply(fresh, d);

  // The temporary file sits in the same directory, so the rename replaces the base file in one
  // step; it keeps the old file's mode, or 0644 for a new file.
  std::string tmp = confDir_ + "/." + p->name() + ".uci-XXXXXX";
  int tfd = ::mkstemp(tmp.data());
  if (tfd < 0) return ERR_IO;
  Fd out(tfd);
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  bool ok = writeAll(out.get(), Tree::write(fresh)) && ::fchmod(out.get(), mode) == 0 &&
            ::fsync(out.get()) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return ERR_IO;
  }
  ::fsync(dir.fd());
  if (saved.get() >= 0) ::ftruncate(saved.get(), 0);
  p->pending_.clear();
  // Reloading layers the delta directories onto the new file, so memory matches what a fresh load
  // would see.
  return reload(*p);
}

}  // namespace uci
