/*
 * Turns UCI configuration text and delta lines into Package trees and back, and applies single
 * Delta changes to a tree. Lexer splits text into shell-like words; parse groups them into
 * statements and feeds each option and list line through apply, the same routine that replays
 * saved deltas, so file content and changes obey one set of rules. write and writeDelta emit text
 * whose values quote makes readable by the same Lexer. File sections without a name get a name
 * that depends only on their position and type, so saved deltas find them again after a reload.
 */
#include "ucitree.h"

#include <cstdio>
#include <random>

namespace uci {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Rejects the empty string. dash decides whether '-' is allowed besides letters, digits and '_',
// so validName("a-b") is false while validType("a-b") is true.
bool allOf(std::string_view s, bool dash) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isAlnum(c) && c != '_' && !(dash && c == '-')) return false;
  return true;
}

// Shell-like words: bare text, '...' taken literally, "..." and bare text with
// backslash escapes, pieces written together form one word. An unquoted
// newline ends a statement; '#' at the start of a word comments out the rest
// of the line.
class Lexer {
 public:
  enum Kind { Word, EndOfStatement, EndOfText, Error };

  explicit Lexer(std::string_view t) : t_(t) {}

  // Skips blanks, '#' comments and backslash-newline continuations, and returns EndOfStatement for
  // each bare newline, so a blank line yields an empty statement. Any other character starts a
  // word, which is why '#' inside a word stays literal.
  Kind next(std::string &out) {
    out.clear();
    for (;;) {
      if (i_ >= t_.size()) return EndOfText;
      char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        return EndOfStatement;
      } else if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (c == '\\' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') {
        i_ += 2;  // line continuation
        ++line_;
      } else {
        return word(out);
      }
    }
  }

  // Reads one word starting exactly at the current position.
  Kind word(std::string &out) {
    // Quoted and bare pieces join until unquoted whitespace: ab'c d'"e" gives "abc de". Single
    // quotes take everything literally; in double quotes and bare text a backslash takes the next
    // character, and backslash-newline is dropped. An unclosed quote or a trailing backslash
    // yields Error.
    out.clear();
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
      ++i_;
      if (c == '\'') {
        size_t end = t_.find('\'', i_);
        if (end == std::string_view::npos) return Error;
        // Keeps line_ right across newlines inside single quotes, so parse reports the correct
        // statement line.
        countLines(i_, end);
        out.append(t_.substr(i_, end - i_));
        i_ = end + 1;
      } else if (c == '"') {
        for (;;) {
          if (i_ >= t_.size()) return Error;
          char d = t_[i_++];
          if (d == '"') break;
          if (d == '\\') {
            if (i_ >= t_.size()) return Error;
            d = t_[i_++];
            if (d == '\n') {
              ++line_;
              continue;
            }
          } else if (d == '\n') {
            ++line_;
          }
          out.push_back(d);
        }
      } else if (c == '\\') {
        if (i_ >= t_.size()) return Error;
        char d = t_[i_++];
        if (d == '\n') {
          ++line_;
          continue;
        }
        out.push_back(d);
      } else {
        out.push_back(c);
      }
    }
    return Word;
  }

  // parseDeltas calls this after each line, so it moves to the next delta line wherever word
  // stopped.
  void skipLine() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    if (i_ < t_.size()) {
      ++i_;
      ++line_;
    }
  }

  size_t pos() const { return i_; }
  // Lets parseDeltas start the lexer directly at the value after '='.
  void seek(size_t i) { i_ = i; }
  int line() const { return line_; }

 private:
  void countLines(size_t from, size_t to) {
    for (size_t k = from; k < to; ++k)
      if (t_[k] == '\n') ++line_;
  }

  std::string_view t_;
  size_t i_ = 0;
  int line_ = 1;
};

// The 32-bit hash is folded to 16 bits by XOR of its halves. Only stability matters: it gives the
// fixed 4-digit tail of names for anonymous file sections.
uint16_t typeHash(std::string_view type) {
  uint32_t h = 5381;
  for (char c : type) h = h * 33 + static_cast<unsigned char>(c);
  return static_cast<uint16_t>(h ^ (h >> 16));
}

