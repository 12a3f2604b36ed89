// Routes by method and path pattern ("/targets/{id}/snapshots"), with middleware and mounted
// sub-routers. A fixed segment wins over a parameter, so "/storage-profiles/statuses" never
// reaches "/storage-profiles/{id}". A path no route matches is answered 404 "404 page not
// found" as plain text; a path that matches with another method, 405. Parameter values are
// percent-decoded once; an invalid encoding is answered 400 as plain text.
//
// Build the tree completely before serving; it is only read afterwards, from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/web/http.h"

namespace pevrax::web {

class Router {
 public:
  // Middleware wraps everything this router answers, its not-found and 405 answers and its
  // mounted routers included; the first added is the outermost.
  void Use(Middleware middleware);
  // `pattern` segments are fixed texts or "{name}"; a last segment "*" matches any rest.
  void Handle(const std::string& method, const std::string& pattern, Handler handler);
  // A router for every path equal to `prefix` or below it; its patterns are relative.
  Router& Mount(const std::string& prefix);

  // The whole tree as one handler; the router must outlive it.
  Handler Build() const { return Build(""); }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  // `strip`: the mount prefixes above this router, cut from the request path.
  Handler Build(const std::string& strip) const;

  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::unique_ptr<Router>>> mounts_;
};

// The route's time limit: the handler's context ends after `limit`; when it ended by that
// deadline and the handler wrote nothing, the answer is 504 with no body.
Handler WithTimeout(std::chrono::milliseconds limit, Handler handler);

}  // namespace pevrax::web
