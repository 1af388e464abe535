/*
 * Builds a throwaway PKI with OpenSSL and serves HTTPS with it through cpp-httplib. The TestCa
 * constructor makes a P-256 key and a self-signed CA certificate and writes ca.pem. issue then
 * makes a fresh key for each leaf, signs the leaf with the CA key, writes both as PEM and reads
 * the end of validity back out of the certificate. TlsServer loads a leaf's two files and serves
 * its routes from its own thread. OpenSSL objects are held in unique_ptrs with custom deleters,
 * kept behind TestCa::Keys so that the header needs no OpenSSL types.
 */
#include "tests/support/TlsSupport.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace vxtest {

namespace {
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every OpenSSL step that can fail goes through here, so a failed set-up ends the test with a
// message that names the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key newKey() {
  // A key on the named curve P-256.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "making a key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject, so values such as "hash" for the subject key
  // identifier can be worked out; with no config database, values must be literal.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "an extension");
  // X509_add_ext stores its own copy, appended at the end (-1), so the extension is freed right
  // after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name` with the key's public half, valid from now +
// fromSec to now + toSec; signed by issuerKey (itself when no issuer).
Cert makeCert(EVP_PKEY* key, const std::string& commonName, std::int64_t fromSec,
              std::int64_t toSec, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "a certificate");
  // Versions count from zero, so 2 means an X.509 v3 certificate, which the extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Each bound is now plus the offset in seconds, so a negative fromSec makes a certificate that
  // is already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(fromSec));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(toSec));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate is self-signed: its issuer name is its own subject name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // The CA gets CA:TRUE and keyCertSign so that clients accept it as an anchor; a leaf gets
  // CA:FALSE, serverAuth and a subject alternative name.
  if (!issuer) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    const std::string san =
        commonName == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + commonName;
    addExtension(cert.get(), signer, NID_subject_alt_name, san);
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signed with the issuer's key, or with its own when it is self-signed; X509_sign returns the
  // signature's size, so only a positive result counts as success.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Pass exactly one of cert and key; the key is written without encryption. The file is closed
// before the check, so a failed write does not leak it.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a PEM file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "writing a PEM file");
}
}  // namespace

struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& folder) : m_keys(std::make_unique<Keys>()), m_folder(folder) {
  m_keys->key = newKey();
  // Valid from one day ago (-86400 s) for three years (94,608,000 s), with serial 1.
  m_keys->cert = makeCert(m_keys->key.get(), "Vexilor test CA", -86400, 3 * 365 * 86400, nullptr,
                          nullptr, 1);
  m_caFile = folder + "/ca.pem";
  writePem(m_caFile, m_keys->cert.get(), nullptr);
}

TestCa::~TestCa() = default;

TestCa::Leaf TestCa::issue(const std::string& name, const std::string& host, std::int64_t fromSec,
                           std::int64_t toSec) const {
  // One static counter for every TestCa in the process, so leaves get serials from 101 upward and
  // never repeat.
  static long serial = 100;
  const Key key = newKey();
  const Cert cert = makeCert(key.get(), host, fromSec, toSec, m_keys->cert.get(),
                             m_keys->key.get(), ++serial);
  Leaf leaf;
  leaf.certFile = m_folder + "/" + name + ".pem";
  leaf.keyFile = m_folder + "/" + name + ".key";
  writePem(leaf.certFile, cert.get(), nullptr);
  writePem(leaf.keyFile, nullptr, key.get());
  // The time as written into the certificate, to the second.
  std::tm tm{};
  // ASN1_TIME_to_tm gives UTC fields and timegm turns them into Unix seconds without a time zone,
  // so toSec 3600 gives notAfter of about now + 3600, to the second as stored.
  check(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) == 1, "reading the end");
  leaf.notAfter = static_cast<std::int64_t>(timegm(&tm));
  return leaf;
}

TlsServer::TlsServer(const TestCa::Leaf& leaf)
    : m_server(std::make_unique<httplib::SSLServer>(leaf.certFile.c_str(), leaf.keyFile.c_str())) {
  check(m_server->is_valid(), "the TLS server's set-up");
}

TlsServer::~TlsServer() {
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

// Unlike HttpServer, routes here are not counted.
void TlsServer::get(const std::string& path, Handler h) { m_server->Get(path, std::move(h)); }

void TlsServer::start() {
  m_port = m_server->bind_to_any_port("127.0.0.1");
  check(m_port > 0, "binding the TLS server");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // Waits for the server to run, polling for up to waitUntil's default time.
  waitUntil([this] { return m_server->is_running(); });
}

std::string TlsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(m_port) + path;
}

// Adds routes only, so it has to be called before tls.start().
void serveShop(TlsServer& tls) {
  tls.get("/page", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("<html><button>Add to cart</button></html>", "text/html");
  });
  tls.get("/alive", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"status":"OK","message":"fine"})", "application/json");
  });
  tls.get("/sensors", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"sensors":[{"name":"disk","status":"OK"}]})", "application/json");
  });
}

}  // namespace vxtest
