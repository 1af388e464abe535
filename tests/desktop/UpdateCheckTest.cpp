// The update check against real HTTPS and HTTP servers on 127.0.0.1, with the
// message boxes and the start of the updater recorded, and updaters signed
// with Ed25519 keys made for the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "probe/HttpGet.h"
#include "desktop/UpdateCheck.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// libcurl's process-wide set-up, once, before any request.
const bool gHttpReady = [] {
  httpGlobalInit();
  return true;
}();

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void runOpenssl(const std::vector<std::string>& args) {
  const auto run = vxtest::runProgram("/usr/bin/openssl", args);
  if (run.exitCode != 0) throw std::runtime_error("openssl failed: " + run.err);
}

// A test CA, a server certificate it signed for 127.0.0.1, and a self-signed
// certificate for 127.0.0.1 that the CA does not vouch for. Made once.
struct Certificates {
  vxtest::TempDir dir;
  std::string caFile, serverCert, serverKey, selfCert, selfKey;

  Certificates() {
    const std::string d = dir.path() + "/";
    caFile = d + "ca.pem";
    serverCert = d + "server.pem";
    serverKey = d + "server.key";
    selfCert = d + "self.pem";
    selfKey = d + "self.key";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    runOpenssl(with({"req", "-x509"}, with(ecKey, {"-keyout", d + "ca.key", "-out", caFile, "-days",
                                                   "2", "-subj", "/CN=Vexilor Test CA", "-addext",
                                                   "basicConstraints=critical,CA:TRUE", "-addext",
                                                   "keyUsage=critical,keyCertSign"})));
    runOpenssl(with({"req", "-new"}, with(ecKey, {"-keyout", serverKey, "-out", d + "server.csr",
                                                  "-subj", "/CN=127.0.0.1"})));
    const std::string ext = dir.write("server.ext",
                                      "subjectAltName=IP:127.0.0.1\n"
                                      "basicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n");
    runOpenssl({"x509", "-req", "-in", d + "server.csr", "-CA", caFile, "-CAkey", d + "ca.key",
                "-set_serial", "2", "-days", "2", "-extfile", ext, "-out", serverCert});
    runOpenssl(with({"req", "-x509"},
                    with(ecKey, {"-keyout", selfKey, "-out", selfCert, "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})));
  }

  static const Certificates& get() {
    static const Certificates certificates;
    return certificates;
  }
};

// Two Ed25519 key pairs: the update service's and another one; their public
// keys as the setting takes them (raw, base64).
struct SigningKeys {
  vxtest::TempDir dir;
  std::string serviceKey, otherKey, servicePublic, otherPublic;

  SigningKeys() {
    serviceKey = dir.path() + "/service.key";
    otherKey = dir.path() + "/other.key";
    servicePublic = make(serviceKey);
    otherPublic = make(otherKey);
  }
  // A raw 64-byte signature of data with the key file.
  std::string sign(const std::string& keyFile, const std::string& data) const {
    const std::string in = dir.write("message", data);
    const std::string out = dir.path() + "/message.sig";
    runOpenssl({"pkeyutl", "-sign", "-rawin", "-inkey", keyFile, "-in", in, "-out", out});
    return readFile(out);
  }
  static const SigningKeys& get() {
    static const SigningKeys keys;
    return keys;
  }

 private:
  std::string make(const std::string& keyFile) {
    runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", keyFile});
    const std::string der = keyFile + ".pub.der";
    runOpenssl({"pkey", "-in", keyFile, "-pubout", "-outform", "DER", "-out", der});
    const std::string spki = readFile(der);
    // The raw key is the last 32 bytes of the SubjectPublicKeyInfo.
    return QByteArray::fromStdString(spki.substr(spki.size() - 32)).toBase64().toStdString();
  }
};

// An HTTPS server on 127.0.0.1 that records the request targets it answers.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key) : m_server(cert.c_str(), key.c_str()) {
    if (!m_server.is_valid()) throw std::runtime_error("TLS test server has no valid certificate");
  }
  ~TlsServer() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  void get(const std::string& path, std::function<void(httplib::Response&)> handler) {
    m_server.Get(path, [this, handler](const httplib::Request& rq, httplib::Response& rs) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_targets.push_back(rq.target);
      }
      handler(rs);
    });
  }
  void serve(const std::string& path, const std::string& body, int status = 200) {
    get(path, [body, status](httplib::Response& rs) {
      rs.status = status;
      rs.set_content(body, "application/octet-stream");
    });
  }
  void start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("TLS test server could not bind");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_targets;
  }
  int hits(const std::string& path) const {
    int n = 0;
    for (const auto& t : targets()) n += t.substr(0, t.find('?')) == path;
    return n;
  }

 private:
  httplib::SSLServer m_server;
  std::thread m_thread;
  int m_port = 0;
  mutable std::mutex m_lock;
  std::vector<std::string> m_targets;
};

