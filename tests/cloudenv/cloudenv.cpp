/*
 * Connects tests to the hosted service they run against and wraps its per-account test controls.
 * Shared() loads the service's listener URLs and CA once per process, either from
 * PEVRAX_TEST_CLOUD_* variables or by starting the service script. Each Account builds a unique
 * name, sets a base URL below /t/, and calls Reset, which posts the reset control and loads the
 * URLs and credentials it answers. Most other methods are thin wrappers over Control, which sends
 * JSON to /_test/OP under the account's URL and throws testenv::Failure on a non-2xx status or a
 * non-JSON answer. The waiting helpers poll those controls every 20 ms until a deadline.
 */
#include "tests/cloudenv/cloudenv.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "internal/util/context.h"
#include "internal/util/http.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::cloudenv {
namespace {

// When PEVRAX_TEST_CLOUD_URL is unset it starts the service script in a directory made from the
// /tmp template and keeps the variables the script reports; when it is set, the other five
// variables must be set too, since the map then stays empty and a missing name throws.
Service LoadService() {
  std::map<std::string, std::string> vars;
  const char* set = std::getenv("PEVRAX_TEST_CLOUD_URL");
  // An empty value counts as unset, so a variable that is exported but blank still starts a
  // service here.
  if (!set || !*set) {
    auto started = testenv::StartServiceScript(PEVRAX_TESTENV_CLOUD_SCRIPT,
                                               "/tmp/pevrax-cloudenv-XXXXXX", "cloud/env");
    if (!started) {
      throw testenv::Failure("starting the stand-in hosted service failed: " +
                             started.error().message());
    }
    vars = std::move(*started);
  }
  // The environment wins over the script's map for each name, so one value can be overridden even
  // when the service was started here; a name found in neither throws.
  auto var = [&](const std::string& name) {
    std::string full = "PEVRAX_TEST_CLOUD_" + name;
    if (const char* v = std::getenv(full.c_str()); v && *v) return std::string(v);
    auto it = vars.find(full);
    if (it == vars.end()) throw testenv::Failure("stand-in environment lacks " + full);
    return it->second;
  };
  return Service{var("URL"),
                 var("HTTPS_URL"),
                 var("ALT_URL"),
                 var("SELF_SIGNED_URL"),
                 var("WRONG_HOST_URL"),
                 var("CA_FILE")};
}

// Raw result of Call: the HTTP status and the whole body, whatever the status was.
struct Answer {
  long status = 0;
  std::string body;
};

// Throws only on a transport failure; every HTTP status, 4xx and 5xx included, is returned for the
// caller to judge.
Answer Call(const std::string& method, const std::string& url, const std::string& body,
            const std::string& content_type) {
  util::HttpRequest req;
  req.method = method;
  req.url = url;
  // An empty body sends neither a body nor a Content-Type, which is how GET and DELETE controls go
  // out.
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace_back("Content-Type", content_type);
  }
  // 256 << 20 is 268435456 bytes (256 MiB), room for large state and log dumps; the 120 s timeout
  // stays well above the 20 s slices WaitWs asks the service to wait.
  req.max_body = 256 << 20;
  req.timeout = std::chrono::seconds(120);
  auto res = util::HttpDo(util::Context::Background(), req);
  if (!res) throw testenv::Failure("stand-in " + method + " " + url + ": " + res.error().message());
  return Answer{res->status, res->body};
}

// Pairs come out in the map's key order, '?' before the first and '&' before the rest, and an
// empty query yields "". Example: {after: 5, kind: in} gives ?after=5&kind=in.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    out += out.empty() ? "?" : "&";
    out += util::QueryEscape(k) + "=" + util::QueryEscape(v);
  }
  return out;
}

}  // namespace

// A function-local static, so the service is loaded (and possibly started) on the first call only,
// with concurrent first calls serialized by the language; if loading throws, the next call tries
// again.
const Service& Shared() {
  static const Service s = LoadService();
  return s;
}

