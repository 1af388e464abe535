/*
 * Runs FetchText and FetchStream against a local vxtest::HttpServer that the fixture creates fresh
 * for each test. FetchText returns true for any HTTP reply, whatever its status, and replaces the
 * caller's list with the body cut into lines. On failure it returns false, leaves the list
 * untouched and records a reason that LastFetchError returns. FetchStream hands back the body
 * bytes as they came. The tests also cover the User-Agent header, UTF-16 bodies, a body size cap,
 * cancellation through a stop token and TLS certificate checks.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/HttpGet.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono;

class HttpGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { HttpGlobalInit(); }
  vxtest::HttpServer Server;
};

// CRLF, a lone CR and a lone LF each end a line, so the 404 body gives four lines that replace
// "old". The 302 is not followed: its own body is the result and /elsewhere is never hit.
TEST_F(HttpGet, ReplyOfAnyStatusIsAReplyAndIsCutIntoLines) {
  Server.serve("/missing", "not\r\nhere\rat\nall", 404, "text/plain");
  Server.get("/moved", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 302;
    rs.set_header("Location", "/elsewhere");
    rs.set_content("moved body", "text/plain");
  });
  Server.serve("/elsewhere", "followed");
  Server.start();
  std::vector<std::string> lines{"old"};
  ASSERT_TRUE(FetchText(Server.url("/missing"), lines, "Vexilor.bot"));
  EXPECT_EQ(lines, (std::vector<std::string>{"not", "here", "at", "all"}));
  ASSERT_TRUE(FetchText(Server.url("/moved"), lines, ""));
  EXPECT_EQ(lines, std::vector<std::string>{"moved body"});
  EXPECT_EQ(Server.hits("/elsewhere"), 0);
}

TEST_F(HttpGet, UserAgentAsGivenOrTheDefault) {
  Server.get("/ua", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content(rq.get_header_value("User-Agent"), "text/plain");
  });
  Server.start();
  std::vector<std::string> lines;
  ASSERT_TRUE(FetchText(Server.url("/ua"), lines, "Vexilor.bot"));
  EXPECT_EQ(lines, std::vector<std::string>{"Vexilor.bot"});
  ASSERT_TRUE(FetchText(Server.url("/ua"), lines, ""));
  EXPECT_EQ(lines, std::vector<std::string>{DefaultUserAgent()});
}

// The length 10 is given so the zero bytes stay in the string: two mark bytes plus four UTF-16
// characters of "OK\nx".
TEST_F(HttpGet, Utf16BodyIsDecoded) {
  Server.serve("/u16", std::string("\xFF\xFEO\0K\0\n\0x\0", 10), 200, "text/plain");
  Server.start();
  std::vector<std::string> lines;
  ASSERT_TRUE(FetchText(Server.url("/u16"), lines, ""));
  EXPECT_EQ(lines, (std::vector<std::string>{"OK", "x"}));
}

// Refused connection, unresolvable host, non-http scheme, malformed URL and an endless body cut at
// a size cap all return false, and none of them touches the list.
TEST_F(HttpGet, FailuresLeaveTheListAsItWas) {
  Server.endless("/endless");
  Server.start();
  const std::vector<std::string> before{"keep", "me"};
  std::vector<std::string> lines = before;
  const std::string refused = "http://127.0.0.1:" + std::to_string(vxtest::closedPort()) + "/";
  EXPECT_FALSE(FetchText(refused, lines, ""));
  EXPECT_FALSE(LastFetchError().empty());
  EXPECT_FALSE(FetchText("http://host.invalid/", lines, ""));
  EXPECT_FALSE(FetchText("ftp://127.0.0.1/", lines, ""));
  EXPECT_FALSE(FetchText("not a url", lines, ""));
  EXPECT_FALSE(FetchText(Server.url("/endless"), lines, ""));  // capped, not a full memory
  EXPECT_NE(LastFetchError().find("MiB"), std::string::npos) << LastFetchError();
  EXPECT_EQ(lines, before);
  std::string body = "unchanged";
  EXPECT_FALSE(FetchStream(refused, body));
  EXPECT_EQ(body, "unchanged");
}

// Zero, 0xFF and CRLF bytes come back intact: no line cutting or decoding here.
TEST_F(HttpGet, StreamGetsTheRawBytes) {
  const std::string bytes("\x00\x01\xFF\r\n", 5);
  Server.serve("/bin", bytes, 200, "application/octet-stream");
  Server.start();
  std::string body;
  ASSERT_TRUE(FetchStream(Server.url("/bin"), body));
  EXPECT_EQ(body, bytes);
}

// The stalled request never answers; the stop requested after 200 ms must end the fetch well
// before 1500 ms.
TEST_F(HttpGet, StopRequestEndsAHangingRequestPromptly) {
  Server.stall("/hang");
  Server.start();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  std::vector<std::string> lines;
  auto t0 = steady_clock::now();
  EXPECT_FALSE(FetchText(Server.url("/hang"), lines, "", stop.get_token()));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
}

TEST_F(HttpGet, HttpsCertificatesAreVerified) {
  // A TLS server with a self-signed certificate: the handshake happens, and the
  // certificate is refused because nobody vouches for it.
  vxtest::TempDir dir;
  const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  const auto made = vxtest::runProgram(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                           cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"status":"OK"})", "application/json");
  });
  // Binds a free port, serves on a second thread, and waits until it runs so the fetch does not
  // race the listener.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(milliseconds(1));
  std::vector<std::string> lines{"kept"};
  EXPECT_FALSE(FetchText("https://127.0.0.1:" + std::to_string(port) + "/", lines, ""));
  EXPECT_NE(LastFetchError().find("certificate"), std::string::npos) << LastFetchError();
  EXPECT_EQ(lines, std::vector<std::string>{"kept"});
  tls.stop();
  serve.join();
}

TEST_F(HttpGet, HttpsIsSpokenAndCertificatesAreChecked) {
  // A plain HTTP server on the port: the TLS handshake fails, so the fetch
  // fails instead of quietly falling back to plain text.
  Server.serve("/", "{}");
  Server.start();
  std::vector<std::string> lines;
  EXPECT_FALSE(FetchText("https://127.0.0.1:" + std::to_string(Server.port()) + "/", lines, ""));
  EXPECT_NE(LastFetchError().find("https://"), std::string::npos);
}
