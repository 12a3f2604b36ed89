// The one HTTP client against scripted peers over real sockets: the size cap, redirects,
// the unix-socket address, the proxy switch, streamed answers and the Context's deadline.
#include "internal/util/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/testenv/http_peer.h"
#include "tests/testenv/testenv.h"

namespace pevrax::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> Targets(const testenv::HttpPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.Requests()) out.push_back(r.target);
  return out;
}

TEST(HttpDo, AnswersOverTheCapAreRefused) {
  struct Case {
    int status;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {200, 1024, true},
      {200, 1025, false},
      // An error answer is kept in memory too, and capped the same way.
      {500, 1025, false},
      {200, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.size);
    testenv::HttpPeer peer([&](const testenv::PeerRequest&) {
      return testenv::RawAnswer(c.status, std::string(c.size, 'a'));
    });
    HttpRequest req;
    req.url = peer.URL() + "/object?X-Signature=secret";
    req.max_body = 1024;
    auto got = HttpDo(Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "GET " + peer.URL() + "/object: answer larger than 1024 bytes");
    }
  }

  // Streamed to a callback, nothing is kept and the cap does not apply; the callback can end
  // the transfer, and the answer so far is the result.
  testenv::HttpPeer stream([](const testenv::PeerRequest&) {
    return testenv::RawAnswer(200, std::string(1 << 20, 'b'), {"X-Seen: yes"});
  });
  HttpRequest req;
  req.url = stream.URL() + "/stream";
  req.max_body = 16;
  size_t seen = 0;
  req.on_data = [&](std::string_view piece) {
    seen += piece.size();
    return true;
  };
  auto whole = HttpDo(Context::Background(), req);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(seen, size_t{1} << 20);
  EXPECT_EQ(whole->body, "");
  req.on_data = [](std::string_view) { return false; };
  auto stopped = HttpDo(Context::Background(), req);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(stopped->Header("x-seen"), "yes");
}

TEST(HttpDo, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttp) {
  struct Case {
    const char* location;  // "" for the peer's own second path
    bool follow;
    long status;  // 0: the request fails
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"", false, 302, {"/first"}},
      {"", true, 200, {"/first", "/second"}},
      {"file:///etc/passwd", true, 0, {"/first"}},
      {"ftp://127.0.0.1/x", true, 0, {"/first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    testenv::HttpPeer* self = nullptr;
    testenv::HttpPeer peer([&](const testenv::PeerRequest& r) {
      if (r.target != "/first") return testenv::RawAnswer(200, "there");
      std::string to = *c.location ? c.location : self->URL() + "/second";
      return testenv::RawAnswer(302, "", {"Location: " + to});
    });
    self = &peer;
    HttpRequest req;
    req.url = peer.URL() + "/first";
    req.follow_redirects = c.follow;
    auto got = HttpDo(Context::Background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrorKind::kNetwork)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, c.status);
    }
    EXPECT_EQ(Targets(peer), c.asked);
  }
}

TEST(HttpDo, UnixSocketProxySwitchWordingAndDeadline) {
  testenv::TempDir dir("pevrax-http");
  const std::string socket = dir.Path("peer.sock");
  testenv::HttpPeer local(
      [](const testenv::PeerRequest&) { return testenv::RawAnswer(200, "local"); }, socket);
  testenv::HttpPeer direct(
      [](const testenv::PeerRequest&) { return testenv::RawAnswer(200, "direct"); });
  testenv::HttpPeer proxy(
      [](const testenv::PeerRequest&) { return testenv::RawAnswer(200, "proxy"); });

  HttpRequest req;
  req.url = "http://engine/v1/_ping";
  req.unix_socket = socket;
  auto got = HttpDo(Context::Background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "local");
  ASSERT_EQ(local.Requests().size(), 1u);
  EXPECT_THAT(local.Requests()[0].head, HasSubstr("\r\nHost: engine"));

  {
    ScopedEnv http_proxy("http_proxy", proxy.URL().c_str());
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    HttpRequest out;
    out.url = "http://storage.pevrax-test.invalid/x";
    auto via = HttpDo(Context::Background(), out);
    ASSERT_TRUE(via) << via.error().message();
    EXPECT_EQ(via->body, "proxy");
    out.proxy_from_env = false;
    auto around = HttpDo(Context::Background(), out);
    EXPECT_FALSE(around);

    // This machine is never reached through a proxy, which would carry the request (and a
    // key in its headers) in clear text off it.
    const std::string port = direct.URL().substr(direct.URL().rfind(':') + 1);
    struct Loopback {
      std::string url;
      bool answers;  // the peer listens on 127.0.0.1 only
    } loopbacks[] = {{direct.URL() + "/x", true},
                     {"http://localhost:" + port + "/x", true},
                     {"http://LOCALHOST:" + port + "/x", true},
                     {"http://127.1.2.3:" + port + "/x", false},
                     {"http://[::1]:" + port + "/x", false},
                     {"http://[::ffff:127.0.0.1]:" + port + "/x", false}};
    for (const auto& l : loopbacks) {
      SCOPED_TRACE(l.url);
      size_t before = proxy.Requests().size();
      HttpRequest local_req;
      local_req.url = l.url;
      local_req.headers = {{"X-API-Key", "secret-key"}};
      auto r = HttpDo(Context::Background(), local_req);
      EXPECT_EQ(proxy.Requests().size(), before);
      if (l.answers) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, "direct");
      }
    }
  }

  // Nobody listens: the caller's words for an unreachable peer, else the request's name.
  HttpRequest nowhere;
  nowhere.url = "http://engine/v1/_ping";
  nowhere.unix_socket = dir.Path("absent.sock");
  nowhere.name = "GET /v1/_ping";
  auto named = HttpDo(Context::Background(), nowhere);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message(), StartsWith("GET /v1/_ping: "));
  EXPECT_TRUE(named.error().Is(ErrorKind::kNetwork));
  nowhere.unreachable = "cannot reach the engine";
  auto unreachable = HttpDo(Context::Background(), nowhere);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), StartsWith("cannot reach the engine: "));

  // A peer that never answers: the Context's deadline ends the request with its own words.
  testenv::HttpPeer silent([](const testenv::PeerRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return testenv::RawAnswer(200, "late");
  });
  HttpRequest slow;
  slow.url = silent.URL() + "/slow";
  auto late = HttpDo(Context::Background().WithTimeout(std::chrono::milliseconds(200)), slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(Targets(silent), ElementsAre("/slow"));
}

}  // namespace
}  // namespace pevrax::util