Option *findOption(std::list<Option> &opts, std::string_view name) {
  for (auto &o : opts)
    if (o.name() == name) return &o;
  return nullptr;
}

}  // namespace

bool validName(std::string_view s) { return allOf(s, false); }
bool validType(std::string_view s) { return allOf(s, true); }
bool validPackageName(std::string_view s) { return allOf(s, true); }

const Option *Section::option(std::string_view name) const {
  for (const auto &o : options_)
    if (o.name() == name) return &o;
  return nullptr;
}

const std::string *Section::get(std::string_view name) const {
  const Option *o = option(name);
  return o && !o->isList() ? &o->value() : nullptr;
}

const Section *Package::section(std::string_view name) const {
  for (const auto &s : sections_)
    if (s.name() == name) return &s;
  return nullptr;
}

// Matches are collected in order so that a negative index counts from the end: with three "wifi"
// sections, -1 gives i = 2, the last one, while 3 or -4 give nullptr.
const Section *Package::nth(std::string_view type, int index) const {
  std::vector<const Section *> hits;
  for (const auto &s : sections_)
    if (s.type() == type) hits.push_back(&s);
  long n = static_cast<long>(hits.size());
  long i = index < 0 ? n + index : index;
  return i >= 0 && i < n ? hits[static_cast<size_t>(i)] : nullptr;
}

Section *Tree::findSection(Package &pkg, std::string_view name) {
  for (auto &s : pkg.sections_)
    if (s.name() == name) return &s;
  return nullptr;
}

// Matches exactly the shape anonymousName produces, "cfg" plus six lowercase hex digits. apply
// uses it to mark a section created from a delta as anonymous.
bool Tree::isGeneratedName(std::string_view name) {
  if (name.size() != 9 || name.substr(0, 3) != "cfg") return false;
  for (char c : name.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "cfg" + position (2 hex digits) + 4 hex digits. Names from a file depend
// only on position and type, so saved changes keep addressing the same
// section on the next load; new sections take a random tail so that two
// contexts adding at the same position do not pick the same name.
std::string Tree::anonymousName(const Package &pkg, std::string_view type, bool randomTail) {
  // Seeded once per process and shared by all calls.
  static std::mt19937 rng{std::random_device{}()};
  // The position is the section count before the append, masked to two hex digits: the third
  // section of a package gets "cfg02" plus the tail, and the 257th wraps to "00" and leans on the
  // clash loop.
  unsigned idx = static_cast<unsigned>(pkg.sections_.size()) & 0xff;
  unsigned tail = randomTail ? (rng() & 0xffff) : typeHash(type);
  for (;;) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "cfg%02x%04x", idx, tail & 0xffff);
    // On a clash the fixed tail steps by one (snprintf masks it back to 16 bits) and the random
    // tail draws again, until the name is free.
    if (!pkg.section(buf)) return buf;
    tail = randomTail ? (rng() & 0xffff) : tail + 1;
  }
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), which Lexer::word joins back
// into one word: it's is written as 'it'\''s'.
std::string Tree::quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