Account::Account(std::string_view label) {
  static std::atomic<unsigned> counter{0};
  // The pid, a random salt per process (the low 24 bits, at most 16777215) and a shared counter
  // keep names distinct across threads and processes using one service. Example: label device, pid
  // 4242, salt 123456, third account gives device-4242-123456-2.
  static const unsigned salt = std::random_device{}() & 0xffffff;
  name_ = std::string(label) + "-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
          std::to_string(counter++);
  // Only the plain URL is built here. It must be set before Reset because Control addresses url_,
  // and Load then replaces it and the other URLs with what the service answers.
  url_ = Shared().url + "/t/" + name_;
  Reset();
}

// Json::at throws when a member is missing, so an incomplete reset answer aborts the constructor
// or Reset before the account is used.
void Account::Load(const Json& info) {
  url_ = info.at("url").get<std::string>();
  https_url_ = info.at("https_url").get<std::string>();
  alt_url_ = info.at("alt_url").get<std::string>();
  self_signed_url_ = info.at("self_signed_url").get<std::string>();
  wrong_host_url_ = info.at("wrong_host_url").get<std::string>();
  api_key_ = info.at("api_key").get<std::string>();
  client_id_ = info.at("client_id").get<std::string>();
  user_email_ = info.at("user").at("email").get<std::string>();
}

std::string Account::WsURL(const std::string& base) {
  if (util::StartsWith(base, "https://")) return "wss://" + base.substr(8) + "/api/v1/agents/ws";
  if (util::StartsWith(base, "http://")) return "ws://" + base.substr(7) + "/api/v1/agents/ws";
  return base + "/api/v1/agents/ws";
}

Json Account::Control(std::string_view method, std::string_view op, const Json& body,
                      const Query& query, std::vector<int> allowed) const {
  // op is not escaped, so ops holding '/', such as ws/events, address nested control paths.
  std::string url = url_ + "/_test/" + std::string(op) + EncodeQuery(query);
  // A null body sends no body at all; any other JSON, an empty object included, is serialized and
  // sent as application/json.
  Answer a = Call(std::string(method), url, body.is_null() ? "" : body.dump(), "application/json");
  // Any 2xx passes; other statuses pass only if listed in allowed, which is how WaitWs accepts
  // 408.
  bool fine =
      (a.status >= 200 && a.status <= 299) ||
      std::find(allowed.begin(), allowed.end(), static_cast<int>(a.status)) != allowed.end();
  if (!fine) {
    throw testenv::Failure("stand-in control " + std::string(method) + " " + std::string(op) +
                           " answered " + std::to_string(a.status) + ": " + a.body);
  }
  // Parsing with exceptions off yields a discarded value instead of throwing, so a non-JSON answer
  // becomes a testenv::Failure carrying the body.
  Json out = Json::parse(a.body, nullptr, false);
  if (out.is_discarded()) throw testenv::Failure("stand-in control answered non-JSON: " + a.body);
  return out;
}

// The answer carries a new API key, so a key read earlier through api_key() is no longer the
// account's current one.
void Account::Reset() { Load(Control("POST", "reset")); }

Json Account::State() const { return Control("GET", "state"); }

Json Account::Seed(const Json& records) const { return Control("POST", "seed", records); }

void Account::Settings(const Json& settings) const { (void)Control("POST", "settings", settings); }

std::string Account::NewAPIKey(const std::string& name) const {
  return Control("POST", "api-keys", Json{{"name", name}}).at("key").get<std::string>();
}

// Calls the public registration endpoint, not a control, with the account's current key; a
// transport failure or any status of 300 and up throws, with either the status and body or the
// transport error in the message.
std::string Account::RegisterAgent(const std::string& name) const {
  util::HttpRequest req;
  req.method = "POST";
  req.url = url_ + "/api/v1/agents/register";
  std::string body = Json{{"name", name}, {"version", "test"}}.dump();
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", api_key_}};
  req.timeout = std::chrono::seconds(30);
  auto res = util::HttpDo(util::Context::Background(), req);
  if (!res || res->status >= 300) {
    throw testenv::Failure(
        "registering an agent failed: " +
        (res ? std::to_string(res->status) + " " + res->body : res.error().message()));
  }
  // Unlike Control, this parse keeps exceptions on, so a non-JSON answer throws nlohmann's parse
  // error instead of testenv::Failure.
  return Json::parse(res->body).at("data").at("id").get<std::string>();
}

