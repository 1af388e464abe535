#include "probe/HttpGet.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>

#include "Version.h"
#include "probe/Resolver.h"
#include "model/TextFields.h"

namespace {
// How often a transfer in progress looks at the stop request.
constexpr int kPollSliceMs = 25;

thread_local std::string tLastError;
thread_local std::string tLastReason;  // the same as a phrase, without the URL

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
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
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

// Records why a request failed: the sentence names the URL (its password
// hidden), the reason alone is for texts that name it already, the cause is
// the reason as the board shows it.
thread_local std::string tLastCause;
void setFailure(const std::string& sentence, const std::string& reason,
                const std::string& cause = {}) {
  tLastError = sentence;
  tLastReason = reason;
  tLastCause = cause.empty() ? reason : cause;
}

// "10 s", "0.3 s": a limit in milliseconds as the board shows it.
std::string secondsText(long ms) {
  char buf[32];
  if (ms % 1000 == 0) std::snprintf(buf, sizeof buf, "%ld s", ms / 1000);
  else std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000);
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
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
      info->num_of_certs < 1)
    return 0;
  constexpr std::string_view kKey = "Expire date:";
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    const std::string_view entry(field->data);
    if (entry.substr(0, kKey.size()) == kKey)
      return certificateTime(std::string(entry.substr(kKey.size())));
  }
  return 0;
}

// What a request learns beside its body and status.
struct ReplyExtras {
  std::int64_t certNotAfter = 0;
  bool truncated = false;
  std::string location;
};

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
        if (line[i] < '0' || line[i] > '9') digits = false;
        else code = code * 10 + (line[i] - '0');
      }
      if (digits) *static_cast<long*>(user) = code;
    }
  }
  return size * nitems;
}

