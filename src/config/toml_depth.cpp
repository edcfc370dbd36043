#include "config/toml_depth.h"

#include <vector>

#include "base/format.h"

namespace qov::config {
namespace {

// A scanner that keeps its place in strings and comments and counts, for the position
// it is at, how many tables and arrays enclose it.
class depthScanner {
 public:
  depthScanner(std::string_view text, size_t max_depth) : s_(text), max_(max_depth) {}

  base::Error Run() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        newline();
        continue;
      }
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '"' || c == '\'') {
        // A quoted key part adds no level of its own; a string value none at all.
        skipString();
        line_start_ = false;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      if (line_start_ && open_.empty() && c == '[') {
        if (header()) return fail();
        continue;
      }
      line_start_ = false;
      if (in_key_) {
        if (c == '.' && ++key_dots_ + table_depth_ + open_depth_ + 1 > max_) return fail();
        if (c == '=') in_key_ = false;
        if (c == '}') close();  // an empty inline table, or a comma before the brace
      } else if (c == '{' || c == '[') {
        // The dotted key before the value makes a table per dot, then the value itself.
        size_t cost = key_dots_ + 1;
        key_dots_ = 0;
        open_.push_back({c, cost});
        open_depth_ += cost;
        if (table_depth_ + open_depth_ > max_) return fail();
        if (c == '{') in_key_ = true;
      } else if (c == '}' || c == ']') {
        close();
      } else if (c == ',' && !open_.empty() && open_.back().bracket == '{') {
        in_key_ = true;
        key_dots_ = 0;
      }
      ++pos_;
    }
    return {};
  }

 private:
  struct frame {
    char bracket;
    size_t cost;
  };

  base::Error fail() const {
    return base::Errorf("line {}, column {}: nesting too deep (more than {} levels)", line_,
                        pos_ - line_begin_ + 1, max_);
  }

  void newline() {
    ++pos_;
    ++line_;
    line_begin_ = pos_;
    // Inline tables end on their line; a multi-line array goes on holding values.
    if (open_.empty()) {
      line_start_ = true;
      in_key_ = true;
      key_dots_ = 0;
    }
  }

  void close() {
    if (open_.empty()) return;
    open_depth_ -= open_.back().cost;
    open_.pop_back();
    in_key_ = false;  // what follows a closed value is a comma or the end of the line
    key_dots_ = 0;
  }

  // A table header "[a.b]" or "[[a.b]]": its parts are the depth of what follows it. True
  // when that is too deep (the position is then at the offending dot).
  bool header() {
    ++pos_;
    size_t depth = 1;
    if (pos_ < s_.size() && s_[pos_] == '[') {
      ++pos_;
      ++depth;  // an array of tables, then the table in it
    }
    while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '\n') {
      char c = s_[pos_];
      if (c == '"' || c == '\'') {
        skipString();
        continue;
      }
      if (c == '.' && ++depth > max_) return true;
      ++pos_;
    }
    if (depth > max_) return true;
    table_depth_ = depth;
    line_start_ = false;
    in_key_ = false;
    return false;
  }

  // From an opening quote past the closing one: basic and literal strings, each in its
  // one-line and multi-line form.
  void skipString() {
    const char quote = s_[pos_];
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    const bool multi = s_.substr(pos_, 3) == triple;
    pos_ += multi ? 3 : 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\' && quote == '"') {
        pos_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;  // not TOML; the reader says so
        ++line_;
        line_begin_ = pos_ + 1;
      }
      if (c == quote) {
        if (!multi) {
          ++pos_;
          return;
        }
        if (s_.substr(pos_, 3) == triple) {
          pos_ += 3;
          // Up to two more quotes belong to the string's content.
          while (pos_ < s_.size() && s_[pos_] == quote) ++pos_;
          return;
        }
      }
      ++pos_;
    }
  }

  const std::string_view s_;
  const size_t max_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_begin_ = 0;
  bool line_start_ = true;  // only blanks so far on a line outside any value
  bool in_key_ = true;      // reading a key (dots make tables), not a value
  size_t key_dots_ = 0;     // dots of the key being read, until its value opens
  size_t table_depth_ = 0;  // the parts of the last table header
  std::vector<frame> open_;
  size_t open_depth_ = 0;  // the levels `open_` adds up to
};

}  // namespace

base::Error CheckTomlDepth(std::string_view text, size_t max_depth) {
  return depthScanner(text, max_depth).Run();
}

}  // namespace qov::config
