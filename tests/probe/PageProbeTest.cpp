// Web pages and certificate ends: the page probe, and the certificate check
// of every HTTPS probe and include, against HTTP and HTTPS servers on
// 127.0.0.1 with certificates the test makes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "config/ConfigLoader.h"
#include "probe/HttpGet.h"
#include "probe/Probes.h"
#include "model/WatchList.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TlsSupport.h"

using namespace vxtest;

namespace {

constexpr std::int64_t kDay = 86400;

// Probes every item of the list once (sensor rows are written by their
// source) with the given warning threshold, and returns the list's items.
std::vector<WatchItem> probeAll(WatchList& list, int certWarnDays = 14) {
  Probes probes(list);
  probes.setCertWarnDays(certWarnDays);
  for (std::size_t i = 0; i < list.size(); i += 1 + list.sensorRowsAfter(i)) {
    const WatchItem item = *list.at(i);
    try {
      switch (item.kind) {
        case ItemKind::WebPage: probes.probePage(i, item, {}); break;
        case ItemKind::HttpAlive: probes.probeHttpAlive(i, item, {}); break;
        case ItemKind::SensorSource: probes.probeSensorSource(i, item, {}); break;
        default: break;
      }
    } catch (const ProbeError&) {
    }
  }
  return list.items();
}

WatchItem probePage(const std::string& url, const std::string& contains = {},
                    int certWarnDays = 14) {
  WatchList list;
  list.add(makePageItem("Shop", "Page", url, contains));
  return probeAll(list, certWarnDays).at(0);
}

// The shop's routes, and an include list.
void serveShopAndLines(TlsServer& tls) {
  serveShop(tls);
  tls.get("/lines", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("Server=Included;h:1\n", "text/plain");
  });
}

class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpGlobalInit(); }
  // The probes trust the test's CA (and the system's no longer).
  void SetUp() override { setHttpCaFile(m_ca.caFile()); }
  void TearDown() override { setHttpCaFile({}); }

  TempDir m_dir;
  TestCa m_ca{m_dir.path()};
};