// Records every message as "kind [buttons]: text", and whether the busy
// cursor was still up while it was shown.
class RecordingPrompt : public UpdatePrompt {
 public:
  QMessageBox::StandardButton answerToOffer = QMessageBox::Yes;
  std::function<void()> onAsk;
  std::vector<std::string> asked;
  bool busyWhileAsked = false;

  QMessageBox::StandardButton ask(PromptKind kind, const QString& text,
                                  QMessageBox::StandardButtons buttons) override {
    static const char* const kinds[] = {"warning", "information", "question", "critical"};
    std::string shown = kinds[static_cast<int>(kind)];
    shown += buttons == (QMessageBox::Yes | QMessageBox::No) ? " [Yes No]"
             : buttons == QMessageBox::Ok                    ? " [OK]"
                                                             : " [other]";
    asked.push_back(shown + ": " + text.toStdString());
    busyWhileAsked |= QGuiApplication::overrideCursor() != nullptr;
    if (onAsk) onAsk();
    return kind == PromptKind::Question ? answerToOffer : QMessageBox::Ok;
  }
};

class RecordingLauncher : public UpdaterLauncher {
 public:
  bool result = true;
  std::vector<std::string> started;
  bool start(const std::string& updaterPath) override {
    started.push_back(updaterPath);
    return result;
  }
};

const std::string kFailedCheck = "warning [OK]: Error when checking for a new version: ";
const std::string kUpToDate = "information [OK]: You are using the latest version of Vexilor.";
const std::string kDownloadFailed = "critical [OK]: Downloading failed: ";
std::string offer(const std::string& latest) {
  return "question [Yes No]: Found new version " + latest + ". Do you want to upgrade?";
}

// Whether a message matches what a table expects: the text itself, or with a
// "*" a text that begins with what is before it, holds what is after it and
// says something in between (a reason that names a port or a library's words).
bool matches(const std::string& expected, const std::string& shown) {
  const auto star = expected.find('*');
  if (star == std::string::npos) return expected == shown;
  const std::string head = expected.substr(0, star), tail = expected.substr(star + 1);
  return shown.size() > head.size() && shown.compare(0, head.size(), head) == 0 &&
         shown.find(tail, head.size()) != std::string::npos;
}
void expectMessages(const std::vector<std::string>& shown,
                    const std::vector<std::string>& expected) {
  bool same = shown.size() == expected.size();
  for (std::size_t i = 0; same && i < shown.size(); ++i) same = matches(expected[i], shown[i]);
  EXPECT_TRUE(same) << "shown:\n  " << ::testing::PrintToString(shown) << "\nexpected:\n  "
                    << ::testing::PrintToString(expected);
}

// Bytes of a program, NUL and line breaks included.
constexpr char kUpdaterText[] = "#!/bin/sh\r\n\0\x01\xFF updater\n";
const std::string kUpdaterBytes(kUpdaterText, sizeof kUpdaterText - 1);