// One GET; true with the body and status when a complete reply arrived.
bool httpGet(const std::string& url, const FetchOptions& options, std::string& out, long& status,
             std::stop_token stop, HttpTimes* times = nullptr, ReplyExtras* extras = nullptr) {
  tLastError.clear();
  tLastReason.clear();
  tLastCause.clear();
  const std::string shown = redactUrl(url);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    setFailure("The HTTP client could not be created.", "the HTTP client could not be created");
    return false;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    setFailure("The request for " + shown + " failed: the address is no valid URL.",
               "the address is no valid URL");
    return false;
  }
  CURL* e = easy.get();

  // The name is resolved here, bounded and stoppable, and libcurl is given the
  // addresses: its own lookup could neither be stopped nor be bounded.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::unique_ptr<curl_slist, ListDeleter> resolveList;
  // Schemes ignore case ("HTTP://").
  std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string host = urlPart(parsed.get(), CURLUPART_HOST);
  if ((scheme == "https" || (scheme == "http" && !options.httpsOnly)) && !host.empty() &&
      !isAddressText(host)) {
    const ResolveResult resolved = Resolver::shared().resolve(host, stop);
    if (resolved.status == ResolveResult::Status::Stopped) {
      setFailure("The request for " + shown + " was stopped.", "the request was stopped");
      return false;
    }
    if (!resolved.resolved()) {
      setFailure("The request for " + shown + " failed: " + resolved.error + ".", resolved.error);
      return false;
    }
    const std::string port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    resolveList = resolveEntries(host, port, resolved);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.get());
    // libcurl never looks the name up by itself. (Set for names only: libcurl
    // calls the hook for addresses too, which it takes apart without a lookup.)
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, refuseLookup);
  }
  // The lookup's time counts against the limits of the request.
  const long spent = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  const HttpLimits limits = httpLimits();
  long connectLimit = std::max(1L, limits.connectMs - spent);
  long totalLimit = std::max(1L, limits.totalMs - spent);
  if (options.deadlineNs != 0) {
    // What is left of a time limit shared with earlier requests (redirects).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::time_point(std::chrono::nanoseconds(options.deadlineNs)) -
                          Clock::now())
                          .count();
    if (left <= 0) {
      const std::string cause = "timed out after " + secondsText(limits.totalMs);
      setFailure("The request for " + shown + " failed: " + cause + ".", cause);
      return false;
    }
    totalLimit = std::min(totalLimit, static_cast<long>(left));
    connectLimit = std::min(connectLimit, totalLimit);
  }

  Body body;
  body.cutAtCap = options.cutAtCap;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = options.caFile.empty() ? httpCaFile() : options.caFile;
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  // The certificate's end of validity is read from libcurl's list of the chain.
  if (scheme == "https" && extras) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, totalLimit);
  if (!options.cutAtCap)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpMaxBodyBytes));
  const std::string& userAgent = options.userAgent.empty() ? defaultUserAgent() : options.userAgent;
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  long lastStatusLine = 0;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, noteStatusLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &lastStatusLine);
  curl_multi_add_handle(multi.get(), e);

  int running = 1;
  bool stopped = false;
  // A stop request wakes the wait below at once instead of at its next slice.
  CURLM* m = multi.get();
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr);
  }

  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
  curl_multi_remove_handle(multi.get(), e);
  if (times && !stopped) {
    // libcurl's times count from the start of the request, in microseconds.
    const auto ms = [e](CURLINFO info) {
      curl_off_t us = -1;
      return curl_easy_getinfo(e, info, &us) == CURLE_OK && us >= 0 ? us / 1000.0 : -1.0;
    };
    times->connectMs = ms(CURLINFO_CONNECT_TIME_T);
    times->firstByteMs = ms(CURLINFO_STARTTRANSFER_TIME_T);
    times->totalMs = ms(CURLINFO_TOTAL_TIME_T);
    // Zero means the step was never reached.
    if (times->connectMs == 0) times->connectMs = -1;
    if (times->firstByteMs == 0) times->firstByteMs = -1;
  }

  if (stopped) {
    setFailure("The request for " + shown + " was stopped.", "the request was stopped");
    return false;
  }
  if (extras) {
    extras->certNotAfter = leafNotAfter(e);
    extras->truncated = body.truncated;
    const char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      extras->location = location;
  }
  // A body cut at the cap on purpose ends the transfer early; the reply stands.
  if (body.truncated && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (result != CURLE_OK) {
    if (body.overflow || result == CURLE_FILESIZE_EXCEEDED) {
      const std::string limit = std::to_string(kHttpMaxBodyBytes / (1024 * 1024)) + " MiB";
      setFailure("The reply from " + shown + " is larger than " + limit + ".",
                 "the reply is larger than " + limit);
      return false;
    }
    if (lastStatusLine != 0 && (lastStatusLine < 200 || lastStatusLine > 299) &&
        result != CURLE_OPERATION_TIMEDOUT) {
      // A status libcurl cannot take as a final reply (such as 199, after
      // which it reads the body as a reply without a status line): the
      // status is what the server said, and it is no success.
      body.data.clear();
    } else {
      const std::string why =
          errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      setFailure("The request for " + shown + " failed: " + why + ".", why,
                 failureCause(result, why, host, limits));
      return false;
    }
  }
  status = lastStatusLine;
  if (result == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (options.successOnly && (status < 200 || status > 299)) {
    setFailure("The server at " + shown + " answered with HTTP status " + std::to_string(status) +
                   ".",
               "HTTP " + std::to_string(status));
    return false;
  }
  out = std::move(body.data);
  return true;
}
}  // namespace

void httpGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {
std::atomic<long> gConnectLimitMs{kHttpConnectTimeoutMs};
std::atomic<long> gTotalLimitMs{kHttpTotalTimeoutMs};
std::mutex gCaFileLock;
std::string gCaFile;  // guarded by gCaFileLock
}  // namespace

std::string httpCaFile() {
  {
    std::lock_guard<std::mutex> guard(gCaFileLock);
    if (!gCaFile.empty()) return gCaFile;
  }
  const char* fromEnvironment = std::getenv("CURL_CA_BUNDLE");
  return fromEnvironment ? fromEnvironment : "";
}

void setHttpCaFile(std::string file) {
  std::lock_guard<std::mutex> guard(gCaFileLock);
  gCaFile = std::move(file);
}

HttpLimits httpLimits() { return {gConnectLimitMs.load(), gTotalLimitMs.load()}; }

void setHttpLimits(HttpLimits limits) {
  gConnectLimitMs = std::max(1L, limits.connectMs);
  gTotalLimitMs = std::max(1L, limits.totalMs);
  // A name lookup is part of the connection: it gets the same limit.
  Resolver::shared().setLimit(std::chrono::milliseconds(gConnectLimitMs.load()));
}