// Each certificate decides a page, an HTTP-alive item and a sensor source
// alike: verified and far from its end is up; near its end is down with the
// days left; expired or made out to another name is refused by TLS.
TEST_F(PageTest, CertificatesDecideEveryHttpsKind) {
  const struct {
    const char* name;
    const char* host;
    std::int64_t from, to;
    const char* reason;  // of the page; "" when up; "N" stands for the days left
  } cases[] = {
      {"expired", "localhost", -30 * kDay, -kDay, "TLS: certificate has expired"},
      {"soon", "localhost", -kDay, 3 * kDay + 3600, "certificate expires in 3 days"},
      {"year", "localhost", -kDay, 365 * kDay, ""},
      {"wronghost", "elsewhere.test", -kDay, 365 * kDay, "TLS: the certificate is not for localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCa::Leaf leaf = m_ca.issue(c.name, c.host, c.from, c.to);
    TlsServer tls(leaf);
    serveShopAndLines(tls);
    tls.start();
    WatchList list;
    list.add(makePageItem("Shop", "Page", tls.url("/page"), "Add to cart"));
    list.add(makeHttpAliveItem("Shop", "Alive", tls.url("/alive")));
    list.add(makeSensorSource("Shop", tls.url("/sensors")));
    const std::vector<WatchItem> items = probeAll(list);
    const std::string name = c.name;
    const bool verified = name == "soon" || name == "year";
    const std::string warning =
        name == "soon" ? std::string(c.reason) + " (" + isoDateUtc(leaf.notAfter) + ")" : "";

    const WatchItem& page = items.at(0);
    EXPECT_EQ(page.status, name == "year" ? "T" : "F");
    EXPECT_EQ(page.message, name == "soon" ? warning : std::string(c.reason));
    const WatchItem& alive = items.at(1);
    EXPECT_EQ(alive.status, page.status);
    if (verified) {
      EXPECT_EQ(page.certNotAfter, leaf.notAfter);
      EXPECT_EQ(alive.certNotAfter, leaf.notAfter);
      EXPECT_EQ(alive.message, name == "soon" ? warning : "fine");
      // The source's sensors stay as they are; the source's own row warns.
      ASSERT_EQ(items.size(), 4u);
      EXPECT_EQ(items[3].title, "disk");
      EXPECT_EQ(items[3].status, "T");
      EXPECT_EQ(items[2].status, name == "soon" ? "F" : "T");
      EXPECT_EQ(items[2].message, warning);
      EXPECT_EQ(items[2].certNotAfter, leaf.notAfter);
    } else {
      EXPECT_NE(alive.message.find(name == "expired" ? "certificate has expired" : "localhost"),
                std::string::npos)
          << alive.message;
      ASSERT_EQ(items.size(), 3u);  // no sensors: the source stands for them
      EXPECT_EQ(items[2].status, "F");
    }
  }
}

TEST_F(PageTest, WarningThresholdComesFromTheOption) {
  const TestCa::Leaf leaf = m_ca.issue("soon", "localhost", -kDay, 3 * kDay + 3600);
  TlsServer tls(leaf);
  serveShopAndLines(tls);
  tls.start();
  for (const int days : {0, 3, 4}) {
    SCOPED_TRACE(days);
    const WatchItem page = probePage(tls.url("/page"), {}, days);
    // 3 days and an hour are left: fewer than 4, not fewer than 3; 0 never warns.
    EXPECT_EQ(page.status, days == 4 ? "F" : "T") << page.message;
    EXPECT_EQ(page.certNotAfter, leaf.notAfter);
  }
  EXPECT_EQ(certificateWarning(1000 + kDay / 2, 14, 1000),
            "certificate expires in 0 days (1970-01-01)");
  EXPECT_EQ(certificateWarning(1000 + kDay, 14, 1000), "certificate expires in 1 day (1970-01-02)");
  EXPECT_EQ(certificateWarning(0, 14, 1000), "");  // not known
}

// An HTTPS include near its certificate's end adds its lines and a down row
// that says so.
TEST_F(PageTest, IncludeWarnsOfItsCertificate) {
  const TestCa::Leaf leaf = m_ca.issue("soon", "localhost", -kDay, 3 * kDay + 3600);
  TlsServer tls(leaf);
  serveShopAndLines(tls);
  tls.start();
  WatchList list;
  const std::string ini = "[G]\nImport1=" + tls.url("/lines") + "\n";
  loadConfig(list, m_dir.write("warn.ini", ini));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0)->title, tls.url("/lines"));
  EXPECT_EQ(list.at(0)->status, "F");
  EXPECT_EQ(list.at(0)->message,
            "certificate expires in 3 days (" + isoDateUtc(leaf.notAfter) + ")");
  EXPECT_EQ(list.at(0)->certNotAfter, leaf.notAfter);
  EXPECT_EQ(list.at(1)->title, "Included");
  // With the warning off, only the lines.
  loadConfig(list, m_dir.write("quiet.ini", "[Options]\nCertWarnDays=0\n" + ini));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0)->title, "Included");
}

