/*
 * Matches request paths segment by segment against registered routes and turns the router tree
 * into one Handler. Build first builds each mounted router with the accumulated prefix. It then
 * returns a closure that hands any path under a mount prefix to that sub-handler, and otherwise
 * picks the best-ranked route for the request's method. The closure captures this, so routes are
 * read from the live Router while serving.
 */
#include "internal/web/router.h"

#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::web {
namespace {

std::vector<std::string> Segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return util::Split(path, '/');
}

bool IsParam(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Whether `route` matches; `rank` is set to one flag per segment, true for a fixed match, so
// that comparing ranks prefers fixed segments from the left.
bool Match(const std::vector<std::string>& route, const std::vector<std::string>& path,
           std::vector<bool>* rank, std::map<std::string, std::string>* params) {
  rank->clear();
  params->clear();
  bool rest = !route.empty() && route.back() == "*";
  size_t fixed = rest ? route.size() - 1 : route.size();
  if (rest ? path.size() < fixed : path.size() != fixed) return false;
  for (size_t i = 0; i < fixed; ++i) {
    if (IsParam(route[i])) {
      if (path[i].empty()) return false;
      (*params)[route[i].substr(1, route[i].size() - 2)] = path[i];
      rank->push_back(false);
    } else if (route[i] == path[i]) {
      rank->push_back(true);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(const std::string& method, const std::string& pattern, Handler handler) {
  routes_.push_back({method, Segments(pattern), std::move(handler)});
}

Router& Router::Mount(const std::string& prefix) {
  mounts_.emplace_back(prefix, std::make_unique<Router>());
  return *mounts_.back().second;
}

Handler Router::Build(const std::string& strip) const {
  std::vector<std::pair<std::string, Handler>> subs;
  for (const auto& [prefix, router] : mounts_)
    subs.emplace_back(prefix, router->Build(strip + prefix));
  Handler h = [this, strip, subs](ResponseWriter& w, Request& r) {
    // With strip "/api/v1", the path "/api/v1/targets" becomes "/targets".
    std::string path = r.path.substr(std::min(strip.size(), r.path.size()));
    for (const auto& [prefix, sub] : subs) {
      if (path == prefix || util::StartsWith(path, prefix + "/")) return sub(w, r);
    }
    auto segs = Segments(path.empty() ? "/" : path);
    const Route* best = nullptr;
    std::vector<bool> best_rank, rank;
    std::map<std::string, std::string> best_params, params;
    std::vector<std::string> allowed;
    for (const auto& route : routes_) {
      if (!Match(route.segments, segs, &rank, &params)) continue;
      if (route.method != r.method) {
        allowed.push_back(route.method);
        continue;
      }
      // vector<bool> compares left to right, so [true,true] for "/storage-profiles/statuses" beats
      // [true,false] for "/storage-profiles/{id}". On a tie, the earlier route stays.
      if (!best || rank > best_rank) {
        best = &route;
        best_rank = rank;
        best_params = params;
      }
    }
    if (best) {
      // Path values are looked up decoded ("my%20shop" names "my shop"), exactly once.
      for (auto& [name, value] : best_params) {
        auto decoded = util::PathUnescape(value);
        if (!decoded) return PlainError(w, 400, "400 Bad Request: " + decoded.error().message());
        value = std::move(*decoded);
      }
      r.params = std::move(best_params);
      return best->handler(w, r);
    }
    if (!allowed.empty()) {
      SetHeader(w.Header(), "Allow", util::Join(allowed, ", "));
      w.WriteHeader(405);
      return;
    }
    PlainError(w, 404, "404 page not found");
  };
  // The middleware is applied in reverse so the first Use ends up outermost. Mounted handlers are
  // inside h, so they are wrapped too.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler WithTimeout(std::chrono::milliseconds limit, Handler handler) {
  return [limit, handler = std::move(handler)](ResponseWriter& w, Request& r) {
    util::Context outer = r.ctx;
    r.ctx = outer.WithTimeout(limit);
    handler(w, r);
    auto err = r.ctx.Err();
    // The deadline counts only while the outer context is still live, so an outer cancellation
    // never produces a 504.
    bool timed_out = err && err->Is(util::ErrorKind::kDeadlineExceeded) && !outer.Done();
    r.ctx.Cancel();
    r.ctx = outer;
    if (timed_out) w.WriteHeader(504);
  };
}

}  // namespace pevrax::web
