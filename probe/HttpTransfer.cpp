#include "probe/HttpTransfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "model/TextFields.h"

namespace {
struct Body {
  std::string data;
  bool overflow = false;
  bool cutAtCap = false;  // keep what fits and end the transfer without failing
  bool truncated = false;
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * nmemb;
  if (body->data.size() + n > kHttpMaxBodyBytes) {
    if (body->cutAtCap) {
      body->data.append(ptr, kHttpMaxBodyBytes - body->data.size());
      body->truncated = true;
    } else {
      body->overflow = true;
    }
    return 0;  // makes libcurl end the transfer
  }
  body->data.append(ptr, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText t;
  if (curl_url_get(url, part, &t.text, flags) != CURLUE_OK || !t.text) return {};
  return t.text;
}

// libcurl calls this before it would resolve a name itself; the name has been
// resolved already, so any such attempt is refused.
int refuseLookup(void*, void*, void*) { return 1; }

// Whether libcurl takes host as an address without a lookup.
bool isAddressText(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[') return true;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// "host:port:addr1,[addr2]" entries for CURLOPT_RESOLVE: libcurl connects to
// these addresses and still speaks to, and checks the certificate of, host.
std::unique_ptr<curl_slist, ListDeleter> resolveEntries(const std::string& host,
                                                        const std::string& port,
                                                        const ResolveResult& resolved) {
  std::string addresses;
  for (const HostAddress& a : resolved.addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += a.family() == AF_INET6 ? "[" + a.text() + "]" : a.text();
  }
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& name) {
    const std::string entry = name + ":" + port + ":" + addresses;
    curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
    if (grown) {
      (void)list.release();
      list.reset(grown);
    }
  };
  add(host);
  // libcurl may compare the name with or without a final dot.
  if (host.size() > 1 && host.back() == '.') add(host.substr(0, host.size() - 1));
  return list;
}

// "10 s", "0.3 s": a limit in milliseconds as the board shows it.
std::string secondsText(long ms) {
  char buf[32];
  if (ms % 1000 == 0)
    std::snprintf(buf, sizeof buf, "%ld s", ms / 1000);
  else
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000);
  return buf;
}

// A failed transfer's cause in a few words, for the board: time-outs name the
// limit, certificate and handshake problems begin with "TLS: ".
std::string failureCause(CURLcode result, const std::string& why, const std::string& host,
                         const HttpLimits& limits) {
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (why.rfind("Connection timed out", 0) == 0 || why.rfind("Resolving timed out", 0) == 0)
      return "no connection within " + secondsText(limits.connectMs);
    return "timed out after " + secondsText(limits.totalMs);
  }
  if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR ||
      result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CERTPROBLEM) {
    if (why.find("subject name") != std::string::npos ||
        why.find("does not match") != std::string::npos)
      return "TLS: the certificate is not for " + host;
    constexpr std::string_view kProblem = "SSL certificate problem: ";
    if (why.rfind(kProblem, 0) == 0) return "TLS: " + why.substr(kProblem.size());
    return "TLS: " + why;
  }
  return why;
}

// Unix seconds from a certificate date as libcurl's certificate list writes
// it: "Jan  2 03:04:05 2027 GMT" (OpenSSL) or "2027-01-02 03:04:05 GMT".
std::int64_t certificateTime(const std::string& text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  char name[4] = "";
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &h, &m, &sec) == 6) {
    // taken as it is
  } else if (std::sscanf(text.c_str(), "%3s %d %d:%d:%d %d", name, &day, &h, &m, &sec, &year) ==
             6) {
    month = 0;
    for (int i = 0; i < 12; ++i)
      if (std::string_view(name) == kMonths[i]) month = i + 1;
  } else {
    return 0;
  }
  if (month < 1 || month > 12 || year < 1970) return 0;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The end of validity of the server's own certificate (the first of the
// chain libcurl gathered), or 0.
std::int64_t leafNotAfter(CURL* e) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
    return 0;
  constexpr std::string_view kKey = "Expire date:";
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    const std::string_view entry(field->data);
    if (entry.substr(0, kKey.size()) == kKey)
      return certificateTime(std::string(entry.substr(kKey.size())));
  }
  return 0;
}

