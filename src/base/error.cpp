#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace qov::base {

namespace detail {
ErrorNode::ErrorNode(std::string m, std::vector<Error> c)
    : message(std::move(m)), causes(std::move(c)) {}
ErrorNode::~ErrorNode() = default;
}  // namespace detail

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const detail::ErrorNode>(std::move(message), std::vector<Error>{}));
}

Error Error::WithCause(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const detail::ErrorNode>(std::move(message), std::move(causes)));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const detail::ErrorNode>(std::move(message), std::move(causes)));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Wrap(Error cause, std::string_view prefix) {
  if (!cause) return cause;
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error::WithCause(std::move(text), std::move(cause));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  if (errs.size() == 1) return std::move(errs.front());
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text.push_back('\n');
    text.append(errs[i].Message());
  }
  return Error::WithCauses(std::move(text), std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

std::string ErrnoPayload::Message() const {
  // Go's syscall texts are strerror's, lower-cased at the first letter.
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error FromErrno(int code) { return Error::Typed(ErrnoPayload{code}); }

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text;
  text.append(op).append(" ").append(path);
  return Wrap(FromErrno(code), text);
}

int Errno(const Error& err) {
  const ErrnoPayload* p = As<ErrnoPayload>(err);
  return p ? p->code : 0;
}

}  // namespace qov::base
