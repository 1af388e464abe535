// The update check against real HTTPS and HTTP servers on 127.0.0.1, with the
// message boxes recorded, manifests signed with Ed25519 keys made for the
// test, and updaters that are shell scripts run for real where it matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
  std::string serviceKey, otherKey, servicePublic, otherPublic, otherPem;

  SigningKeys() {
    serviceKey = dir.path() + "/service.key";
    otherKey = dir.path() + "/other.key";
    servicePublic = make(serviceKey);
    otherPublic = make(otherKey);
    const std::string pem = dir.path() + "/other.pub.pem";
    runOpenssl({"pkey", "-in", otherKey, "-pubout", "-out", pem});
    otherPem = readFile(pem);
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
  // Serves the files put below "/f/"; others are 404.
  void serveFiles() {
    m_server.Get(R"(/f/.+)", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_targets.push_back(rq.target);
      const auto it = m_files.find(rq.path);
      if (it == m_files.end()) {
        rs.status = 404;
        rs.set_content("not here", "text/plain");
        return;
      }
      rs.status = it->second.status;
      if (rs.status == 302) rs.set_header("Location", "/f/updater");
      rs.set_content(it->second.body, "application/octet-stream");
    });
  }
  // Serves body at path below "/f/"; a 302 leads to "/f/updater".
  void put(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_files[path] = {body, status};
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
  struct File {
    std::string body;
    int status = 200;
  };
  std::map<std::string, File> m_files;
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


// Records what it was asked to start: the bytes behind the descriptor, its
// seals and the folder argument.
class RecordingLauncher : public UpdaterLauncher {
 public:
  std::string result;  // "" = started
  struct Start {
    std::string bytes;
    int seals = 0;
    std::string folder;
  };
  std::vector<Start> started;
  std::string start(int fd, const std::string& folder) override {
    Start s;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
      s.bytes.append(buffer, static_cast<std::size_t>(n));
    s.seals = ::fcntl(fd, F_GET_SEALS);
    s.folder = folder;
    started.push_back(s);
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

std::string sha256Hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

constexpr char kFuture[] = "2099-01-01T00:00:00Z";

// A manifest as the update service signs it.
struct Manifest {
  std::string version = "2.0.0";
  std::string arch = updateArchitecture();
  std::string sha256 = sha256Hex(kUpdaterBytes);
  std::string expires = kFuture;
  std::string app = "Vexilor";
  std::string text() const {
    return R"({"app":")" + app + R"(","version":")" + version + R"(","arch":")" + arch +
           R"(","sha256":")" + sha256 + R"(","expires":")" + expires + "\"}";
  }
};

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
        m_caEnv("CURL_CA_BUNDLE", m_certs.caFile) {
    m_service.get("/app/update", [this](httplib::Response& rs) {
      std::lock_guard<std::mutex> lock(m_replyLock);
      rs.set_content(m_reply, "application/json");
    });
    m_service.serveFiles();
    publish("/f/updater", kUpdaterBytes, Manifest().text());
    m_service.start();
    m_plain.serve("/app/update", R"({"status":"OK"})");
    m_plain.serve("/updater", kUpdaterBytes, 200, "application/octet-stream");
    m_plain.start();
    m_serviceEnv.emplace("VEXILOR_UPDATE_URL", m_service.url(""));
  }

  // Puts an updater at path, its manifest beside it and the manifest's
  // signature made with signingKey ("" = the service's key).
  void publish(const std::string& path, const std::string& bytes, const std::string& manifest,
               std::string signingKey = {}) {
    m_service.put(path, bytes);
    m_service.put(path + ".manifest", manifest);
    m_service.put(path + ".manifest.sig",
                  m_keys.sign(signingKey.empty() ? m_keys.serviceKey : signingKey, manifest));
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
  std::string keyFile() const { return m_etc.path() + "/update-key.pub"; }

  // A check of a program in folder (the test's own by default) whose
  // built-in key is the test service's and whose key file is the test's.
  std::unique_ptr<UpdateCheck> makeCheck(const std::string& versionText, const std::string& in,
                                         UpdaterLauncher& launcher) {
    auto check = std::make_unique<UpdateCheck>(versionText, in, m_prompt, launcher);
    check->setBuiltInKey(m_keys.servicePublic);
    check->setKeyFile(keyFile());
    return check;
  }
  // One whole check.
  void runCheck(const std::string& versionText = "1.2.3.4", std::string in = {},
                std::optional<bool> packageManaged = std::nullopt,
                UpdaterLauncher* launcher = nullptr) {
    auto check = makeCheck(versionText, in.empty() ? folder() : in,
                           launcher ? *launcher : m_launcher);
    if (packageManaged) check->setPackageManaged(*packageManaged);
    ASSERT_TRUE(check->start());
    ASSERT_TRUE(waitUntilFinished(*check));
  }
  std::vector<std::string> namesInFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_folder.path()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  const Certificates& m_certs;
  const SigningKeys& m_keys;
  TlsServer m_service;
  vxtest::HttpServer m_plain;
  vxtest::ScopedEnv m_caEnv;
  std::optional<vxtest::ScopedEnv> m_serviceEnv;
  vxtest::TempDir m_folder;
  vxtest::TempDir m_etc;
  RecordingPrompt m_prompt;
  RecordingLauncher m_launcher;
  std::mutex m_replyLock;
  std::string m_reply;
};

TEST_F(UpdateCheckTest, RepliesAndWhatTheUserIsTold) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> told;
    std::string serviceUrl = {};  // "" = the test service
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
           m_service.url("/f/updater") + "\"}",
       {kUpToDate}},
      {"current and latest missing", R"({"status":"OK"})", {kUpToDate}},
      {"text after the first value is ignored",
       R"({"status":"OK","current":"1","latest":"1"} {"status":"bad" trailing)",
       {kUpToDate}},
      {"status in other letter case",
       R"({"status":"ok","current":"1","latest":"2"})",
       {kFailedCheck + "the update service answered \"ok\""}},
      {"status missing", R"({"current":"1","latest":"2"})", {notUnderstood}},
      {"a member that is not text", R"({"status":"OK","current":1,"latest":2})", {notUnderstood}},
      {"empty body", "", {notUnderstood}},
      {"not JSON", "<html>Service Unavailable</html>", {notUnderstood}},
      {"no reply", "", {kFailedCheck + "*" + closedPort.text()}, closed},
      {"service over plain HTTP", "", {kFailedCheck + "*http"}, m_plain.url("")},
      {"service certificate not from a trusted CA",
       "",
       {kFailedCheck + "*certificate"},
       selfSigned.url("")},
      {"no update member",
       R"({"status":"OK","current":"1.0","latest":"2.0"})",
       {kFailedCheck + "the reply names no updater"}},
      {"update over plain HTTP",
       offerReply(m_plain.url("/updater")),
       {kFailedCheck + "the updater's address " + m_plain.url("/updater") + " is not https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setReply(c.reply);
    m_prompt = RecordingPrompt();
    {
      vxtest::ScopedEnv service("VEXILOR_UPDATE_URL",
                                 c.serviceUrl.empty() ? m_service.url("") : c.serviceUrl);
      runCheck();
    }
    expectMessages(m_prompt.asked, c.told);
    EXPECT_FALSE(m_prompt.busyWhileAsked);
  }
  EXPECT_TRUE(m_launcher.started.empty());
  EXPECT_TRUE(namesInFolder().empty());
  EXPECT_EQ(m_plain.hits("/app/update"), 0);
  EXPECT_EQ(m_plain.hits("/updater"), 0);
  EXPECT_EQ(selfSigned.hits("/app/update"), 0);
  EXPECT_EQ(m_service.hits("/f/updater"), 0);
}

TEST_F(UpdateCheckTest, OnlyASignedManifestForANewerVersionHereAndNowIsOffered) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string told;  // "" = the offer of version `offered` (answered No)
    std::string runningVersion = "1.2.3.4";
    std::string offered = "2.0.0";
    std::string signingKey = {};  // "" = the service's
    std::string signedText = {};  // "" = the manifest itself
    bool withSignature = true;
  };
  Manifest expired, otherArch, older, same, numeric, otherApp, badDate, badSha;
  expired.expires = "2020-01-01T00:00:00Z";
  otherArch.arch = updateArchitecture() == "x86_64" ? "aarch64" : "x86_64";
  older.version = "1.2.3";
  same.version = "1.2.3.4";
  numeric.version = "1.10";
  otherApp.app = "Other";
  badDate.expires = "2099-02-30T00:00:00Z";
  badSha.sha256 = "abc";
  const std::string good = Manifest().text();
  const std::string mismatch = kFailedCheck + "the signature does not match the update service's key";
  const Case cases[] = {
      {"newer, here and not expired", good, ""},
      {"versions compare by number", numeric.text(), "", "1.9", "1.10"},
      {"expired", expired.text(),
       kFailedCheck + "the update manifest expired on 2020-01-01T00:00:00Z"},
      {"another architecture", otherArch.text(),
       kFailedCheck + "the update manifest is for the " + otherArch.arch +
           " architecture, this program for " + updateArchitecture()},
      {"an older version replayed", older.text(),
       kFailedCheck + "the update manifest offers version 1.2.3, which is older than this version "
                      "1.2.3.4"},
      {"the running version", same.text(), kUpToDate},
      {"another program", otherApp.text(),
       kFailedCheck + "the update manifest is for another program (Other)"},
      {"a date that does not exist", badDate.text(), kFailedCheck + "*expiry date"},
      {"no SHA-256", badSha.text(), kFailedCheck + "*SHA-256"},
      {"not JSON", "version=3.0", kFailedCheck + "the update manifest is not understood"},
      {"signed with another key", good, mismatch, "1.2.3.4", "", m_keys.otherKey},
      {"signature of another manifest", good, mismatch, "1.2.3.4", "", "", older.text()},
      {"no signature", good, kFailedCheck + "no signature of the update manifest: *404", "1.2.3.4",
       "", "", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f/case" + std::to_string(++n);
    m_service.put(path, kUpdaterBytes);
    m_service.put(path + ".manifest", c.manifest);
    if (c.withSignature)
      m_service.put(path + ".manifest.sig",
                    m_keys.sign(c.signingKey.empty() ? m_keys.serviceKey : c.signingKey,
                                c.signedText.empty() ? c.manifest : c.signedText));
    setReply(offerReply(m_service.url(path)));
    m_prompt = RecordingPrompt();
    m_prompt.answerToOffer = QMessageBox::No;
    runCheck(c.runningVersion);
    expectMessages(m_prompt.asked, {c.told.empty() ? offer(c.offered) : c.told});
    EXPECT_EQ(m_service.hits(path), 0) << "an updater fetched before a Yes";
  }
  // No manifest at all.
  setReply(offerReply(m_service.url("/f/nothing")));
  m_prompt = RecordingPrompt();
  runCheck();
  expectMessages(m_prompt.asked, {kFailedCheck + "no update manifest: *404"});
  EXPECT_TRUE(m_launcher.started.empty());
}

