#include "internal/docker/docker.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <vector>

#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::docker {
namespace {

using json = nlohmann::json;
using util::OrderedJSON;

std::string ShortID(const std::string& id) { return id.substr(0, 12); }

// Removing what a run made must not depend on the caller's context, which may have ended.
constexpr auto kRemovalTimeout = std::chrono::seconds(30);
// How long a container whose create answer was lost is looked for.
constexpr auto kLostCreateWait = std::chrono::seconds(3);
constexpr auto kLostCreatePoll = std::chrono::milliseconds(250);

// Starts of a container whose engine-chosen host port was taken meanwhile.
constexpr int kStartAttempts = 3;

util::Context RemovalContext() { return util::Context::Background().WithTimeout(kRemovalTimeout); }

// "1.41" < "1.45", compared part by part as numbers.
bool VersionLess(const std::string& a, const std::string& b) {
  auto pa = util::Split(a, '.');
  auto pb = util::Split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int x = i < pa.size() ? std::atoi(pa[i].c_str()) : 0;
    int y = i < pb.size() ? std::atoi(pb[i].c_str()) : 0;
    if (x != y) return x < y;
  }
  return false;
}

util::Error AnswerError(const HTTPResponse& r) {
  return util::Error("Error response from daemon: " + EngineMessage(r),
                     r.status == 404 ? util::ErrorKind::kNotFound : util::ErrorKind::kUnknown);
}

bool PortTaken(const HTTPResponse& r) {
  return EngineMessage(r).find("address already in use") != std::string::npos;
}

util::Result<OrderedJSON> ParseAnswer(const std::string& text) {
  auto j = util::ParseJSON(text);
  if (!j) return util::Wrap(j.error(), "invalid JSON in the engine's answer");
  return j;
}

// The parts of the engine's answers that are read, each member through the typed readers:
// a member of another type than expected fails the answer instead of throwing.
struct PortBinding {
  std::string HostIp, HostPort;
};
void from_json(const OrderedJSON& j, PortBinding& b) {
  util::ReadMember(j, "HostIp", b.HostIp);
  util::ReadMember(j, "HostPort", b.HostPort);
}

struct ContainerState {
  bool Running = false;
  std::string Status;
};
void from_json(const OrderedJSON& j, ContainerState& s) {
  util::ReadMember(j, "Running", s.Running);
  util::ReadMember(j, "Status", s.Status);
}

struct Network {
  // Container port ("5432/tcp") to its bindings; read per port when needed.
  OrderedJSON Ports;
};
void from_json(const OrderedJSON& j, Network& n) { util::ReadMember(j, "Ports", n.Ports); }

struct Inspected {
  ContainerState State;
  Network NetworkSettings;
};
void from_json(const OrderedJSON& j, Inspected& i) {
  util::ReadMember(j, "State", i.State);
  util::ReadMember(j, "NetworkSettings", i.NetworkSettings);
}

struct Created {
  std::string Id;
};
void from_json(const OrderedJSON& j, Created& c) { util::ReadMember(j, "Id", c.Id); }

struct ErrorDetail {
  std::string message;
};
void from_json(const OrderedJSON& j, ErrorDetail& d) { util::ReadMember(j, "message", d.message); }

// One line of a pull's progress stream.
struct PullFrame {
  std::string error;
  std::optional<ErrorDetail> errorDetail;
};
void from_json(const OrderedJSON& j, PullFrame& f) {
  util::ReadMember(j, "error", f.error);
  util::ReadMember(j, "errorDetail", f.errorDetail);
}

template <class T>
util::Result<T> ReadAnswer(const std::string& body) {
  auto j = ParseAnswer(body);
  if (!j) return std::unexpected(j.error());
  auto out = util::FromJSON<T>(*j);
  if (!out) return util::Wrap(out.error(), "unexpected answer from the engine");
  return out;
}

util::Result<Inspected> ParseInspect(const std::string& body) {
  return ReadAnswer<Inspected>(body);
}

// The bindings of `port` in an inspection; none when the engine lists none.
util::Result<std::vector<PortBinding>> BindingsOf(const Inspected& info, const std::string& port) {
  const OrderedJSON* bindings = util::FindMember(info.NetworkSettings.Ports, port);
  if (bindings == nullptr) return std::vector<PortBinding>{};
  auto out = util::FromJSON<std::vector<PortBinding>>(*bindings);
  if (!out) return util::Wrap(out.error(), "unexpected answer from the engine");
  return out;
}

