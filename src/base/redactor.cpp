#include "base/redactor.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace qov::base {
namespace {

using Run = std::pair<size_t, size_t>;  // [first, last) of covered bytes

constexpr size_t kMaxHeldBytes = 64 * 1024;

// The byte runs of `text` that occurrences of `values` cover, merged, in order.
std::vector<Run> coveredRuns(std::string_view text, const std::vector<std::string>& values) {
  std::vector<Run> hits;
  for (const std::string& v : values)
    for (size_t at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1))
      hits.emplace_back(at, at + v.size());
  std::sort(hits.begin(), hits.end());
  std::vector<Run> runs;
  for (const Run& h : hits) {
    if (!runs.empty() && h.first <= runs.back().second)
      runs.back().second = std::max(runs.back().second, h.second);
    else
      runs.push_back(h);
  }
  return runs;
}

}  // namespace

Redactor::Redactor(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  values_ = std::move(values);
  longest_ = values_.empty() ? 0 : values_.front().size();
}

std::string Redactor::Redact(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  std::string out;
  append(out, text);
  return out;
}

std::string Redactor::Excerpt(std::string_view text, size_t max_bytes) const {
  return std::string(CutAtCharBoundary(Redact(text), max_bytes));
}

void Redactor::append(std::string& out, std::string_view text) const {
  size_t at = 0;
  for (const Run& run : coveredRuns(text, values_)) {
    out.append(text.substr(at, run.first - at));
    out.append(kRedacted);
    at = run.second;
  }
  out.append(text.substr(at));
}

size_t Redactor::safeEnd(std::string_view text) const {
  if (values_.empty()) return text.size();
  const std::vector<Run> runs = coveredRuns(text, values_);
  // The first position from `from` on where the rest of `text` is the start of a value
  // (and shorter than it): the next piece may complete it.
  auto openTail = [&](size_t from) {
    size_t first = text.size() >= longest_ ? text.size() - longest_ + 1 : 0;
    for (size_t i = std::max(from, first); i < text.size(); ++i) {
      std::string_view rest = text.substr(i);
      for (const std::string& v : values_)
        if (rest.size() < v.size() && std::string_view(v).starts_with(rest)) return i;
    }
    return text.size();
  };
  size_t end = openTail(0);
  for (;;) {
    // A value that starts inside a covered run may go on past the end (overlapping
    // the run's last occurrence): hold the whole run back, it is found again with the
    // next piece. Only a run of implausible length is given out as it stands.
    auto inside = std::find_if(runs.begin(), runs.end(),
                               [&](const Run& r) { return r.first < end && end < r.second; });
    if (inside == runs.end()) return end;
    if (text.size() - inside->first <= kMaxHeldBytes) return inside->first;
    end = openTail(inside->second);
  }
}

RedactingStream::RedactingStream(std::shared_ptr<const Redactor> redactor)
    : redactor_(std::move(redactor)) {}

std::string RedactingStream::Feed(std::string_view piece) {
  if (!redactor_ || redactor_->Empty()) return std::string(piece);
  held_.append(piece);
  std::string_view text = held_;
  size_t end = redactor_->safeEnd(text);
  std::string out;
  redactor_->append(out, text.substr(0, end));
  held_.erase(0, end);
  return out;
}

std::string RedactingStream::Finish() {
  std::string out;
  if (redactor_)
    redactor_->append(out, held_);
  else
    out = held_;
  held_.clear();
  return out;
}

RedactingWriter::RedactingWriter(std::shared_ptr<const Redactor> redactor,
                                 std::shared_ptr<Writer> next)
    : next_(std::move(next)), stream_(std::move(redactor)) {}

RedactingWriter::~RedactingWriter() {
  if (std::string rest = stream_.Finish(); !rest.empty()) next_->Write(rest);
}

void RedactingWriter::Write(std::string_view text) {
  if (std::string out = stream_.Feed(text); !out.empty()) next_->Write(out);
}

}  // namespace qov::base
