/*
 * Provides S3 test helpers: connection details for two local S3-compatible servers, read from the
 * environment or from a service script started once on first need; an aws CLI runner and a client
 * factory bound to a server; a bucket created on construction and emptied and deleted on
 * destruction; and a fault-injecting TCP proxy. FaultProxy's acceptor thread gives each accepted
 * connection one Step, taken from the plan in order and then from the default, and starts a worker
 * that either answers with an injected error or relays bytes to the upstream loopback port while
 * delaying, holding, throttling or cutting. All threads share one State through shared_ptr, and
 * destruction stops the acceptor before shutting down sockets and joining workers.
 */
#include "tests/s3env/s3env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/storage/s3client.h"
#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

namespace pevrax::s3env {
namespace {

// A nonempty environment variable wins; otherwise the first miss starts the service script under
// the lock and caches its variables, so later misses reuse the same servers. Throws if the script
// fails or does not define the name.
std::string Var(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  static std::mutex mu;
  static std::map<std::string, std::string> vars;
  std::lock_guard lock(mu);
  if (vars.empty()) {
    auto started =
        testenv::StartServiceScript(PEVRAX_TESTENV_S3_SCRIPT, "/tmp/pevrax-s3env-XXXXXX", "env");
    if (!started)
      throw testenv::Failure("starting the S3 servers failed: " + started.error().message());
    vars = std::move(*started);
  }
  auto it = vars.find(name);
  if (it == vars.end()) throw testenv::Failure("S3 test environment lacks " + name);
  return it->second;
}

S3Server Load(const std::string& name, const std::string& var) {
  // For var "MOTO" this reads PEVRAX_TEST_S3_MOTO_URL, PEVRAX_TEST_S3_MOTO_ACCESS_KEY and
  // PEVRAX_TEST_S3_MOTO_SECRET_KEY.
  return S3Server{name, Var("PEVRAX_TEST_S3_" + var + "_URL"),
                  Var("PEVRAX_TEST_S3_" + var + "_ACCESS_KEY"),
                  Var("PEVRAX_TEST_S3_" + var + "_SECRET_KEY")};
}

}  // namespace

const S3Server& Moto() {
  // Loaded once; if Load throws, the static stays uninitialized and the next call tries again.
  static const S3Server s = Load("moto", "MOTO");
  return s;
}

const S3Server& S3rver() {
  static const S3Server s = Load("s3rver", "S3RVER");
  return s;
}

util::Result<testenv::Output> Aws(const S3Server& server, const std::vector<std::string>& args) {
  testenv::Command c;
  c.argv = {"aws", "--endpoint-url", server.url};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // Credentials and region come only from the server, and the config files point at /dev/null, so
  // a local AWS setup cannot change how the calls are signed.
  c.env = {{"AWS_ACCESS_KEY_ID", server.access_key},
           {"AWS_SECRET_ACCESS_KEY", server.secret_key},
           {"AWS_DEFAULT_REGION", "us-east-1"},
           {"AWS_CONFIG_FILE", "/dev/null"},
           {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
  c.unset_env = {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL*"};
  c.timeout = std::chrono::minutes(2);
  return testenv::RunProgram(c);
}

storage::S3Client Client(const S3Server& s) {
  // Throws Failure instead of returning the error, and leaves the third credential field empty.
  auto c = storage::S3Client::Make(storage::S3Settings{
      s.url, "us-east-1", storage::Credentials{s.access_key, s.secret_key, ""}});
  if (!c) throw testenv::Failure("S3 client for " + s.name + ": " + c.error().message());
  return *c;
}

TempBucket::TempBucket(const S3Server& server, const std::string& prefix) : server_(server) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  // With prefix "t" and pid 4242 this gives "t-4242-<24-bit salt in hex>-0" for the first bucket;
  // pid and salt separate processes, and the counter separates buckets within one.
  name_ = fmt::format("{}-{}-{:x}-{}", prefix, ::getpid(), salt & 0xffffff, counter++);
  auto st = Client(server_).CreateBucket(util::Context::Background(), name_);
  if (!st) {
    throw testenv::Failure("creating bucket " + name_ + " on " + server_.name + ": " +
                           st.error().message());
  }
}

TempBucket::~TempBucket() {
  // Best effort: the servers are thrown away with the test run anyway.
  auto ctx = util::Context::Background();
  auto client = Client(server_);
  std::string token;
  // Pages through the listing with the continuation token and deletes each object, because a
  // bucket must be empty before S3 deletes it; errors are ignored, and a failed listing ends the
  // loop.
  do {
    auto page = client.ListObjectsV2(ctx, name_, "", token, 0);
    if (!page) break;
    for (const auto& o : page->objects) (void)client.DeleteObject(ctx, name_, o.key);
    token = page->truncated ? page->next_token : "";
  } while (!token.empty());
  (void)client.DeleteBucket(ctx, name_);
}

int PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

// ---- FaultProxy ----

struct FaultProxy::State {
  std::mutex mu;
  // plan, next and fallback are guarded by mu; with a two-step plan, connections one and two get
  // those steps and every later one gets fallback.
  std::vector<Step> plan;
  size_t next = 0;
  Step fallback;
  std::atomic<int> connections{0};
  // Bytes read from clients, counted whether or not forwarding them succeeded.
  std::atomic<long> uploaded{0};
  std::atomic<bool> stop{false};
  // Once set it stays set, so later kHold connections do not wait at all.
  std::atomic<bool> released{false};
  int listen_fd = -1;
  int upstream_port = 0;
  // Sockets still open, so the destructor can shut them down and wake workers blocked in recv or
  // poll.
  std::vector<int> open_fds;
  std::thread acceptor;
  std::vector<std::thread> workers;

  Step Take() {
    std::lock_guard lock(mu);
    if (next < plan.size()) return plan[next++];
    return fallback;
  }
  void Track(int fd) {
    std::lock_guard lock(mu);
    open_fds.push_back(fd);
  }
  // Closes a tracked descriptor; the number may be reused at once, so it leaves the list first.
  void Close(int fd) {
    {
      std::lock_guard lock(mu);
      std::erase(open_fds, fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
};

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the loop
    // resends after partial writes.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one request (headers and a Content-Length body) and drops it.
void DrainRequest(int fd) {
  std::string buf;
  char tmp[65536];
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
  }
  long length = 0;
  std::string lower = util::ToLower(buf.substr(0, end));
  if (auto p = lower.find("content-length:"); p != std::string::npos) {
    // 15 is the length of "content-length:"; atol skips the space after it.
    length = std::atol(lower.c_str() + p + 15);
  }
  // Body bytes that arrived together with the headers count toward the length.
  long have = static_cast<long>(buf.size() - end - 4);
  while (have < length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    have += n;
  }
}

void Serve(std::shared_ptr<FaultProxy::State> st, int client, FaultProxy::Step step) {
  if (step.action == FaultProxy::Action::kStatus) {
    // The request is read and dropped first, then the step's status goes out with an XML error
    // body and Connection: close.
    DrainRequest(client);
    std::string body =
        "<Error><Code>InjectedFault</Code><Message>injected by the test proxy</Message></Error>";
    std::string resp = fmt::format(
        "HTTP/1.1 {} Injected\r\nContent-Type: application/xml\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        step.status, body.size(), body);
    WriteAll(client, resp.data(), resp.size());
    st->Close(client);
    return;
  }
  // Delays are measured from accept: with delay_ms 500 and a reply arriving after 100 ms, the
  // reply is held about 400 ms more.
  const auto accepted = std::chrono::steady_clock::now();
  // Waits before connecting upstream, until Release or the proxy stops.
  if (step.action == FaultProxy::Action::kHold) {
    while (!st->released && !st->stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(st->upstream_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(up);
    st->Close(client);
    return;
  }
  st->Track(up);
  long from_server = 0;
  char buf[65536];
  const bool slow = step.action == FaultProxy::Action::kSlow && step.rate > 0;
  // Small pieces keep a throttled connection responsive to the proxy's stop.
  const size_t piece =
      slow ? std::min<size_t>(sizeof buf, static_cast<size_t>(step.rate / 20) + 1) : sizeof buf;
  pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  while (!st->stop) {
    // The 200 ms timeout lets the loop notice stop.
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, piece, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      size_t len = static_cast<size_t>(n);
      if (i == 1 && step.action == FaultProxy::Action::kDelay) {
        auto until = accepted + std::chrono::milliseconds(step.delay_ms);
        while (!st->stop && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (i == 1 && step.action == FaultProxy::Action::kCut) {
        // With cut_after 100, 80 bytes already sent and a 50-byte read, room is 20: only 20 bytes
        // reach the client and both sockets close. A read that exactly fills room still passes,
        // and the next read then closes with nothing sent.
        long room = step.cut_after - from_server;
        if (room <= 0 || static_cast<long>(len) > room) {
          WriteAll(client, buf, static_cast<size_t>(std::max(room, 0L)));
          done = true;
          break;
        }
        from_server += n;
      }
      if (!WriteAll(fds[1 - i].fd, buf, len)) done = true;
      if (i == 0) st->uploaded += n;
      if (slow) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<long>(len) * 1000000 / step.rate));
      }
    }
    if (done) break;
  }
  // Closing through State also removes both descriptors from open_fds.
  st->Close(client);
  st->Close(up);
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : state_(std::make_shared<State>()) {
  state_->upstream_port = upstream_port;
  // Binds loopback with port 0 so the kernel picks a free port, which getsockname then reads back
  // into port_.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw testenv::Failure(std::string("fault proxy: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  state_->listen_fd = fd;
  auto st = state_;
  state_->acceptor = std::thread([st] {
    pollfd p{st->listen_fd, POLLIN, 0};
    while (!st->stop) {
      // The 100 ms timeout lets the acceptor notice stop.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      st->connections++;
      st->Track(c);
      Step step = st->Take();
      // workers is appended under mu because the destructor swaps it out under the same lock.
      std::lock_guard lock(st->mu);
      st->workers.emplace_back(Serve, st, c, step);
    }
  });
}

FaultProxy::~FaultProxy() {
  // Order matters: joining the acceptor first means no worker is added afterwards; shutdown wakes
  // blocked workers; they are joined outside the lock because their Close calls take mu.
  state_->stop = true;
  state_->acceptor.join();
  ::close(state_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(state_->workers);
  }
  for (auto& t : workers) t.join();
}

void FaultProxy::SetPlan(std::vector<Step> plan) {
  std::lock_guard lock(state_->mu);
  // Restarts at the first step; connections already accepted keep the steps they were given.
  state_->plan = std::move(plan);
  state_->next = 0;
}

void FaultProxy::SetDefault(Step step) {
  std::lock_guard lock(state_->mu);
  state_->fallback = step;
}

int FaultProxy::connections() const { return state_->connections; }

long FaultProxy::uploaded() const { return state_->uploaded; }

void FaultProxy::Release() { state_->released = true; }

}  // namespace pevrax::s3env