// Redirects are followed hop by hop: at most five, from http to https but
// never back, never to another scheme, never in a loop. The reason says
// where the request ended.
TEST_F(PageTest, Redirects) {
  const TestCa::Leaf leaf = m_ca.issue("year", "localhost", -kDay, 365 * kDay);
  TlsServer tls(leaf);
  serveShopAndLines(tls);
  HttpServer http;
  const auto redirect = [](std::string to) {
    return [to](const httplib::Request&, httplib::Response& rs) { rs.set_redirect(to); };
  };
  tls.get("/up", redirect("/page"));
  http.get(R"(/r/(\d+))", [](const httplib::Request& rq, httplib::Response& rs) {
    const int n = std::stoi(rq.matches[1]);
    if (n == 0) rs.set_content("landing: Add to cart", "text/html");
    else rs.set_redirect("/r/" + std::to_string(n - 1), n % 2 ? 302 : 301);
  });
  http.get("/loop/a", redirect("/loop/b"));
  http.get("/loop/b", redirect("/loop/a"));
  http.get("/ftp", redirect("ftp://127.0.0.1:21/file"));
  http.get("/gone", redirect("/missing"));
  http.get("/unavailable", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 503;
    rs.set_content("busy", "text/plain");
  });
  tls.start();
  http.start();
  tls.get("/down", redirect(http.url("/r/0")));
  http.get("/tls", redirect(tls.url("/up")));
  const std::string h = "http://127.0.0.1:" + std::to_string(http.port());
  const struct {
    std::string url, status, message;
  } cases[] = {
      {h + "/r/5", "T", "redirected to " + h + "/r/0"},
      {h + "/r/6", "F", "more than 5 redirects at " + h + "/r/1"},
      {h + "/loop/a", "F", "redirect loop at " + h + "/loop/b"},
      {h + "/ftp", "F", "redirect to another scheme refused (ftp://127.0.0.1:21/file)"},
      {tls.url("/down"), "F", "redirect from https to http refused (" + h + "/r/0)"},
      {h + "/tls", "T", "redirected to " + tls.url("/page")},
      {h + "/gone", "F", "HTTP 404 at " + h + "/missing"},
      {h + "/unavailable", "F", "HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const WatchItem page = probePage(c.url, "Add to cart");
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.message, c.message);
  }
  // Through https on the way, the certificate is known.
  EXPECT_EQ(probePage(h + "/tls").certNotAfter, leaf.notAfter);
  EXPECT_EQ(probePage(h + "/r/0").certNotAfter, 0);
}

TEST_F(PageTest, TextAndTimeLimit) {
  HttpServer http;
  http.serve("/plain", "200 ok", 200, "text/plain");
  http.serve("/html", "<p>Caf\xC3\xA9 open</p>", 200, "text/html");
  http.stall("/hang");
  http.start();
  const ShortHttpLimits limits;
  const struct {
    const char* path;
    const char* contains;
    const char* status;
    const char* message;
  } cases[] = {
      {"/plain", "", "T", ""},
      {"/plain", "ok", "T", ""},
      {"/plain", "OK", "F", "text not found"},
      {"/html", "Caf\xC3\xA9 open", "T", ""},
      {"/hang", "", "F", "timed out after 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.contains);
    const WatchItem page = probePage(http.url(c.path), c.contains);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.message, c.message);
  }
}

// A body of 1 GB, made as it is sent: the page reads the first 8 MiB and
// stops, so the search covers those and the transfer ends early. The
// HTTP-alive probe still refuses such a reply.
TEST_F(PageTest, HugeBodyIsCutAtTheCap) {
  std::atomic<std::size_t> sent{0};
  HttpServer http;
  http.get("/huge", [&](const httplib::Request&, httplib::Response& rs) {
    constexpr std::size_t kSize = std::size_t(1) << 30;
    rs.set_content_provider(kSize, "text/html",
                            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                              static const std::string head = "<p>Add to cart</p>";
                              std::string chunk(std::min<std::size_t>(length, 64 * 1024), 'x');
                              if (offset == 0) chunk.replace(0, head.size(), head);
                              if (!sink.write(chunk.data(), chunk.size())) return false;
                              sent += chunk.size();
                              return true;
                            });
  });
  http.start();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(probePage(http.url("/huge"), "Add to cart").status, "T");
  const WatchItem missing = probePage(http.url("/huge"), "never there");
  EXPECT_EQ(missing.status, "F");
  EXPECT_EQ(missing.message, "text not found in the first 8 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  // Two requests of 8 MiB each, and what the sockets' buffers took beyond.
  EXPECT_LT(sent.load(), std::size_t(64) << 20);
  const HttpReply alive = fetchReply(http.url("/huge"), "");
  EXPECT_FALSE(alive.complete);
  EXPECT_EQ(alive.reason, "the reply is larger than 8 MiB");
}

}  // namespace