std::string defaultUserAgent() {
  static const std::string ua = std::string("Vexilor/") + kVersionText;
  return ua;
}

std::string lastFetchError() { return tLastError; }

bool fetchText(const std::string& url, std::vector<std::string>& lines,
               const std::string& userAgent, std::stop_token stop) {
  std::string body;
  FetchOptions options;
  options.userAgent = userAgent;
  long status = 0;
  if (!httpGet(url, options, body, status, stop)) return false;
  lines = splitLines(decodeText(body));
  return true;
}

bool fetchStream(const std::string& url, std::string& body, std::stop_token stop) {
  return fetchBody(url, body, FetchOptions(), stop);
}

bool fetchBody(const std::string& url, std::string& body, const FetchOptions& options,
               std::stop_token stop) {
  std::string data;
  long status = 0;
  if (!httpGet(url, options, data, status, stop)) return false;
  body = std::move(data);
  return true;
}

HttpReply fetchReply(const std::string& url, const std::string& userAgent, std::stop_token stop) {
  FetchOptions options;
  options.userAgent = userAgent;
  return fetchReply(url, options, stop);
}

HttpReply fetchReply(const std::string& url, const FetchOptions& options, std::stop_token stop) {
  HttpReply reply;
  ReplyExtras extras;
  reply.complete = httpGet(url, options, reply.body, reply.status, stop, &reply.times, &extras);
  reply.certNotAfter = extras.certNotAfter;
  reply.truncated = extras.truncated;
  reply.location = std::move(extras.location);
  reply.finalUrl = url;
  if (!reply.complete) {
    reply.error = tLastError;
    reply.reason = tLastReason;
    reply.cause = tLastCause;
  }
  return reply;
}

namespace {
std::string lowerScheme(const std::string& url) {
  const auto colon = url.find("://");
  std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
}  // namespace

HttpReply fetchFollowingRedirects(const std::string& url, FetchOptions options,
                                  std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  if (options.deadlineNs == 0)
    options.deadlineNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (started + std::chrono::milliseconds(httpLimits().totalMs))
                                 .time_since_epoch())
                             .count();
  std::vector<std::string> seen{url};
  std::string current = url;
  std::int64_t earliestCert = 0;
  for (int hop = 0;; ++hop) {
    HttpReply reply = fetchReply(current, options, stop);
    reply.redirects = hop;
    if (reply.certNotAfter != 0 && (earliestCert == 0 || reply.certNotAfter < earliestCert))
      earliestCert = reply.certNotAfter;
    reply.certNotAfter = earliestCert;
    // After redirects, the times are the last hop's steps and the whole chain.
    if (hop > 0)
      reply.times.totalMs =
          std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!reply.complete || !isRedirect(reply.status) || reply.location.empty()) return reply;
    const std::string next = reply.location;
    const std::string from = lowerScheme(current), to = lowerScheme(next);
    auto refuse = [&](const std::string& cause) {
      reply.complete = false;
      reply.cause = reply.reason = cause;
      reply.error = "The request for " + redactUrl(url) + " failed: " + cause + ".";
      return reply;
    };
    if (to != "http" && to != "https")
      return refuse("redirect to another scheme refused (" + redactUrl(next) + ")");
    if (from == "https" && to == "http")
      return refuse("redirect from https to http refused (" + redactUrl(next) + ")");
    if (std::find(seen.begin(), seen.end(), next) != seen.end())
      return refuse("redirect loop");
    if (hop == kMaxRedirects)
      return refuse("more than " + std::to_string(kMaxRedirects) + " redirects");
    seen.push_back(next);
    current = next;
  }
}

std::string isoDateUtc(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string certificateWarning(std::int64_t notAfterSec, int warnDays, std::int64_t nowSec) {
  if (warnDays <= 0 || notAfterSec == 0) return {};
  const std::int64_t left = notAfterSec - nowSec;
  if (left >= static_cast<std::int64_t>(warnDays) * 86400) return {};
  const std::int64_t days = left > 0 ? left / 86400 : 0;
  const std::string date = isoDateUtc(notAfterSec);
  if (left <= 0) return "certificate expired (" + date + ")";
  return "certificate expires in " + std::to_string(days) + (days == 1 ? " day (" : " days (") +
         date + ")";
}