TEST_F(UpdateCheckTest, AcceptedOfferStartsTheVerifiedUpdaterFromASealedDescriptor) {
  setReply(offerReply(m_service.url("/f/updater")));
  runCheck();
  EXPECT_EQ(m_prompt.asked, std::vector<std::string>{offer("2.0.0")});
  EXPECT_FALSE(m_prompt.busyWhileAsked);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  ASSERT_EQ(m_launcher.started.size(), 1u);
  const auto& started = m_launcher.started[0];
  EXPECT_EQ(started.bytes, kUpdaterBytes);
  const int needed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  EXPECT_EQ(started.seals & needed, needed);
  EXPECT_EQ(started.folder, folder());
  // Nothing is written where the user's processes could change it.
  EXPECT_TRUE(namesInFolder().empty());
}

TEST_F(UpdateCheckTest, DownloadThatIsNotTheManifestsUpdaterIsNotStarted) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string told;
  };
  const Case cases[] = {
      {"other bytes than the manifest's", kUpdaterBytes + "\n", 200,
       kDownloadFailed + "the updater does not match the signed manifest"},
      {"answered 404", "gone", 404, kDownloadFailed + "*404"},
      {"redirected to the good updater", "moved", 302, kDownloadFailed + "*302"},
      {"over the size cap", std::string(kHttpMaxBodyBytes + 1, 'x'), 200, kDownloadFailed + "*"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f/download" + std::to_string(++n);
    publish(path, c.body, Manifest().text());
    m_service.put(path, c.body, c.status);
    setReply(offerReply(m_service.url(path)));
    m_prompt = RecordingPrompt();
    runCheck();
    expectMessages(m_prompt.asked, {offer("2.0.0"), c.told});
  }
  EXPECT_TRUE(m_launcher.started.empty());
  EXPECT_EQ(m_service.hits("/f/updater"), 0) << "redirect followed";
}