// Runs a started check's event loop until it has finished; false when it
// did not within 20 s.
bool waitUntilFinished(UpdateCheck& check) {
  if (!check.running()) return true;
  QEventLoop loop;
  QObject::connect(&check, &UpdateCheck::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
  return !check.running();
}

}  // namespace

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest()
      : m_certs(Certificates::get()),
        m_keys(SigningKeys::get()),
        m_service(m_certs.serverCert, m_certs.serverKey),
        m_caEnv("CURL_CA_BUNDLE", m_certs.caFile),
        m_keyEnv("VEXILOR_UPDATE_KEY", m_keys.servicePublic) {
    m_service.get("/app/update", [this](httplib::Response& rs) {
      std::lock_guard<std::mutex> lock(m_replyLock);
      rs.set_content(m_reply, "application/json");
    });
    const std::string good = m_keys.sign(m_keys.serviceKey, kUpdaterBytes);
    m_service.serve("/updater", kUpdaterBytes);
    m_service.serve("/updater.sig", good);
    // Signed with a key that is not the service's.
    m_service.serve("/otherkey", kUpdaterBytes);
    m_service.serve("/otherkey.sig", m_keys.sign(m_keys.otherKey, kUpdaterBytes));
    // The service's signature of these bytes, over other bytes.
    m_service.serve("/changed", kUpdaterBytes + "\n");
    m_service.serve("/changed.sig", good);
    std::string flipped = good;
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    m_service.serve("/flipped", kUpdaterBytes);
    m_service.serve("/flipped.sig", flipped);
    m_service.serve("/short", kUpdaterBytes);
    m_service.serve("/short.sig", good.substr(0, 63));
    m_service.serve("/unsigned", kUpdaterBytes);
    m_service.serve("/missing", "not here", 404);
    m_service.serve("/big", std::string(kHttpMaxBodyBytes + 1, 'x'));
    m_service.get("/moved", [](httplib::Response& rs) {
      rs.status = 302;
      rs.set_header("Location", "/updater");
      rs.set_content("moved", "text/plain");
    });
    m_service.start();
    m_plain.serve("/app/update", R"({"status":"OK"})");
    m_plain.serve("/updater", kUpdaterBytes, 200, "application/octet-stream");
    m_plain.start();
    m_serviceEnv.emplace("VEXILOR_UPDATE_URL", m_service.url(""));
  }

  void setReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(m_replyLock);
    m_reply = reply;
  }
  // An offer of version 2.0 whose updater is at url.
  static std::string offerReply(const std::string& url) {
    return R"({"status":"OK","current":"1.0","latest":"2.0","update":")" + url + "\"}";
  }
  std::string folder() const { return m_folder.path() + "/"; }
  std::string updaterPath() const { return m_folder.path() + "/vexilor-update"; }

  // One whole check from a program in folder (the test's own by default).
  void runCheck(const std::string& versionText = "1.2.3.4", std::string in = {},
                std::optional<bool> packageManaged = std::nullopt) {
    UpdateCheck check(versionText, in.empty() ? folder() : in, m_prompt, m_launcher);
    if (packageManaged) check.setPackageManaged(*packageManaged);
    ASSERT_TRUE(check.start());
    ASSERT_TRUE(waitUntilFinished(check));
  }
  std::vector<std::string> namesInFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_folder.path()))
      names.push_back(e.path().filename());
    return names;
  }

  const Certificates& m_certs;
  const SigningKeys& m_keys;
  TlsServer m_service;
  vxtest::HttpServer m_plain;
  vxtest::ScopedEnv m_caEnv;
  vxtest::ScopedEnv m_keyEnv;
  std::optional<vxtest::ScopedEnv> m_serviceEnv;
  vxtest::TempDir m_folder;
  RecordingPrompt m_prompt;
  RecordingLauncher m_launcher;
  std::mutex m_replyLock;
  std::string m_reply;
};