// The reference grammar of images: [host[:port]/]path[:tag][@digest], path components of
// lower-case letters and digits joined by ".", "_", "__" or dashes. Nothing else reaches a
// request path, so "..", "%", "?" or "#" cannot change which endpoint is asked.
const std::regex& ImageReferencePattern() {
  static const std::regex pattern(
      "^(?:(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])"
      "?)*"
      "(?::[0-9]+)?)/)?"
      "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*"
      "(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?"
      "(?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?$");
  return pattern;
}

}  // namespace

Client::Client(EngineHTTP http, std::string apiVersion, std::shared_ptr<const util::Logger> logger)
    : http_(std::move(http)), logger_(std::move(logger)), version_(std::move(apiVersion)) {}

const util::Logger& Client::log() const { return logger_ ? *logger_ : util::DiscardLogger(); }

util::Result<HTTPResponse> Client::Ping(const util::Context& ctx) const {
  auto r = http_.Do(ctx, "GET", "/_ping");
  if (!r) return r;
  if (r->status != 200) return std::unexpected(AnswerError(*r));
  return r;
}

util::Result<std::string> Client::APIVersion(const util::Context& ctx) const {
  {
    std::lock_guard lock(mu_);
    if (!version_.empty()) return version_;
  }
  auto r = Ping(ctx);
  if (!r) return util::Wrap(r.error(), "negotiating the API version");
  std::string server = kFallbackAPIVersion;
  if (auto it = r->headers.find("api-version"); it != r->headers.end() && !it->second.empty()) {
    server = it->second;
  }
  std::string chosen = VersionLess(server, kClientAPIVersion) ? server : kClientAPIVersion;
  std::lock_guard lock(mu_);
  if (version_.empty()) version_ = chosen;
  return version_;
}

util::Result<HTTPResponse> Client::Call(
    const util::Context& ctx, std::string_view method, const std::string& path,
    const std::string& body, const std::function<bool(std::string_view)>& on_data) const {
  auto version = APIVersion(ctx);
  if (!version) return std::unexpected(version.error());
  return http_.Do(ctx, method, "/v" + *version + path, body, on_data);
}

util::Status Client::IsAvailable(const util::Context& ctx) const {
  auto r = Ping(ctx);
  if (!r) return util::Wrap(r.error(), "docker daemon not available");
  return util::Ok();
}

util::Status Client::PullImage(const util::Context& ctx, const std::string& image) const {
  PEVRAX_TRY_WRAP(CheckImageReference(image), fmt::format("pull image {}", image));
  // The engine routes the name with its slashes as written; the reference's characters need
  // no escaping.
  auto local = Call(ctx, "GET", "/images/" + image + "/json");
  if (local && local->status == 200) {
    log().Debug("image already present locally", {{"image", image}});
    return util::Ok();
  }
  if (!local && !local.error().Is(util::ErrorKind::kNotFound)) {
    // The engine could not be asked at all; a pull would fail the same way.
    return util::Wrapf(local.error(), "pull image {}", image);
  }

  log().Info("pulling docker image", {{"image", image}});
  // The engine answers 200 at once and reports a failure as a line of the progress stream.
  std::string pending;
  std::optional<std::string> stream_error;
  auto consume_line = [&](std::string_view line) {
    auto parsed = util::ParseJSON(line);
    if (!parsed || !parsed->is_object() || stream_error) return;
    auto frame = util::FromJSON<PullFrame>(*parsed);
    if (!frame) {
      stream_error = "unexpected answer from the engine: " + frame.error().message();
    } else if (frame->errorDetail) {
      stream_error =
          frame->errorDetail->message.empty() ? frame->error : frame->errorDetail->message;
    } else if (!frame->error.empty()) {
      stream_error = frame->error;
    }
  };
  auto r = Call(ctx, "POST", "/images/create?fromImage=" + util::QueryEscape(image), "",
                [&](std::string_view data) {
                  pending.append(data);
                  size_t nl;
                  while ((nl = pending.find('\n')) != std::string::npos) {
                    consume_line(std::string_view(pending).substr(0, nl));
                    pending.erase(0, nl + 1);
                  }
                  return true;
                });
  if (!r) return util::Wrapf(r.error(), "pull image {}", image);
  if (!pending.empty()) consume_line(pending);
  if (r->status != 200) {
    HTTPResponse answer = *r;
    answer.body = pending;
    return util::Wrapf(AnswerError(answer), "pull image {}", image);
  }
  if (stream_error) return util::Failf("pull image {}: {}", image, *stream_error);
  return util::Ok();
}