// What any process of the user could do while the check runs: put its own
// program where an updater used to be written, and write through the
// verified updater's descriptor. Then it hands over to the real launcher.
class SwappingLauncher : public UpdaterLauncher {
 public:
  explicit SwappingLauncher(std::string swapped) : m_swapped(std::move(swapped)) {}
  bool wroteThroughDescriptor = false;
  bool truncatedDescriptor = false;
  DescriptorLauncher real;

  void swapOnDisk(const std::string& folder) const {
    const std::string path = folder + "/vexilor-update";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << m_swapped;
    ::chmod(path.c_str(), 0755);
  }
  std::string start(int fd, const std::string& folder) override {
    swapOnDisk(folder);
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const int w = ::open(proc.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) {
      wroteThroughDescriptor = ::pwrite(w, m_swapped.data(), m_swapped.size(), 0) > 0;
      truncatedDescriptor = ::ftruncate(w, 0) == 0;
      ::close(w);
    }
    return real.start(fd, folder);
  }

 private:
  std::string m_swapped;
};

TEST_F(UpdateCheckTest, ProgramSwappedWhileTheCheckRunsIsNotWhatRuns) {
  // Each writes a marker into the folder it is given: what ran, with how
  // many arguments.
  const std::string verified =
      "#!/bin/sh\necho \"verified $#\" > \"$1/marker.tmp\" && mv \"$1/marker.tmp\" \"$1/marker\"\n";
  const std::string swapped =
      "#!/bin/sh\necho \"swapped $#\" > \"$1/marker.tmp\" && mv \"$1/marker.tmp\" \"$1/marker\"\n";
  Manifest manifest;
  manifest.sha256 = sha256Hex(verified);
  publish("/f/real", verified, manifest.text());
  setReply(offerReply(m_service.url("/f/real")));
  SwappingLauncher launcher(swapped);
  // The stand-in swaps the file while the offer is open, too.
  m_prompt.onAsk = [&] { launcher.swapOnDisk(m_folder.path()); };
  runCheck("1.2.3.4", {}, std::nullopt, &launcher);
  EXPECT_EQ(m_prompt.asked, std::vector<std::string>{offer("2.0.0")});
  EXPECT_FALSE(launcher.wroteThroughDescriptor);
  EXPECT_FALSE(launcher.truncatedDescriptor);
  const std::string marker = m_folder.path() + "/marker";
  ASSERT_TRUE(vxtest::waitUntil([&] { return fs::exists(marker); })) << "the updater did not run";
  EXPECT_EQ(readFile(marker), "verified 1\n");
  const std::string proc = "/proc/" + std::to_string(launcher.real.lastPid());
  EXPECT_TRUE(vxtest::waitUntil([&] { return !fs::exists(proc); })) << "updater left as a zombie";
}

