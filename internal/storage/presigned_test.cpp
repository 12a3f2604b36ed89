// PresignedTransfer against a local HTTP server that answers as scripted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/storage/transfer.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "tests/testenv/testenv.h"

namespace pevrax::storage {
namespace {

using namespace std::chrono_literals;

// Serves PUT and GET on /object from a loopback port. Each handler counts its call under mu_, then
// either replays the next scripted answer or does the real work. A script of N failures is
// therefore consumed by the first N requests of either method; after that, uploads are stored and
// downloads return stored_.
class PresignedServer {
 public:
  PresignedServer() {
    srv_.Put("/object", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++puts_;
      if (Scripted(res)) return;
      stored_ = req.body;
      content_type_ = req.get_header_value("Content-Type");
      res.status = 200;
    });
    srv_.Get("/object", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++gets_;
      if (Scripted(res)) return;
      res.set_content(stored_, "application/octet-stream");
    });
    // The port is bound before the listening thread starts, so url() is valid once the constructor
    // returns; the loop then waits until the server is running.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, because listen_after_bind only returns once the server is stopped.
  ~PresignedServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/object?X-Amz-Signature=secret";
  }
  // This replaces whatever script is left rather than appending to it, so each case starts from
  // its own answers.
  void Fail(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }

  std::mutex mu_;
  int puts_ = 0, gets_ = 0;
  std::string stored_, content_type_;

 private:
  bool Scripted(httplib::Response& res) {
    if (script_.empty()) return false;
    res.status = script_.front().first;
    res.set_content(script_.front().second, "text/plain");
    script_.pop_front();
    return true;
  }
  httplib::Server srv_;
  std::deque<std::pair<int, std::string>> script_;
  int port_ = 0;
  std::thread thread_;
};

// 500 and 502 are retried until the third PUT succeeds, and three 503s exhaust three attempts,
// with the last error wrapped. 504 and 403 end after one PUT with no retry. A 3000-byte answer is
// cut to 1024 characters in the message, and with one attempt the wording is still "after 1
// attempts".
TEST(PresignedTransfer, UploadRetriesOnlyServerErrorsItKnows) {
  PresignedServer srv;
  testenv::TempDir dir;
  std::string file = dir.Path("a.zip");
  std::ofstream(file) << "archive bytes";
  PresignedTransfer pt(1ms);
  auto ctx = util::Context::Background();
  struct {
    std::vector<std::pair<int, std::string>> answers;
    int attempts;
    int puts;
    std::string error;
  } cases[] = {
      {{{500, ""}, {502, ""}}, 3, 3, ""},
      {{{503, "busy"}, {503, "busy"}, {503, "busy"}},
       3,
       3,
       "upload failed after 3 attempts: upload failed: HTTP 503: busy"},
      {{{504, "slow"}}, 3, 1, "upload failed: HTTP 504: slow"},
      {{{403, "denied"}}, 3, 1, "upload failed: HTTP 403: denied"},
      {{{500, std::string(3000, 'x')}},
       1,
       1,
       "upload failed after 1 attempts: upload failed: HTTP 500: " + std::string(1024, 'x')},
  };
  // The server is shared across cases, so PUTs are counted as the difference from the count taken
  // before each call.
  for (const auto& c : cases) {
    srv.Fail(c.answers);
    int before = srv.puts_;
    auto st = pt.UploadWithRetry(ctx, file, srv.url(), c.attempts);
    EXPECT_EQ(srv.puts_ - before, c.puts);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(srv.stored_, "archive bytes");
      EXPECT_EQ(srv.content_type_, "application/octet-stream");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(PresignedTransfer, DownloadVerifiesAndLeavesNoFileOnFailure) {
  PresignedServer srv;
  srv.stored_ = "remote archive";
  testenv::TempDir dir;
  std::ofstream(dir.Path("want")) << "remote archive";
  std::string sum = *util::SHA256File(dir.Path("want"));
  std::string out = dir.Path("out.zip");
  PresignedTransfer pt(1ms);
  auto ctx = util::Context::Background();

  srv.Fail({{503, ""}});
  ASSERT_TRUE(pt.DownloadWithRetry(ctx, srv.url(), out, 3, sum));
  EXPECT_EQ(*util::SHA256File(out), sum);

  // The output is overwritten with "kept". The checksum mismatch and the 404 below must both leave
  // it untouched, and the directory must hold only "want" and "out.zip", so neither failure leaves
  // a temporary file.
  std::ofstream(out, std::ios::trunc) << "kept";
  // This is 64 hex characters, the length of a SHA-256 digest, but not the digest of the served
  // bytes.
  auto bad = pt.DownloadWithRetry(ctx, srv.url(), out, 3, std::string(64, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "checksum mismatch after download");
  srv.Fail({{404, "no such key"}});
  auto missing = pt.DownloadFromPresignedURL(ctx, srv.url(), out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download failed: HTTP 404: no such key");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // The URL is the credential: not over plain http to another host, never another scheme.
  for (const char* url :
       {"http://example.com/object?sig=1", "ftp://127.0.0.1/object", "file:///etc/passwd"}) {
    // Each URL must fail in both directions. Plain http is accepted only toward the loopback host,
    // as srv.url() shows.
    EXPECT_FALSE(pt.UploadToPresignedURL(ctx, dir.Path("want"), url)) << url;
    EXPECT_FALSE(pt.DownloadFromPresignedURL(ctx, url, out)) << url;
  }
  // Nothing listens: a network failure, retried, and the signature is never in the text.
  auto refused = pt.DownloadWithRetry(
      ctx,
      "http://127.0.0.1:" + std::to_string(testenv::ClosedPort()) + "/o?X-Amz-Signature=secret",
      out, 2, "");
  // ClosedPort gives a port with nothing listening, so both attempts fail to connect. The message
  // must name the method and host yet leave out the query that carries the signature.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Contains(
      "download failed after 2 attempts: downloading from presigned URL: GET http://127.0.0.1:"))
      << refused.error().message();
  EXPECT_FALSE(refused.error().Contains("secret"));
}

}  // namespace
}  // namespace pevrax::storage
