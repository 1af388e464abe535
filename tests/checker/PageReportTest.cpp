// Web pages and certificate ends in vexilor-check's JSON and Prometheus
// reports, against HTTP and HTTPS servers on 127.0.0.1 whose certificates
// the test makes (the checker trusts their CA through $CURL_CA_BUNDLE).
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>

#include "probe/HttpGet.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TlsSupport.h"
#include "tests/checker/ReportShape.h"
#include "tests/checker/ToolSupport.h"

namespace {

// One day in seconds. issue() takes the start and end of validity as offsets: "soon" ends 3 days
// and an hour out, so it is reported as 3 days and falls inside CertWarnDays=7.
constexpr std::int64_t kDay = 86400;

TEST(PageReports, JsonAndPrometheusForPagesAndCertificates) {
  vxtest::TempDir dir;
  vxtest::TestCa ca(dir.path());
  const auto year = ca.issue("year", "localhost", -kDay, 365 * kDay);
  const auto soon = ca.issue("soon", "localhost", -kDay, 3 * kDay + 3600);
  // This certificate ended a day ago, so the TLS handshake fails. The page then has no certExpires
  // in the JSON and no expiry sample.
  const auto expired = ca.issue("expired", "localhost", -30 * kDay, -kDay);
  vxtest::TlsServer yearServer(year), soonServer(soon), expiredServer(expired);
  for (auto* s : {&yearServer, &soonServer, &expiredServer}) {
    vxtest::serveShop(*s);
    s->start();
  }
  vxtest::HttpServer http;
  http.serve("/plain", "200 ok", 200, "text/plain");
  // Hop starts on plain HTTP and is redirected to the year server. It is reported with the year
  // certificate and a "redirected to" message.
  http.get("/tls", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_redirect(yearServer.url("/page"));
  });
  http.start();
  const std::string plain = http.url("/plain"), hop = http.url("/tls");
  const std::string ini = dir.write(
      "Vexilor.ini", "[Options]\nCertWarnDays=7\n[Shop]\n"
                     "Page1=Home;" + yearServer.url("/page") + ";contains=Add to cart\n"
                     "Page2=Soon;" + soonServer.url("/page") + "\n"
                     "Page3=Plain;" + plain + ";contains=nope\n"
                     "Page4=Hop;" + hop + "\n"
                     "Page5=Expired;" + expiredServer.url("/page") + "\n"
                     "Server1=Alive;" + soonServer.url("/alive") + "\n"
                     "ImportStatus1=" + yearServer.url("/sensors") + "\n");
  // Set only after the certificates exist and before the first run, so every run of the tool
  // verifies against the test CA.
  const vxtest::ScopedEnv trust("CURL_CA_BUNDLE", ca.caFile());
  const std::string check = vxtest::buildProgram("vexilor-check");

  const auto json = vxtest::runProgram(check, {"--config", ini, "--json"});
  EXPECT_EQ(json.exitCode, 2) << json.err;  // something is down
  const auto j = nlohmann::json::parse(json.out);
  vxtest::expectReportShape(j);
  const std::string soonDate = isoDateUtc(soon.notAfter), yearDate = isoDateUtc(year.notAfter);
  // title -> kind, up, message, certExpires ("" when the item has none)
  const std::map<std::string, std::vector<std::string>> expected{
      {"Home", {"page", "true", "", yearDate}},
      {"Soon", {"page", "false", "certificate expires in 3 days (" + soonDate + ")", soonDate}},
      {"Plain", {"page", "false", "text not found", ""}},
      {"Hop", {"page", "true", "redirected to " + yearServer.url("/page"), yearDate}},
      {"Expired", {"page", "false", "TLS: certificate has expired", ""}},
      {"Alive", {"http", "false", "certificate expires in 3 days (" + soonDate + ")", soonDate}},
      {"ImportStatus", {"sensor-source", "true", "", yearDate}},
      {"disk", {"sensor", "true", "", ""}},
  };
  std::map<std::string, std::vector<std::string>> got;
  // Each item is flattened to four strings so one map comparison covers all of them. dump() turns
  // up into "true" or "false", and a missing certExpires becomes "".
  for (const auto& item : j["items"])
    got[item["title"]] = {item["kind"], item["up"].dump(), item["message"],
                          item.value("certExpires", "")};
  EXPECT_EQ(got, expected);

  const std::string prom = dir.path() + "/report.prom";
  const auto p = vxtest::runProgram(check, {"--config", ini, "--prometheus", "--output", prom});
  EXPECT_EQ(p.exitCode, 2) << p.err;
  std::map<std::string, double> certs, up;
  // An expiry sample exists only where a certificate was verified, so Plain, Expired and disk have
  // none. ImportStatus has no vexilor_up because its source worked and its sensor disk stands in
  // its place.
  for (const auto& s : vxtest::parsePrometheus(prom)) {
    const std::string title = s[3].value("title", "");
    if (s[2] == "vexilor_cert_expiry_timestamp_seconds") {
      EXPECT_EQ(s[3].value("group", ""), "Shop");
      certs[title] = s[4].get<double>();
    }
    if (s[2] == "vexilor_up") up[title] = s[4].get<double>();
  }
  EXPECT_EQ(certs, (std::map<std::string, double>{{"Home", double(year.notAfter)},
                                                  {"Soon", double(soon.notAfter)},
                                                  {"Hop", double(year.notAfter)},
                                                  {"Alive", double(soon.notAfter)},
                                                  {"ImportStatus", double(year.notAfter)}}));
  EXPECT_EQ(up, (std::map<std::string, double>{{"Home", 1},
                                               {"Soon", 0},
                                               {"Plain", 0},
                                               {"Hop", 1},
                                               {"Expired", 0},
                                               {"Alive", 0},
                                               {"disk", 1}}));

  // With the warning off, the certificate near its end is only reported.
  const std::string quiet = dir.write(
      "quiet.ini", "[Options]\nCertWarnDays=0\n[Shop]\nPage1=Soon;" + soonServer.url("/page") +
                       "\nServer1=Alive;" + soonServer.url("/alive") + "\n");
  // With CertWarnDays=0, the 3-day certificate no longer makes anything down, so the run exits 0.
  // certExpires is still given.
  const auto q = vxtest::runProgram(check, {"--config", quiet, "--json"});
  EXPECT_EQ(q.exitCode, 0) << q.out;
  const auto report = nlohmann::json::parse(q.out);  // kept: the loop reads into it
  for (const auto& item : report["items"]) {
    EXPECT_EQ(item["up"], true) << item.dump();
    EXPECT_EQ(item["certExpires"], soonDate);
  }
}

}  // namespace