TEST_F(UpdateCheckTest, UpdaterThatCannotBeStartedIsReported) {
  setReply(offerReply(m_service.url("/f/updater")));
  m_launcher.result = "Permission denied";
  runCheck();
  EXPECT_EQ(m_prompt.asked,
            (std::vector<std::string>{
                offer("2.0.0"),
                "critical [OK]: The updater could not be started: Permission denied."}));
}

TEST_F(UpdateCheckTest, PackageManagedCopyIsOnlyToldHowToUpdate) {
  // A program in /usr/bin, as the package manager installs it: it never
  // downloads nor starts anything, and says where the update comes from.
  setReply(offerReply(m_service.url("/f/updater")));
  runCheck("1.2.3.4", "/usr/bin/");
  expectMessages(m_prompt.asked,
                 {"information [OK]: Version 2.0 of Vexilor is available. This copy was installed "
                  "by the package manager: update it there*apt"});
  EXPECT_EQ(m_service.hits("/f/updater"), 0);
  EXPECT_EQ(m_service.hits("/f/updater.manifest"), 0);
  EXPECT_EQ(m_service.hits("/app/update"), 1);
  EXPECT_TRUE(m_launcher.started.empty());

  m_prompt = RecordingPrompt();
  setReply(R"({"status":"OK","current":"2.0","latest":"2.0"})");
  runCheck("1.2.3.4", "/usr/bin/");
  EXPECT_EQ(m_prompt.asked, std::vector<std::string>{kUpToDate});
}