// The status code of the last status line received ("HTTP/1.1 199 ..."),
// also of one that libcurl then refuses to take as the final reply.
size_t noteStatusLine(char* data, size_t size, size_t nitems, void* user) {
  const std::string_view line(data, size * nitems);
  if (line.size() > 9 && line.substr(0, 5) == "HTTP/") {
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      long code = 0;
      bool digits = true;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
          digits = false;
        else
          code = code * 10 + (line[i] - '0');
      }
      if (digits) *static_cast<long*>(user) = code;
    }
  }
  return size * nitems;
}
}  // namespace

struct HttpTransfer::State {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<CURLU, UrlDeleter> parsed{curl_url()};
  std::unique_ptr<curl_slist, ListDeleter> resolveList;
  std::string scheme;  // in lower case
  std::string host;
  std::string caFile;
  std::string userAgent;
  HttpLimits limits;
  Body body;
  char errbuf[CURL_ERROR_SIZE] = "";
  long lastStatusLine = 0;
};

HttpReply failedReply(const std::string& url, const std::string& sentence,
                      const std::string& reason, const std::string& cause) {
  HttpReply reply;
  reply.error = sentence;
  reply.reason = reason;
  reply.cause = cause.empty() ? reason : cause;
  reply.finalUrl = url;
  return reply;
}

HttpTransfer::HttpTransfer(std::string url, FetchOptions options, bool readCertificate)
    : m_url(std::move(url)),
      m_shown(redactUrl(m_url)),
      m_options(std::move(options)),
      m_readCertificate(readCertificate),
      m_started(std::chrono::steady_clock::now()),
      m_state(std::make_unique<State>()) {}

HttpTransfer::~HttpTransfer() = default;

CURL* HttpTransfer::easy() const { return m_state->easy.get(); }

void HttpTransfer::fail(const std::string& sentence, const std::string& reason,
                        const std::string& cause) {
  m_failure = failedReply(m_url, sentence, reason, cause);
}

HttpReply HttpTransfer::stopped() const {
  return failedReply(m_url, "The request for " + m_shown + " was stopped.",
                     "the request was stopped");
}

bool HttpTransfer::parse() {
  State& s = *m_state;
  if (!s.easy) {
    fail("The HTTP client could not be created.", "the HTTP client could not be created");
    return false;
  }
  if (!s.parsed || curl_url_set(s.parsed.get(), CURLUPART_URL, m_url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    fail("The request for " + m_shown + " failed: the address is no valid URL.",
         "the address is no valid URL");
    return false;
  }
  // Schemes ignore case ("HTTP://").
  s.scheme = urlPart(s.parsed.get(), CURLUPART_SCHEME);
  for (char& c : s.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  s.host = urlPart(s.parsed.get(), CURLUPART_HOST);
  // The name is looked up by the caller, bounded and stoppable, and libcurl is
  // given the addresses: its own lookup could neither be stopped nor be bounded.
  if ((s.scheme == "https" || (s.scheme == "http" && !m_options.httpsOnly)) && !s.host.empty() &&
      !isAddressText(s.host))
    m_lookupHost = s.host;
  return true;
}

bool HttpTransfer::prepare(const ResolveResult* resolved) {
  State& s = *m_state;
  CURL* e = s.easy.get();
  using Clock = std::chrono::steady_clock;
  if (!m_lookupHost.empty() && resolved) {
    if (resolved->status == ResolveResult::Status::Stopped) {
      m_failure = stopped();
      return false;
    }
    if (!resolved->resolved()) {
      fail("The request for " + m_shown + " failed: " + resolved->error + ".", resolved->error);
      return false;
    }
    const std::string port = urlPart(s.parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    s.resolveList = resolveEntries(s.host, port, *resolved);
    curl_easy_setopt(e, CURLOPT_RESOLVE, s.resolveList.get());
    // libcurl never looks the name up by itself. (Set for names only: libcurl
    // calls the hook for addresses too, which it takes apart without a lookup.)
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, refuseLookup);
  }
  // The lookup's time counts against the limits of the request.
  const long spent = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started).count());
  s.limits = httpLimits();
  if (m_options.totalMs > 0) {
    s.limits.totalMs = m_options.totalMs;
    s.limits.connectMs = std::min(s.limits.connectMs, m_options.totalMs);
  }
  long connectLimit = std::max(1L, s.limits.connectMs - spent);
  long totalLimit = std::max(1L, s.limits.totalMs - spent);
  if (m_options.deadlineNs != 0) {
    // What is left of a time limit shared with earlier requests (redirects).
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::time_point(std::chrono::nanoseconds(m_options.deadlineNs)) - Clock::now())
            .count();
    if (left <= 0) {
      const std::string cause = "timed out after " + secondsText(s.limits.totalMs);
      fail("The request for " + m_shown + " failed: " + cause + ".", cause);
      return false;
    }
    totalLimit = std::min(totalLimit, static_cast<long>(left));
    connectLimit = std::min(connectLimit, totalLimit);
  }

  s.body.cutAtCap = m_options.cutAtCap;
  curl_easy_setopt(e, CURLOPT_CURLU, s.parsed.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, m_options.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  s.caFile = m_options.caFile.empty() ? httpCaFile() : m_options.caFile;
  if (!s.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
  // The certificate's end of validity is read from libcurl's list of the chain.
  if (s.scheme == "https" && m_readCertificate) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, totalLimit);
  if (!m_options.cutAtCap)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpMaxBodyBytes));
  s.userAgent = m_options.userAgent.empty() ? defaultUserAgent() : m_options.userAgent;
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s.body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, noteStatusLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s.lastStatusLine);
  return true;
}

