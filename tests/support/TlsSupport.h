// TLS for tests: a certificate authority made for one test, the server
// certificates it signs (any validity, any name) and an HTTPS server on
// 127.0.0.1 that presents one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace vxtest {

// A CA key and certificate, written as PEM files into a folder of the test's.
class TestCa {
 public:
  explicit TestCa(const std::string& folder);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate, for a client to trust.
  const std::string& caFile() const { return m_caFile; }

  struct Leaf {
    std::string certFile, keyFile;
    std::int64_t notAfter = 0;  // Unix seconds
  };
  // A server certificate for `host` (a DNS name, with 127.0.0.1 beside it
  // when it is "localhost"), valid from now + fromSec to now + toSec;
  // written as <name>.pem and <name>.key.
  Leaf issue(const std::string& name, const std::string& host, std::int64_t fromSec,
             std::int64_t toSec) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> m_keys;
  std::string m_folder, m_caFile;
};

// An HTTPS server on 127.0.0.1 on a free port, serving from its own thread.
class TlsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit TlsServer(const TestCa::Leaf& leaf);
  ~TlsServer();
  void get(const std::string& path, Handler h);
  void start();  // after the routes are set
  int port() const { return m_port; }
  // "https://localhost:PORT" + path: the name the certificates are made out to.
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

// A shop: "/page" (HTML with "Add to cart"), "/alive" (an OK status
// document) and "/sensors" (one sensor, OK).
void serveShop(TlsServer& tls);

}  // namespace vxtest