TEST_F(UpdateCheckTest, KeyFileDecidesWhichSignaturesCount) {
  // The manifest beside /f/updater carries the service's signature (the
  // built-in key here); /f/org's carries the organisation's.
  publish("/f/org", kUpdaterBytes, Manifest().text(), m_keys.otherKey);
  const std::string mismatch = kFailedCheck + "the signature does not match the update service's key";
  struct Case {
    const char* name;
    std::string keyText;  // "" = no key file
    mode_t mode;
    bool needsRoot;
    std::string path;
    std::string told;
  };
  const Case cases[] = {
      {"no key file: the built-in key", "", 0, false, "/f/updater", offer("2.0.0")},
      {"no key file: another key's signature", "", 0, false, "/f/org", mismatch},
      {"the organisation's key", m_keys.otherPublic + "\n", 0644, true, "/f/org", offer("2.0.0")},
      {"the built-in key no longer counts", m_keys.otherPem, 0644, true, "/f/updater", mismatch},
      {"a key file others may write", m_keys.otherPublic, 0666, false, "/f/org",
       kFailedCheck + "the update key file " + keyFile() + " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyFile());
    if (!c.keyText.empty()) {
      m_etc.write("update-key.pub", c.keyText);
      ASSERT_EQ(::chmod(keyFile().c_str(), c.mode), 0);
    }
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can make a file owned by root\n";
      continue;
    }
    setReply(offerReply(m_service.url(c.path)));
    m_prompt = RecordingPrompt();
    m_prompt.answerToOffer = QMessageBox::No;
    runCheck();
    expectMessages(m_prompt.asked, {c.told});
  }
}

TEST(UpdateKeyFile, OnlyARootOwnedFileThatOthersCannotWriteReplacesTheBuiltInKey) {
  const SigningKeys& keys = SigningKeys::get();
  // The environment no longer names a trust anchor.
  vxtest::ScopedEnv environment("VEXILOR_UPDATE_KEY", keys.otherPublic);
  const bool root = ::geteuid() == 0;
  vxtest::TempDir etc;
  const std::string file = etc.path() + "/update-key.pub";
  const std::string builtIn = keys.servicePublic;
  struct Case {
    const char* name;
    std::function<void()> make;  // lays out `file`
    std::string key;             // expected key; "" = refused
    std::string error;           // the refusal after the file's name, "*" as in matches()
    bool needsRoot = false;
  };
  auto write = [&](const std::string& text, mode_t mode, uid_t owner = 0) {
    return [&, text, mode, owner] {
      etc.write("update-key.pub", text);
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      if (root) {
        ASSERT_EQ(::chown(file.c_str(), owner, 0), 0);
      }
    };
  };
  const Case cases[] = {
      {"none: the built-in key", [] {}, builtIn, ""},
      {"raw key in base64", write(" " + keys.otherPublic + "\n", 0644), keys.otherPublic, "", true},
      {"PEM public key", write(keys.otherPem, 0444), keys.otherPublic, "", true},
      {"writable by group", write(keys.otherPublic, 0664), "", " is writable by group or others"},
      {"writable by others", write(keys.otherPublic, 0646), "", " is writable by group or others"},
      {"owned by another user", write(keys.otherPublic, 0644, 1234), "", " is not owned by root"},
      {"no key in it", write("not a key\n", 0644), "", " holds no Ed25519 public key", true},
      {"a link to a good file",
       [&] {
         etc.write("real.pub", keys.otherPublic);
         ::chmod((etc.path() + "/real.pub").c_str(), 0644);
         fs::create_symlink(etc.path() + "/real.pub", file);
       },
       "", " cannot be read: *"},
      {"a folder", [&] { fs::create_directory(file); }, "", " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (c.needsRoot && !root) {
      std::cout << "skipped \"" << c.name << "\": only root can make a file owned by root\n";
      continue;
    }
    c.make();
    const UpdateKey key = loadUpdateKey(file, builtIn);
    EXPECT_EQ(key.keyText, c.key);
    if (c.error.empty())
      EXPECT_EQ(key.error, "");
    else
      EXPECT_TRUE(matches("the update key file " + file + c.error, key.error)) << key.error;
  }
}

