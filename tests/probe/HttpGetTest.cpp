#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "Version.h"
#include "probe/HttpGet.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono;

class HttpGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpGlobalInit(); }
  vxtest::HttpServer m_server;
};

TEST_F(HttpGet, ReplyOfAnyStatusIsAReplyAndIsCutIntoLines) {
  m_server.serve("/missing", "not\r\nhere\rat\nall", 404, "text/plain");
  m_server.get("/moved", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 302;
    rs.set_header("Location", "/elsewhere");
    rs.set_content("moved body", "text/plain");
  });
  m_server.serve("/elsewhere", "followed");
  m_server.start();
  std::vector<std::string> lines{"old"};
  ASSERT_TRUE(fetchText(m_server.url("/missing"), lines, "Vexilor.bot"));
  EXPECT_EQ(lines, (std::vector<std::string>{"not", "here", "at", "all"}));
  ASSERT_TRUE(fetchText(m_server.url("/moved"), lines, ""));
  EXPECT_EQ(lines, std::vector<std::string>{"moved body"});
  EXPECT_EQ(m_server.hits("/elsewhere"), 0);
}

TEST_F(HttpGet, UserAgentAsGivenOrTheDefault) {
  m_server.get("/ua", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content(rq.get_header_value("User-Agent"), "text/plain");
  });
  m_server.start();
  std::vector<std::string> lines;
  ASSERT_TRUE(fetchText(m_server.url("/ua"), lines, "Vexilor.bot"));
  EXPECT_EQ(lines, std::vector<std::string>{"Vexilor.bot"});
  ASSERT_TRUE(fetchText(m_server.url("/ua"), lines, ""));
  EXPECT_EQ(lines, std::vector<std::string>{defaultUserAgent()});
  EXPECT_EQ(defaultUserAgent(), std::string("Vexilor/") + kVersionText);
}

TEST_F(HttpGet, Utf16BodyIsDecoded) {
  m_server.serve("/u16", std::string("\xFF\xFEO\0K\0\n\0x\0", 10), 200, "text/plain");
  m_server.start();
  std::vector<std::string> lines;
  ASSERT_TRUE(fetchText(m_server.url("/u16"), lines, ""));
  EXPECT_EQ(lines, (std::vector<std::string>{"OK", "x"}));
}

TEST_F(HttpGet, FailuresLeaveTheListAsItWas) {
  m_server.endless("/endless");
  m_server.start();
  const std::vector<std::string> before{"keep", "me"};
  std::vector<std::string> lines = before;
  const vxtest::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + closed.text() + "/";
  EXPECT_FALSE(fetchText(refused, lines, ""));
  EXPECT_FALSE(lastFetchError().empty());
  EXPECT_FALSE(fetchText("http://[::1/", lines, ""));  // no valid URL
  EXPECT_FALSE(fetchText("ftp://127.0.0.1/", lines, ""));
  EXPECT_FALSE(fetchText("not a url", lines, ""));
  EXPECT_FALSE(fetchText(m_server.url("/endless"), lines, ""));  // capped, not a full memory
  EXPECT_NE(lastFetchError().find("MiB"), std::string::npos) << lastFetchError();
  EXPECT_EQ(lines, before);
  std::string body = "unchanged";
  EXPECT_FALSE(fetchStream(refused, body));
  EXPECT_EQ(body, "unchanged");
}

TEST_F(HttpGet, StreamGetsTheRawBytes) {
  const std::string bytes("\x00\x01\xFF\r\n", 5);
  m_server.serve("/bin", bytes, 200, "application/octet-stream");
  m_server.start();
  std::string body;
  ASSERT_TRUE(fetchStream(m_server.url("/bin"), body));
  EXPECT_EQ(body, bytes);
}

TEST_F(HttpGet, StopRequestEndsAHangingRequestPromptly) {
  m_server.stall("/hang");
  m_server.start();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  std::vector<std::string> lines;
  EXPECT_FALSE(fetchText(m_server.url("/hang"), lines, "", stop.get_token()));
  // Ended by the stop, not by the request's own time limit.
  EXPECT_EQ(lastFetchError(), "The request for " + m_server.url("/hang") + " was stopped.");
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
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { tls.listen_after_bind(); });
  EXPECT_TRUE(vxtest::waitUntil([&] { return tls.is_running(); }));
  std::vector<std::string> lines{"kept"};
  EXPECT_FALSE(fetchText("https://127.0.0.1:" + std::to_string(port) + "/", lines, ""));
  EXPECT_NE(lastFetchError().find("certificate"), std::string::npos) << lastFetchError();
  EXPECT_EQ(lines, std::vector<std::string>{"kept"});
  tls.stop();
  serve.join();
}

TEST_F(HttpGet, HttpsIsSpokenAndCertificatesAreChecked) {
  // A plain HTTP server on the port: the TLS handshake fails, so the fetch
  // fails instead of quietly falling back to plain text.
  m_server.serve("/", "{}");
  m_server.start();
  std::vector<std::string> lines;
  EXPECT_FALSE(fetchText("https://127.0.0.1:" + std::to_string(m_server.port()) + "/", lines, ""));
  EXPECT_NE(lastFetchError().find("https://"), std::string::npos);
}

TEST_F(HttpGet, HttpsToANameChecksTheCertificateAgainstThatName) {
  // The name is resolved before libcurl sees it; the certificate must still be
  // checked against the name, not the address.
  vxtest::TempDir dir;
  auto makeCert = [&](const std::string& name) {
    const std::string key = dir.path() + "/" + name + ".key",
                      cert = dir.path() + "/" + name + ".pem";
    const auto made = vxtest::runProgram(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
         "1", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return std::pair(cert, key);
  };
  for (const std::string name : {"localhost", "elsewhere.test"}) {
    SCOPED_TRACE(name);
    const auto [cert, key] = makeCert(name);
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content("secure", "text/plain");
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { tls.listen_after_bind(); });
    EXPECT_TRUE(vxtest::waitUntil([&] { return tls.is_running(); }));
    FetchOptions options;
    options.caFile = cert;  // trusted, but made out to `name`
    std::string body;
    const bool fetched =
        fetchBody("https://localhost:" + std::to_string(port) + "/", body, options);
    if (name == "localhost") {
      EXPECT_TRUE(fetched) << lastFetchError();
      EXPECT_EQ(body, "secure");
    } else {
      EXPECT_FALSE(fetched);
      EXPECT_NE(lastFetchError().find("target host name 'localhost'"), std::string::npos)
          << lastFetchError();
    }
    tls.stop();
    serve.join();
  }
}