int Tree::parse(Package &pkg, std::string_view text, int *errLine) {
  Lexer lx(text);
  Section *cur = nullptr;
  std::vector<std::string> words;
  std::string w;
  for (;;) {
    // Taken before the statement's words are read, so a failure reports the line where the
    // statement began.
    int stmtLine = lx.line();
    words.clear();
    Lexer::Kind k;
    while ((k = lx.next(w)) == Lexer::Word) words.push_back(w);
    auto fail = [&] {
      if (errLine) *errLine = stmtLine;
      return ERR_PARSE;
    };
    if (k == Lexer::Error) return fail();
    if (!words.empty()) {
      const std::string &kw = words[0];
      // The package name is only checked for form, not compared with pkg.
      if (kw == "package") {
        if (words.size() != 2 || !validPackageName(words[1])) return fail();
      } else if (kw == "config") {
        if (words.size() < 2 || words.size() > 3 || !validType(words[1])) return fail();
        // An empty third word, as in config type '', makes an anonymous section.
        if (words.size() == 3 && !words[2].empty()) {
          if (!validName(words[2])) return fail();
          cur = findSection(pkg, words[2]);
          if (cur)
            cur->type_ = words[1];  // a repeated section merges into the first
          else
            cur = &pkg.sections_.emplace_back(words[1], words[2], false);
        } else {
          // The fixed tail keeps this name stable across loads, so saved deltas that address it
          // still match.
          std::string name = anonymousName(pkg, words[1], false);
          cur = &pkg.sections_.emplace_back(words[1], name, true);
        }
      } else if (kw == "option" || kw == "list") {
        if (!cur || words.size() != 3 || !validName(words[1])) return fail();
        // Option and list lines become '=' and '|' deltas on the current section, so a list line
        // after an option line of the same name turns it into a list that keeps the old value.
        Delta d{kw == "option" ? '=' : '|', cur->name(), words[1], words[2]};
        // An empty option value in a file is kept, unlike a set of "".
        if (d.cmd == '=' && d.value.empty()) {
          Option *o = findOption(cur->options_, d.option);
          if (!o) o = &cur->options_.emplace_back(d.option, "");
          o->isList_ = false;
          o->value_.clear();
          o->items_.clear();
        } else if (apply(pkg, d) != OK) {
          return fail();
        }
      } else {
        return fail();
      }
    }
    // A last statement without a trailing newline is still processed before returning.
    if (k == Lexer::EndOfText) return OK;
  }
}

// Each section is preceded by a blank line. Anonymous sections omit their name, so a re-read
// generates it again from position and type. Every value is quoted, and a list is written as one
// line per item.
std::string Tree::write(const Package &pkg) {
  // Appended piece by piece: "text" + a temporary string draws GCC 12's
  // false -Wrestrict at -O2 and above.
  std::string out;
  for (const auto &s : pkg.sections_) {
    out.append("\nconfig ").append(s.type());
    if (!s.anonymous()) out.append(" ").append(quote(s.name()));
    out += "\n";
    for (const auto &o : s.options_) {
      if (o.isList()) {
        for (const auto &item : o.items())
          out.append("\tlist ").append(o.name()).append(" ").append(quote(item)).append("\n");
      } else {
        out.append("\toption ").append(o.name()).append(" ").append(quote(o.value())).append("\n");
      }
    }
  }
  out += "\n";
  return out;
}

std::string Tree::writeDelta(std::string_view pkgName, const Delta &d) {
  std::string out;
  if (d.cmd != '=') out.push_back(d.cmd);
  out.append(pkgName);
  out.append(".").append(d.section);
  if (!d.option.empty()) out.append(".").append(d.option);
  if (d.cmd != '-') out.append("=").append(quote(d.value));
  out += "\n";
  return out;
}

// Each line is split by hand up to its first '=', and only the value goes through Lexer, so
// quoting applies to it alone. Lines for other packages, lines without a value (except '-'), lines
// with text after the value and lines with invalid names are dropped.
std::vector<Delta> Tree::parseDeltas(std::string_view pkgName, std::string_view text) {
  std::vector<Delta> out;
  Lexer lx(text);
  while (lx.pos() < text.size()) {
    size_t start = lx.pos();
    size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) eol = text.size();
    size_t eq = text.find('=', start);
    bool hasValue = eq != std::string_view::npos && eq < eol;
    std::string_view path = text.substr(start, (hasValue ? eq : eol) - start);
    Delta d;
    if (!path.empty() && std::string_view("-+|@").find(path[0]) != std::string_view::npos) {
      d.cmd = path[0];
      path.remove_prefix(1);
    }
    bool ok = true;
    if (hasValue) {
      // A quoted value may span lines; skipLine then carries on after the line where the value
      // ended.
      lx.seek(eq + 1);
      ok = lx.word(d.value) == Lexer::Word;
      // The value must end the line.
      if (ok && lx.pos() < text.size() && text[lx.pos()] != '\n') ok = false;
    } else if (d.cmd != '-') {
      ok = false;
    }
    size_t dot1 = path.find('.');
    if (ok && dot1 != std::string_view::npos && path.substr(0, dot1) == pkgName) {
      std::string_view rest = path.substr(dot1 + 1);
      size_t dot2 = rest.find('.');
      d.section = std::string(rest.substr(0, dot2));
      if (dot2 != std::string_view::npos) d.option = std::string(rest.substr(dot2 + 1));
      if (validName(d.section) && (d.option.empty() || validName(d.option))) out.push_back(std::move(d));
    }
    lx.skipLine();
  }
  return out;
}