TEST(CompareVersions, ByNumberWithMissingNumbersAsZero) {
  struct Row {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Row rows[] = {
      {"1.10", "1.9", 1},       {"1.2.3.4", "1.2.3.4", 0}, {"1.2", "1.2.0.0", 0},
      {"1.2.3", "1.2.3.1", -1}, {"0", "0.0.0.1", -1},      {"2.0", "10.0", -1},
      {"1.x", "1.0", {}},       {"", "1", {}},             {"1..2", "1.2", {}},
      {"1.2.", "1.2", {}},      {"-1", "1", {}},           {"1.2", "v1.2", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(compareVersions(r.a, r.b), r.order) << r.a << " vs " << r.b;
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

TEST(UpdateServiceUrl, EnvironmentOverridesTheMakersService) {
  {
    vxtest::ScopedEnv unset("VEXILOR_UPDATE_URL", "");
    EXPECT_EQ(updateServiceUrl(), "https://www.tallomir.example");
  }
  vxtest::ScopedEnv set("VEXILOR_UPDATE_URL", "https://updates.test:8443");
  EXPECT_EQ(updateServiceUrl(), "https://updates.test:8443");
}

TEST(DescriptorLauncher, RunsTheDescriptorsProgramWithTheFolderAndReapsIt) {
  vxtest::TempDir out;
  const std::string args = out.path() + "/args";
  // A script that writes its argument count and arguments, one per line.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + args + ".tmp' && mv '" +
                             args + ".tmp' '" + args + "'\n";
  const int fd = ::memfd_create("test-updater", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  // Spaces and shell syntax in the folder would be split or run by a shell.
  const std::string pwned = out.path() + "/pwned";
  const std::string folder = out.path() + "/an $(touch " + pwned + "); folder/";
  DescriptorLauncher launcher;
  EXPECT_EQ(launcher.start(fd, folder), "");
  ::close(fd);
  ASSERT_TRUE(vxtest::waitUntil([&] { return fs::exists(args); }));
  EXPECT_EQ(readFile(args), "1\n" + folder + "\n");
  EXPECT_FALSE(fs::exists(pwned));
  const std::string proc = "/proc/" + std::to_string(launcher.lastPid());
  EXPECT_TRUE(vxtest::waitUntil([&] { return !fs::exists(proc); })) << "left as a zombie";

  // A descriptor that holds no program.
  const int empty = ::memfd_create("empty", MFD_CLOEXEC);
  ASSERT_GE(empty, 0);
  EXPECT_NE(launcher.start(empty, folder), "");
  ::close(empty);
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
  // Words of the update service with markup in them: shown as written,
  // never as a link.
  const QString text = "Found new version <a href=\"https://evil.example/\">2.0</a>.";
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    // Answers the box once it is up.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      icon = box->icon();
      shown = box->text();
      format = box->textFormat();
      buttons = box->standardButtons();
      box->button(r.press)->click();
    });
    answer.start(5);
    MessageBoxPrompt prompt;
    EXPECT_EQ(prompt.ask(r.kind, text, r.buttons), r.press);
    EXPECT_EQ(icon, r.icon);
    EXPECT_EQ(shown, text);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(buttons, r.buttons);
  }
}