HttpReply HttpTransfer::finish(CURLcode result, bool stopped) {
  if (stopped) return this->stopped();
  State& s = *m_state;
  CURL* e = s.easy.get();
  HttpReply reply;
  reply.finalUrl = m_url;
  // libcurl's times count from the start of the request, in microseconds.
  const auto ms = [e](CURLINFO info) {
    curl_off_t us = -1;
    return curl_easy_getinfo(e, info, &us) == CURLE_OK && us >= 0 ? us / 1000.0 : -1.0;
  };
  reply.times.connectMs = ms(CURLINFO_CONNECT_TIME_T);
  reply.times.firstByteMs = ms(CURLINFO_STARTTRANSFER_TIME_T);
  reply.times.totalMs = ms(CURLINFO_TOTAL_TIME_T);
  // Zero means the step was never reached.
  if (reply.times.connectMs == 0) reply.times.connectMs = -1;
  if (reply.times.firstByteMs == 0) reply.times.firstByteMs = -1;
  reply.certNotAfter = leafNotAfter(e);
  reply.truncated = s.body.truncated;
  const char* location = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    reply.location = location;

  const auto failed = [&](const std::string& sentence, const std::string& reason,
                          const std::string& cause = {}) {
    HttpReply f = failedReply(m_url, sentence, reason, cause);
    f.times = reply.times;
    f.certNotAfter = reply.certNotAfter;
    f.truncated = reply.truncated;
    f.location = reply.location;
    f.status = reply.status;
    return f;
  };
  // A body cut at the cap on purpose ends the transfer early; the reply stands.
  if (s.body.truncated && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (result != CURLE_OK) {
    if (s.body.overflow || result == CURLE_FILESIZE_EXCEEDED) {
      const std::string limit = std::to_string(kHttpMaxBodyBytes / (1024 * 1024)) + " MiB";
      return failed("The reply from " + m_shown + " is larger than " + limit + ".",
                    "the reply is larger than " + limit);
    }
    if (s.lastStatusLine != 0 && (s.lastStatusLine < 200 || s.lastStatusLine > 299) &&
        result != CURLE_OPERATION_TIMEDOUT) {
      // A status libcurl cannot take as a final reply (such as 199, after
      // which it reads the body as a reply without a status line): the
      // status is what the server said, and it is no success.
      s.body.data.clear();
    } else {
      const std::string why =
          s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(result));
      return failed("The request for " + m_shown + " failed: " + why + ".", why,
                    failureCause(result, why, s.host, s.limits));
    }
  }
  reply.status = s.lastStatusLine;
  if (result == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
  if (m_options.successOnly && (reply.status < 200 || reply.status > 299))
    return failed("The server at " + m_shown + " answered with HTTP status " +
                      std::to_string(reply.status) + ".",
                  "HTTP " + std::to_string(reply.status));
  reply.complete = true;
  reply.body = std::move(s.body.data);
  return reply;
}