util::Status Client::ForceRemove(const util::Context& ctx, const std::string& id) const {
  auto r = Call(ctx, "DELETE", "/containers/" + util::PathEscape(id) + "?force=1&v=1");
  if (r && (r->status == 204 || r->status == 200)) return util::Ok();
  util::Error err = r ? AnswerError(*r) : r.error();
  log().Debug("container remove (may already be removed)",
              {{"id", ShortID(id)}, {"error", err.message()}});
  // Never there, or gone already.
  if (r && r->status == 404) return util::Ok();
  return util::Wrapf(err, "removing container {}", id);
}

void Client::RemoveLost(const std::string& name) const {
  util::Context ctx = RemovalContext();
  const auto until = util::Context::Clock::now() + kLostCreateWait;
  for (;;) {
    auto r = Call(ctx, "DELETE", "/containers/" + util::PathEscape(name) + "?force=1&v=1");
    if (r && (r->status == 204 || r->status == 200)) {
      log().Info("removed a container whose create answer was lost", {{"name", name}});
      return;
    }
    // Gone for good only once the engine has had time to finish the create.
    if (!r || util::Context::Clock::now() >= until || !ctx.SleepFor(kLostCreatePoll)) {
      log().Debug("container remove (may never have been created)",
                  {{"name", name}, {"error", r ? EngineMessage(*r) : r.error().message()}});
      return;
    }
  }
}

