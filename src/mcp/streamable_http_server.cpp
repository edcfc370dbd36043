#include "mcp/streamable_http_server.h"

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace qov::mcp {

namespace {

// What a client that names no version speaks (the version before the header existed).
constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";

StreamableHTTPResponse plain(int status, std::string text) {
  StreamableHTTPResponse res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  res.body = std::move(text) + "\n";
  return res;
}

StreamableHTTPResponse jsonError(int status, std::string_view id, int64_t code,
                                 std::string message) {
  StreamableHTTPResponse res;
  res.status = status;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = EncodeError(id, JsonRpcError{code, std::move(message), {}});
  return res;
}

// The media type without parameters, lower-cased.
std::string mediaType(std::string_view header) {
  std::string_view type = header.substr(0, header.find(';'));
  return base::ToLowerAscii(base::TrimSpace(type));
}

bool acceptsJson(std::string_view accept) {
  if (accept.empty()) return true;
  std::string_view rest = accept;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string type = mediaType(rest.substr(0, comma));
    if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

// The state one exchange shares between its connection (owned by the session) and the
// handler: the one message in, the answer out.
struct exchange {
  std::mutex mu;
  std::string request;   // guarded by mu
  bool read = false;     // guarded by mu
  std::string response;  // guarded by mu
  bool closed = false;   // guarded by mu
};

// The session reads the request and then the end of its input, so it answers what it
// read and ends; everything it writes that is not the answer is dropped.
class exchangeConnection final : public Connection {
 public:
  explicit exchangeConnection(std::shared_ptr<exchange> x) : x_(std::move(x)) {}
  base::Result<std::string> Read(const base::Context&) override {
    std::lock_guard lock(x_->mu);
    if (x_->read || x_->closed) return base::Fail(kErrConnectionClosed);
    x_->read = true;
    return x_->request;
  }
  base::Error Write(const base::Context&, std::string_view message) override {
    auto decoded = DecodeMessage(message);
    std::lock_guard lock(x_->mu);
    if (x_->closed) return kErrConnectionClosed;
    if (decoded && decoded->type == Message::Type::kResponse && x_->response.empty())
      x_->response = std::string(message);
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(x_->mu);
    x_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<exchange> x_;
};

}  // namespace

StreamableHTTPHandler::StreamableHTTPHandler(std::shared_ptr<Server> server,
                                             StreamableHTTPHandlerOptions options)
    : server_(std::move(server)), options_(options) {}

StreamableHTTPResponse StreamableHTTPHandler::Handle(const StreamableHTTPRequest& req) const {
  if (req.method != "POST") {
    // Without sessions there is no stream to open (GET) and none to end (DELETE).
    StreamableHTTPResponse res = plain(405, "method not allowed");
    res.headers.emplace_back("Allow", "POST");
    return res;
  }
  if (!acceptsJson(req.accept))
    return plain(406, "Not Acceptable: the client must accept application/json");
  if (mediaType(req.content_type) != "application/json")
    return plain(415, "Unsupported Media Type: Content-Type must be application/json");
  if (req.body.size() > options_.max_body_bytes) return plain(413, "request body too large");
  std::string version =
      req.protocol_version.empty() ? std::string(kDefaultProtocolVersion) : req.protocol_version;
  if (!IsSupportedProtocolVersion(version))
    return plain(400, "Bad Request: unsupported protocol version " + base::Quote(version));

  auto msg = DecodeMessage(req.body);
  if (!msg) {
    const DecodeFailure& why = msg.error();
    return jsonError(400, why.id, why.error.code, why.error.message);
  }
  // Notifications and responses change nothing in a session that ends with the request.
  if (msg->type != Message::Type::kRequest) {
    StreamableHTTPResponse res;
    res.status = 202;
    return res;
  }

  auto x = std::make_shared<exchange>();
  x->request = req.body;
  Server::ConnectOptions connect;
  if (msg->method != "initialize") {
    InitializeParams assumed;
    assumed.protocol_version = version;
    assumed.capabilities = "{}";
    assumed.raw = "{}";
    connect.assume_initialized = std::move(assumed);
  }
  auto session = server_->Connect(std::make_unique<exchangeConnection>(x), std::move(connect));
  base::Error waited = session->Wait(req.ctx);
  if (req.ctx.Done()) {
    (void)session->Close();
    return jsonError(503, msg->id, kInternalError, "request cancelled");
  }
  (void)session->Close();
  std::string response;
  {
    std::lock_guard lock(x->mu);
    response = x->response;
  }
  if (response.empty())
    return jsonError(500, msg->id, kInternalError,
                     waited ? "no answer: " + waited.Message() : std::string("no answer"));
  StreamableHTTPResponse res;
  res.status = 200;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = std::move(response);
  return res;
}

}  // namespace qov::mcp