TEST_F(UpdateCheckTest, RepliesAndWhatTheUserIsTold) {
  enum class Old { Kept, Deleted };
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> told;
    Old old;
    QMessageBox::StandardButton answer;
    std::string serviceUrl;  // "" = the test service
    Case(const char* n, std::string r, std::vector<std::string> t, Old o = Old::Kept,
         QMessageBox::StandardButton a = QMessageBox::Yes, std::string s = {})
        : name(n), reply(std::move(r)), told(std::move(t)), old(o), answer(a), serviceUrl(s) {}
  };
  TlsServer selfSigned(m_certs.selfCert, m_certs.selfKey);
  selfSigned.serve("/app/update", R"({"status":"OK"})");
  selfSigned.start();
  const vxtest::ClosedPort closedPort;
  const std::string closed = "https://127.0.0.1:" + closedPort.text();
  const std::string notUnderstood = kFailedCheck + "the update service's reply is not understood";
  const Case cases[] = {
      {"same versions, whatever the client sent",
       R"({"status":"OK","current":"9.9.9.9","latest":"9.9.9.9","update":")" +
           m_service.url("/updater") + "\"}",
       {kUpToDate}},
      {"current and latest missing", R"({"status":"OK"})", {kUpToDate}},
      {"text after the first value is ignored",
       R"({"status":"OK","current":"1","latest":"1"} {"status":"bad" trailing)",
       {kUpToDate}},
      {"a lower latest is still offered; No keeps the old updater",
       R"({"status":"OK","current":"2.0","latest":"1.0","update":")" + m_service.url("/updater") +
           "\"}",
       {offer("1.0")},
       Old::Kept,
       QMessageBox::No},
      {"status in other letter case",
       R"({"status":"ok","current":"1","latest":"2"})",
       {kFailedCheck + "the update service answered \"ok\""}},
      {"status missing", R"({"current":"1","latest":"2"})", {notUnderstood}},
      {"a member that is not text", R"({"status":"OK","current":1,"latest":2})", {notUnderstood}},
      {"empty body", "", {notUnderstood}},
      {"not JSON", "<html>Service Unavailable</html>", {notUnderstood}},
      {"no reply", "", {kFailedCheck + "*" + closedPort.text()}, Old::Kept, QMessageBox::Yes,
       closed},
      {"service over plain HTTP", "", {kFailedCheck + "*http"}, Old::Kept, QMessageBox::Yes,
       m_plain.url("")},
      {"service certificate not from a trusted CA",
       "",
       {kFailedCheck + "*certificate"},
       Old::Kept,
       QMessageBox::Yes,
       selfSigned.url("")},
      {"no update member",
       R"({"status":"OK","current":"1.0","latest":"2.0"})",
       {offer("2.0"), kDownloadFailed + "the reply names no updater"},
       Old::Deleted},
      {"update over plain HTTP",
       offerReply(m_plain.url("/updater")),
       {offer("2.0"),
        kDownloadFailed + "the updater's address " + m_plain.url("/updater") + " is not https"},
       Old::Deleted},
      {"download answered 404",
       offerReply(m_service.url("/missing")),
       {offer("2.0"), kDownloadFailed + "*404"},
       Old::Deleted},
      {"download redirected",
       offerReply(m_service.url("/moved")),
       {offer("2.0"), kDownloadFailed + "*302"},
       Old::Deleted},
      {"download over the size cap",
       offerReply(m_service.url("/big")),
       {offer("2.0"), kDownloadFailed + "*"},
       Old::Deleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_folder.write("vexilor-update", "old updater");
    setReply(c.reply);
    m_prompt = RecordingPrompt();
    m_prompt.answerToOffer = c.answer;
    {
      vxtest::ScopedEnv service("VEXILOR_UPDATE_URL",
                                 c.serviceUrl.empty() ? m_service.url("") : c.serviceUrl);
      runCheck();
    }
    expectMessages(m_prompt.asked, c.told);
    EXPECT_FALSE(m_prompt.busyWhileAsked);
    if (c.old == Old::Kept)
      EXPECT_EQ(readFile(updaterPath()), "old updater");
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(updaterPath())));
  }
  EXPECT_TRUE(m_launcher.started.empty());
  for (const auto& e : fs::directory_iterator(m_folder.path()))
    EXPECT_EQ(e.path().filename(), "vexilor-update") << "left behind";
  EXPECT_EQ(m_plain.hits("/app/update"), 0);
  EXPECT_EQ(m_plain.hits("/updater"), 0);
  EXPECT_EQ(selfSigned.hits("/app/update"), 0);
  EXPECT_EQ(m_service.hits("/updater"), 0) << "redirect followed";
}

