// The HTTP vocabulary of the local web server: the request a handler reads, the response
// writer it answers through, handlers and middleware.
//
// A handler runs on its connection's thread and may block (a build, an event stream). The
// writer buffers what it is given and sends it with a Content-Length when the handler
// returns; Flush sends the headers and what is buffered at once and switches the answer to
// chunked transfer, so each frame of an event stream reaches the client when it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/util/context.h"

namespace pevrax::web {

// Header names compare without regard to ASCII case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// Replaces every value of `name` with `value`.
void SetHeader(Headers& headers, const std::string& name, const std::string& value);
// The first value of `name`, or "".
std::string GetHeader(const Headers& headers, const std::string& name);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;
  Headers headers;
  std::string body;
  // The declared body length; -1 for a body of undeclared length (chunked), 0 for none.
  int64_t content_length = 0;
  std::string remote_addr;
  std::string request_id;
  // Path parameters of the matched route ("id").
  std::map<std::string, std::string> params;
  // Ends when the client goes away, the route's time limit passes or the server stops.
  util::Context ctx = util::Context::Background();

  std::string Header(const std::string& name) const { return GetHeader(headers, name); }
  std::string Param(const std::string& name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the status has gone out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 when none was set); false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the headers and the buffered body now; false once the client is gone.
  virtual bool Flush() = 0;
  // Whether the status has been set (by WriteHeader or a first Write).
  virtual bool Written() const = 0;
  // Replaces an answer that has not gone out with a bare 500 (a crashed handler's); false
  // when part of it was already sent, in which case the connection is closed after it.
  virtual bool FailInternal() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error answer: the text and a line break, with "Content-Type" "text/plain;
// charset=utf-8" and "X-Content-Type-Options" "nosniff".
void PlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace pevrax::web