util::Result<ContainerInfo> Client::StartContainer(const util::Context& ctx,
                                                   const ContainerConfig& config) const {
  PEVRAX_TRY_WRAP(CheckImageReference(config.Image), "create container");
  json env = json::array();
  for (const auto& [k, v] : config.Env) env.push_back(k + "=" + v);
  json spec = {
      {"Image", config.Image},
      {"Env", env},
      {"ExposedPorts", {{config.ExposedPort, json::object()}}},
      {"HostConfig",
       {{"PortBindings",
         {{config.ExposedPort, json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", "0"}}})}}},
        {"AutoRemove", false}}},
  };
  std::string id;
  for (int attempt = 1;; ++attempt) {
    // A create never sent needs no looking for.
    if (auto err = ctx.Err()) return util::Wrap(*err, "create container");
    std::string path = "/containers/create";
    if (!config.Name.empty()) path += "?name=" + util::QueryEscape(config.Name);
    auto created = Call(ctx, "POST", path, spec.dump());
    if (!created) {
      // The request may have reached the engine, which then made the container all the same.
      if (!config.Name.empty()) RemoveLost(config.Name);
      return util::Wrap(created.error(), "create container");
    }
    if (created->status != 201) return util::Wrap(AnswerError(*created), "create container");
    auto body = ReadAnswer<Created>(created->body);
    if (!body || body->Id.empty()) {
      if (!config.Name.empty()) (void)ForceRemove(RemovalContext(), config.Name);
      return util::Fail("create container: the engine answered no container id");
    }
    id = body->Id;

    auto started = Call(ctx, "POST", "/containers/" + util::PathEscape(id) + "/start");
    if (started && (started->status == 204 || started->status == 304)) break;
    // The engine may choose the host port at create time, and another process may take it
    // before the start: a new container gets a new port. It takes the name only once the
    // old one is gone.
    const bool retry = started && PortTaken(*started) && attempt < kStartAttempts;
    auto removed = ForceRemove(RemovalContext(), id);
    if (!retry || !removed) {
      return util::Wrap(started ? AnswerError(*started) : started.error(), "start container");
    }
    log().Info("host port taken before the start; creating the container again",
               {{"id", ShortID(id)}, {"attempt", attempt}});
  }
  // Removes what was made before `err` returns; a removal that fails is logged by it.
  auto fail = [&](std::unexpected<util::Error> err) -> util::Result<ContainerInfo> {
    (void)ForceRemove(RemovalContext(), id);
    return err;
  };

  auto inspected = Call(ctx, "GET", "/containers/" + util::PathEscape(id) + "/json");
  util::Result<Inspected> info = !inspected ? std::unexpected(inspected.error())
                                 : inspected->status != 200
                                     ? std::unexpected(AnswerError(*inspected))
                                     : ParseInspect(inspected->body);
  if (!info) return fail(util::Wrap(info.error(), "inspect container"));
  auto bindings = BindingsOf(*info, config.ExposedPort);
  if (!bindings) return fail(util::Wrap(bindings.error(), "inspect container"));
  if (bindings->empty()) {
    return fail(util::Failf("no port binding found for {}", config.ExposedPort));
  }
  const std::string& port_text = bindings->front().HostPort;
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return fail(util::Failf("parse host port: invalid syntax: {}", util::Quote(port_text)));
  }

  log().Info("container started", {{"id", ShortID(id)}, {"port", port}, {"image", config.Image}});
  return ContainerInfo{id, port, ""};
}

util::Status Client::StopAndRemove(const util::Context& ctx, const std::string& id) const {
  if (id.empty()) return util::Ok();
  auto stopped = Call(ctx, "POST", "/containers/" + util::PathEscape(id) + "/stop?t=10");
  if (!stopped || (stopped->status != 204 && stopped->status != 304)) {
    log().Debug("container stop (may already be stopped)",
                {{"id", ShortID(id)},
                 {"error", stopped ? EngineMessage(*stopped) : stopped.error().message()}});
  }
  PEVRAX_TRY(ForceRemove(ctx, id));
  log().Info("container stopped and removed", {{"id", ShortID(id)}});
  return util::Ok();
}

util::Status Client::Remove(const util::Context& ctx, const std::string& id) const {
  if (id.empty()) return util::Ok();
  PEVRAX_TRY(ForceRemove(ctx, id));
  log().Info("container removed", {{"id", ShortID(id)}});
  return util::Ok();
}

util::Status Client::WaitForReady(const util::Context& ctx, const ContainerInfo& info,
                                  std::chrono::milliseconds timeout) const {
  util::Context limited = ctx.WithTimeout(timeout);
  auto r = Call(limited, "GET", "/containers/" + util::PathEscape(info.ID) + "/json");
  util::Result<Inspected> state = !r                 ? std::unexpected(r.error())
                                  : r->status != 200 ? std::unexpected(AnswerError(*r))
                                                     : ParseInspect(r->body);
  if (!state) return util::Wrap(state.error(), "inspect container");
  if (state->State.Running) return util::Ok();
  return util::Failf("container stopped unexpectedly (status: {})", state->State.Status);
}

util::Status CheckImageReference(std::string_view image) {
  // 255 characters at most for the name before the tag and digest, 128 for a tag: a whole
  // reference stays well within this.
  if (image.size() > 512 ||
      !std::regex_match(image.begin(), image.end(), ImageReferencePattern())) {
    return util::Failf(util::ErrorKind::kInvalidArgument, "invalid image reference {}",
                       util::Quote(image));
  }
  return util::Ok();
}

util::Result<std::shared_ptr<Client>> NewClient(
    std::shared_ptr<const util::Logger> logger,
    const std::function<std::string(const std::string&)>& getenv) {
  auto lookup = getenv ? getenv : [](const std::string& name) {
    const char* v = ::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  auto endpoint = EndpointFromEnv(lookup);
  if (!endpoint) return util::Wrap(endpoint.error(), "create docker client");
  return std::make_shared<Client>(EngineHTTP(*endpoint), lookup("DOCKER_API_VERSION"),
                                  std::move(logger));
}

std::string ResolveImageWithToolVersion(const std::string& override, const std::string& configured,
                                        int toolMajor) {
  if (!override.empty()) return override;
  if (!configured.empty() && configured != "postgres:latest") return configured;
  if (toolMajor > 0) return fmt::format("postgres:{}", toolMajor);
  return "postgres:latest";
}

std::string EphemeralContainerName(const std::string& runID) { return "pevrax-ephemeral-" + runID; }

std::map<std::string, std::string> PostgresEnv(const std::string& password) {
  return {{"POSTGRES_DB", kEphemeralDB},
          {"POSTGRES_USER", kEphemeralUser},
          {"POSTGRES_PASSWORD", password}};
}

std::string PostgresConnURL(const std::string& password, int hostPort) {
  // Escaped as a userinfo part, so "@", "/", ":" and "%" in it cannot change the host.
  util::Userinfo user{kEphemeralUser, password, true};
  return fmt::format("postgres://{}@localhost:{}/{}?sslmode=disable", user.String(), hostPort,
                     kEphemeralDB);
}

}  // namespace pevrax::docker