TEST_F(UpdateCheckTest, AcceptedOfferWithAGoodSignatureReplacesTheUpdaterAndStartsIt) {
  m_folder.write("vexilor-update", "old updater");
  setReply(offerReply(m_service.url("/updater")));
  runCheck();
  EXPECT_EQ(m_prompt.asked, std::vector<std::string>{offer("2.0")});
  EXPECT_FALSE(m_prompt.busyWhileAsked);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(readFile(updaterPath()), kUpdaterBytes);
  struct stat st {};
  ASSERT_EQ(::stat(updaterPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(m_launcher.started, std::vector<std::string>{updaterPath()});
  EXPECT_EQ(m_service.hits("/updater.sig"), 1);
  EXPECT_EQ(namesInFolder(), std::vector<std::string>{"vexilor-update"});
}

TEST_F(UpdateCheckTest, DownloadWithoutTheServicesSignatureIsRefused) {
  const std::string mismatch = kDownloadFailed + "the signature does not match the update service's key";
  struct Case {
    const char* name;
    std::string path;
    std::string key;  // the setting; "" = the service's public key
    std::string told;
  };
  const Case cases[] = {
      {"signed with another key", "/otherkey", "", mismatch},
      {"the setting names another key", "/updater", m_keys.otherPublic, mismatch},
      {"signature of other bytes", "/changed", "", mismatch},
      {"one bit of the signature changed", "/flipped", "", mismatch},
      {"signature cut short", "/short", "", kDownloadFailed + "the signature is not an Ed25519 signature"},
      {"no signature beside it", "/unsigned", "", kDownloadFailed + "no signature: *404"},
      {"key setting that is no key", "/updater", "bm90IGEga2V5",
       kDownloadFailed + "the update key is not a base64-encoded Ed25519 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_folder.write("vexilor-update", "old updater");
    setReply(offerReply(m_service.url(c.path)));
    m_prompt = RecordingPrompt();
    vxtest::ScopedEnv key("VEXILOR_UPDATE_KEY", c.key.empty() ? m_keys.servicePublic : c.key);
    runCheck();
    expectMessages(m_prompt.asked, {offer("2.0"), c.told});
    EXPECT_FALSE(fs::exists(fs::symlink_status(updaterPath()))) << "unsigned updater kept";
    EXPECT_TRUE(namesInFolder().empty());
  }
  EXPECT_TRUE(m_launcher.started.empty());
}

TEST_F(UpdateCheckTest, PackageManagedCopyIsOnlyToldHowToUpdate) {
  // A program in /usr/bin, as the package manager installs it: it never
  // downloads nor starts anything, and says where the update comes from.
  setReply(offerReply(m_service.url("/updater")));
  runCheck("1.2.3.4", "/usr/bin/");
  expectMessages(m_prompt.asked,
                 {"information [OK]: Version 2.0 of Vexilor is available. This copy was installed "
                  "by the package manager: update it there*apt"});
  EXPECT_EQ(m_service.hits("/updater"), 0);
  EXPECT_EQ(m_service.hits("/app/update"), 1);
  EXPECT_TRUE(m_launcher.started.empty());

  m_prompt = RecordingPrompt();
  setReply(R"({"status":"OK","current":"2.0","latest":"2.0"})");
  runCheck("1.2.3.4", "/usr/bin/");
  EXPECT_EQ(m_prompt.asked, std::vector<std::string>{kUpToDate});
}

TEST(InstalledByPackageManager, FolderUnderUsrOrNotWritable) {
  vxtest::TempDir tmp;
  const std::string own = tmp.path() + "/bin";
  fs::create_directories(own);
  const std::string locked = tmp.path() + "/locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink("/usr/bin", tmp.path() + "/link-to-usr");
  EXPECT_TRUE(installedByPackageManager("/usr/bin/"));
  EXPECT_TRUE(installedByPackageManager("/usr/local/bin"));
  EXPECT_TRUE(installedByPackageManager(tmp.path() + "/link-to-usr/"));
  EXPECT_FALSE(installedByPackageManager(own + "/"));
  EXPECT_FALSE(installedByPackageManager("/usr/../" + own.substr(1)));
  // Root may write anywhere: the permission bits only hold for others.
  if (::geteuid() != 0) {
    EXPECT_TRUE(installedByPackageManager(locked));
  }
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(UpdateCheckTest, WindowKeepsWorkingWhileTheServiceHangs) {
  // A service whose accept queue is full: the connection gets no answer
  // until the connect time-out.
  vxtest::ShortHttpLimits limits({2000, 3000});
  vxtest::TcpListener hanging;
  hanging.stopAnswering();
  vxtest::ScopedEnv service("VEXILOR_UPDATE_URL", "https://127.0.0.1:" + hanging.portText());
  UpdateCheck check("1.2.3.4", folder(), m_prompt, m_launcher);
  UpdateCheck other("1.2.3.4", folder(), m_prompt, m_launcher);

  // Timer events on the GUI thread for the first second from the click on,
  // while the request hangs: a start that waited for the reply would let
  // one late tick through at most.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(check.start());
  EXPECT_FALSE(check.start()) << "a second request while one runs";
  EXPECT_FALSE(other.start()) << "a second check of the program while one runs";
  while (clock.elapsed() < 1000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  timer.stop();
  EXPECT_TRUE(check.running());
  EXPECT_GE(ticks, 30) << "the GUI thread was held";
  EXPECT_TRUE(m_prompt.asked.empty());

  ASSERT_TRUE(waitUntilFinished(check));
  // libcurl words a connect time-out in more than one way ("Connection
  // timeout after ...", "... Timeout was reached", "timed out"): the box
  // says that it failed and that time ran out.
  ASSERT_EQ(m_prompt.asked.size(), 1u);
  const std::string shown = m_prompt.asked[0];
  EXPECT_EQ(shown.rfind(kFailedCheck, 0), 0u) << shown;
  EXPECT_NE(QString::fromStdString(shown).toLower().indexOf(QStringLiteral("time")), -1) << shown;
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(other.start()) << "a new check once the last has ended";
  ASSERT_TRUE(waitUntilFinished(other));
}

TEST_F(UpdateCheckTest, RequestCarriesTheProductAndTheVersion) {
  setReply(R"({"status":"OK"})");
  runCheck("7.0.1.2");
  {
    // A base address with a trailing slash gives the same path.
    vxtest::ScopedEnv service("VEXILOR_UPDATE_URL", m_service.url("/"));
    runCheck("0");
  }
  EXPECT_EQ(m_service.targets(),
            (std::vector<std::string>{"/app/update?App=Vexilor&Version=7.0.1.2",
                                      "/app/update?App=Vexilor&Version=0"}));
}

TEST_F(UpdateCheckTest, OldUpdaterThatCannotBeDeletedStopsBeforeTheDownload) {
  m_folder.write("vexilor-update/inside", "a folder in the updater's place");
  setReply(offerReply(m_service.url("/updater")));
  runCheck();
  EXPECT_EQ(m_prompt.asked,
            (std::vector<std::string>{offer("2.0"),
                                      "critical [OK]: Cannot delete file " + updaterPath()}));
  EXPECT_EQ(m_service.hits("/updater"), 0);
  EXPECT_TRUE(m_launcher.started.empty());
}

TEST_F(UpdateCheckTest, UnwritableFolderIsReportedWithThePath) {
  // A folder that does not exist fails for every user, root included.
  setReply(offerReply(m_service.url("/updater")));
  const std::string missing = m_folder.path() + "/missing/";
  runCheck("1.2.3.4", missing, false);
  EXPECT_EQ(m_prompt.asked, (std::vector<std::string>{
                                offer("2.0"), "critical [OK]: Cannot create file " + missing +
                                                  "vexilor-update: No such file or directory."}));
  EXPECT_TRUE(m_launcher.started.empty());
}

TEST_F(UpdateCheckTest, UpdaterThatCannotBeStartedIsReported) {
  setReply(offerReply(m_service.url("/updater")));
  m_launcher.result = false;
  runCheck();
  EXPECT_EQ(m_prompt.asked,
            (std::vector<std::string>{offer("2.0"), "critical [OK]: The updater " + updaterPath() +
                                                        " could not be started: pkexec is missing "
                                                        "or failed to start."}));
}

TEST_F(UpdateCheckTest, SecondCheckWhileAMessageIsShownDoesNothing) {
  setReply(R"({"status":"OK"})");
  RecordingPrompt innerPrompt;
  bool innerStarted = true;
  m_prompt.onAsk = [&] {
    UpdateCheck inner("1.2.3.4", folder(), innerPrompt, m_launcher);
    innerStarted = inner.start();
  };
  runCheck();
  EXPECT_EQ(m_prompt.asked, std::vector<std::string>{kUpToDate});
  EXPECT_FALSE(innerStarted);
  EXPECT_TRUE(innerPrompt.asked.empty());
  EXPECT_EQ(m_service.hits("/app/update"), 1);
}

TEST(UpdateKey, EnvironmentOverridesTheMakersKey) {
  {
    vxtest::ScopedEnv unset("VEXILOR_UPDATE_KEY", "");
    EXPECT_EQ(updateKeyText(), "HEnq11CGlYVPdIsC93ZcGKV8wn4O5gK4hCuNUGEllBw=");
  }
  vxtest::ScopedEnv set("VEXILOR_UPDATE_KEY", "abc=");
  EXPECT_EQ(updateKeyText(), "abc=");
}

TEST(UpdateServiceUrl, EnvironmentOverridesTheMakersService) {
  {
    vxtest::ScopedEnv unset("VEXILOR_UPDATE_URL", "");
    EXPECT_EQ(updateServiceUrl(), "https://www.tallomir.example");
  }
  vxtest::ScopedEnv set("VEXILOR_UPDATE_URL", "https://updates.test:8443");
  EXPECT_EQ(updateServiceUrl(), "https://updates.test:8443");
}

// Waits up to ten seconds for pred; the bound only keeps a broken run from hanging.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(PkexecLauncher, StartsPkexecFromThePathWithOneArgumentAndReapsIt) {
  vxtest::TempDir bin;
  const std::string args = bin.path() + "/args";
  // A stand-in that writes its argument count and arguments, one per line.
  const std::string standIn =
      bin.write("pkexec", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + args + ".tmp' && mv '" +
                              args + ".tmp' '" + args + "'\n");
  ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
  // Spaces and shell syntax in the path would be split or run by a shell.
  const std::string pwned = bin.path() + "/pwned";
  const std::string updater = bin.path() + "/an $(touch " + pwned + "); folder/vexilor-update";
  PkexecLauncher launcher;
  {
    vxtest::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    ASSERT_TRUE(launcher.start(updater));
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
  EXPECT_EQ(readFile(args), "1\n" + updater + "\n");
  EXPECT_FALSE(fs::exists(pwned));
  const std::string proc = "/proc/" + std::to_string(launcher.lastPid());
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "pkexec left as a zombie";

  vxtest::TempDir empty;
  vxtest::ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(launcher.start(updater));
}

TEST(MessageBoxPrompt, ShowsKindTextAndButtonsAndReturnsTheChoice) {
  struct Row {
    PromptKind kind;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton press;
  };
  const Row rows[] = {
      {PromptKind::Warning, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok},
      {PromptKind::Information, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok},
      {PromptKind::Question, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
       QMessageBox::No},
      {PromptKind::Question, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
       QMessageBox::Yes},
      {PromptKind::Critical, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QMessageBox::StandardButtons buttons;
    // Answers the box once it is up.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      icon = box->icon();
      text = box->text();
      buttons = box->standardButtons();
      box->button(r.press)->click();
    });
    answer.start(5);
    MessageBoxPrompt prompt;
    EXPECT_EQ(prompt.ask(r.kind, "Some text", r.buttons), r.press);
    EXPECT_EQ(icon, r.icon);
    EXPECT_EQ(text, "Some text");
    EXPECT_EQ(buttons, r.buttons);
  }
}