std::vector<std::string> Account::UserCodes() const {
  std::vector<std::string> out;
  // Held by name: a range-for keeps only the outermost temporary alive, not what .at() returns.
  const auto all = Control("GET", "devices");
  for (const auto& d : all.at("devices")) {
    out.push_back(d.at("user_code").get<std::string>());
  }
  return out;
}

// The list is checked before the deadline, so even a zero timeout polls once. Example: known=1 and
// two codes listed returns the second; passing the count seen before the client started keeps an
// older code from matching.
std::string Account::WaitUserCode(size_t known, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto codes = UserCodes();
    if (codes.size() > known) return codes.back();
    if (std::chrono::steady_clock::now() >= deadline) {
      throw testenv::Failure("no device authorization was requested in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Posts the same urlencoded form as the verification page and returns the raw status without
// throwing, so tests can assert 404 for unknown or used codes.
long Account::EnterUserCode(const std::string& user_code, bool approve) const {
  std::string form =
      "user_code=" + util::QueryEscape(user_code) + "&action=" + (approve ? "approve" : "deny");
  return Call("POST", url_ + "/device", form, "application/x-www-form-urlencoded").status;
}

void Account::DeviceAnswers(const std::vector<std::string>& codes,
                            const std::string& user_code) const {
  Json body{{"respond", codes}};
  if (!user_code.empty()) body["user_code"] = user_code;
  (void)Control("POST", "device", body);
}

void Account::DeviceAction(const std::string& action, const std::string& user_code) const {
  Json body{{"action", action}};
  if (!user_code.empty()) body["user_code"] = user_code;
  (void)Control("POST", "device", body);
}

// Only members moved from their defaults are sent, so the service fills in its own: status 0,
// delay 0, cut -1, drop false and empty strings are left out, while path and count always go.
void Account::AddFault(const Fault& f) const {
  Json body{{"path", f.path}, {"count", f.count}};
  if (!f.method.empty()) body["method"] = f.method;
  if (f.status) body["status"] = f.status;
  if (f.json) body["json"] = *f.json;
  if (f.body) body["body"] = *f.body;
  if (!f.content_type.empty()) body["content_type"] = f.content_type;
  if (f.delay_ms) body["delay_ms"] = f.delay_ms;
  if (f.cut >= 0) body["cut"] = f.cut;
  if (f.drop) body["drop"] = true;
  if (!f.redirect.empty()) body["redirect"] = f.redirect;
  (void)Control("POST", "faults", body);
}

// A status of 0 here sends no status member at all, leaving the service's default.
void Account::FailNext(const std::string& path, int count, int status,
                       const std::string& method) const {
  Fault f;
  f.path = path;
  f.count = count;
  f.status = status;
  f.method = method;
  AddFault(f);
}

void Account::ClearFaults() const { (void)Control("DELETE", "faults"); }

void Account::NextUpload(const Json& fields) const { (void)Control("POST", "next-upload", fields); }

void Account::NextDownload(const Json& fields) const {
  (void)Control("POST", "next-download", fields);
}

// Fixed and independent of the account; the .invalid top-level name is reserved never to resolve,
// so a client following this URL fails at name lookup.
std::string Account::ForeignURL() const {
  return "http://pevrax-test.invalid:9/_blob/foreign?sig=0";
}

void Account::SetAnalysis(const Json& settings) const {
  (void)Control("POST", "analysis", settings);
}

Json Account::Analyses() const { return Control("GET", "analyses").at("analyses"); }

// Empty path or method and an after of 0 or less add no filter for that member.
Json Account::Requests(const std::string& path, const std::string& method, long after) const {
  Query q;
  if (!path.empty()) q["path"] = path;
  if (!method.empty()) q["method"] = method;
  if (after > 0) q["after"] = std::to_string(after);
  return Control("GET", "requests", nullptr, q).at("requests");
}

// Polls the whole matching log every 20 ms and returns it once it holds at least count entries, so
// the result may hold more than count.
Json Account::WaitRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout,
                           const std::string& method) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Json got = Requests(path, method);
    if (got.size() >= count) return got;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw testenv::Failure(std::to_string(got.size()) + " of " + std::to_string(count) + " " +
                             method + " " + path + " requests arrived in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Json Account::WsEvents(const Query& query) const {
  return Control("GET", "ws/events", nullptr, query).at("events");
}

std::optional<Json> Account::WaitWs(const Query& query, std::chrono::milliseconds timeout) const {
  // Each wait stays well under the HTTP client's stall limit (no byte for 60 s), so a long
  // wait is several requests.
  constexpr std::chrono::milliseconds kSlice(20000);
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // left may be zero or negative after the deadline; clamping to at least 1 ms still makes one
    // last request. Example: 50000 ms asks 20000, then about 30000 left asks 20000, then about
    // 10000 asks that and ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    Query q = query;
    q["timeout_ms"] = std::to_string(std::clamp<long>(left.count(), 1, kSlice.count()));
    Json ev = Control("GET", "ws/wait", nullptr, q, {408});
    // Only an answer carrying seq counts as an event; anything else, such as the answer accepted
    // with 408, means this slice passed without a match.
    if (ev.contains("seq")) return ev;
    if (left <= kSlice) return std::nullopt;  // the time-out's answer
  }
}

Json Account::WaitFrame(const std::string& type, long after,
                        std::chrono::milliseconds timeout) const {
  // Matches only incoming frames of that type numbered after after; pass WsLast() read before the
  // action so older frames are ignored.
  auto ev = WaitWs({{"kind", "in"}, {"type", type}, {"after", std::to_string(after)}}, timeout);
  if (!ev) {
    throw testenv::Failure("no \"" + type + "\" frame from the agent within " +
                           std::to_string(timeout.count()) + " ms");
  }
  return *ev;
}

long Account::WsLast() const {
  return Control("GET", "ws/events", nullptr, {{"kind", "none"}}).at("last").get<long>();
}

Json Account::WsConns() const { return Control("GET", "ws/conns").at("conns"); }

Json Account::WsCommand(const std::string& action, const Json& params, const Json& extra) const {
  // extra is used only when it is an object, anything else becomes an empty one; action and params
  // are set after the copy, so they override the same members in extra.
  Json body = extra.is_object() ? extra : Json::object();
  body["action"] = action;
  body["params"] = params;
  return Control("POST", "ws/command", body);
}

void Account::WsSend(const Json& frame, size_t pad_to) const {
  Json body{{"frame", frame}};
  // A pad_to of 0 leaves the member out, so the frame goes unpadded.
  if (pad_to > 0) body["pad_to"] = pad_to;
  (void)Control("POST", "ws/send", body);
}

void Account::WsSendText(const std::string& text, bool binary) const {
  (void)Control("POST", "ws/send", Json{{"text", text}, {"binary", binary}});
}

void Account::WsPong() const { (void)Control("POST", "ws/pong", Json::object()); }

void Account::WsClose(int code, const std::string& reason) const {
  (void)Control("POST", "ws/close", Json{{"code", code}, {"reason", reason}});
}

void Account::WsDrop(bool rst) const { (void)Control("POST", "ws/drop", Json{{"rst", rst}}); }

void Account::WsUpgrade(const std::string& mode, int status, int count) const {
  (void)Control("POST", "ws/upgrade", Json{{"mode", mode}, {"status", status}, {"count", count}});
}

void Account::WsAnswerPings(bool answer) const {
  (void)Control("POST", "ws/pings", Json{{"answer", answer}});
}

void Account::WsReading(bool paused) const {
  (void)Control("POST", "ws/reading", Json{{"paused", paused}});
}

}  // namespace pevrax::cloudenv