// Names are checked first, then cmd picks the case. An empty option means a section: '=' or '+'
// create or retype it, '-' removes it, '@' renames it. '=' with an empty value removes the option
// and succeeds even when it is missing, whereas '-' needs the option to exist. Renames refuse a
// name that is already in use.
int Tree::apply(Package &pkg, const Delta &d) {
  if (!validName(d.section) || (!d.option.empty() && !validName(d.option))) return ERR_INVAL;
  Section *s = findSection(pkg, d.section);
  switch (d.cmd) {
    case '+':
    case '=':
      if (d.option.empty()) {
        if (!validType(d.value)) return ERR_INVAL;
        if (s)
          s->type_ = d.value;
        else
          pkg.sections_.emplace_back(d.value, d.section, isGeneratedName(d.section));
        return OK;
      }
      // '+' only adds sections, so it is refused when an option is given.
      if (d.cmd == '+') return ERR_INVAL;
      if (!s) return ERR_NOTFOUND;
      if (d.value.empty()) {
        s->options_.remove_if([&](const Option &o) { return o.name() == d.option; });
        return OK;
      }
      if (Option *o = findOption(s->options_, d.option)) {
        o->isList_ = false;
        o->value_ = d.value;
        o->items_.clear();
      } else {
        s->options_.emplace_back(d.option, d.value);
      }
      return OK;
    case '|': {
      if (!s) return ERR_NOTFOUND;
      if (d.option.empty()) return ERR_INVAL;
      Option *o = findOption(s->options_, d.option);
      if (!o) {
        o = &s->options_.emplace_back(d.option, "");
        o->isList_ = true;
      } else if (!o->isList_) {
        o->isList_ = true;
        o->items_.push_back(std::move(o->value_));
        o->value_.clear();
      }
      o->items_.push_back(d.value);
      return OK;
    }
    case '-':
      if (!s) return ERR_NOTFOUND;
      if (d.option.empty()) {
        // Removed by address, since s points into sections_; pointers to the other sections stay
        // valid in a std::list.
        pkg.sections_.remove_if([&](const Section &x) { return &x == s; });
        return OK;
      }
      if (!findOption(s->options_, d.option)) return ERR_NOTFOUND;
      s->options_.remove_if([&](const Option &o) { return o.name() == d.option; });
      return OK;
    case '@':
      if (!s) return ERR_NOTFOUND;
      if (!validName(d.value)) return ERR_INVAL;
      if (d.option.empty()) {
        // Renaming to the current name succeeds without change instead of reporting a duplicate.
        if (d.value == s->name_) return OK;
        if (findSection(pkg, d.value)) return ERR_DUPLICATE;
        s->name_ = d.value;
        // A renamed section stops being anonymous, so write emits its new name.
        s->anonymous_ = false;
        return OK;
      }
      {
        Option *o = findOption(s->options_, d.option);
        if (!o) return ERR_NOTFOUND;
        if (d.value == o->name_) return OK;
        if (findOption(s->options_, d.value)) return ERR_DUPLICATE;
        o->name_ = d.value;
      }
      return OK;
    default:
      return ERR_INVAL;
  }
}

}  // namespace uci
