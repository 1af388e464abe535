#include "core/HttpGet.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "Version.h"
#include "core/Resolver.h"
#include "core/TextFields.h"

namespace {
// How often a transfer in progress looks at the stop request.
constexpr int kPollSliceMs = 25;

thread_local std::string tLastError;
thread_local std::string tLastReason;  // the same as a phrase, without the URL

struct Body {
  std::string data;
  bool overflow = false;
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * nmemb;
  if (body->data.size() + n > kHttpMaxBodyBytes) {
    body->overflow = true;
    return 0;  // makes libcurl fail the transfer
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

// One GET; true with the body and status when a complete reply arrived.
// Records why a request failed: the sentence names the URL (its password
// hidden), the reason alone is for texts that name it already.
void setFailure(const std::string& sentence, const std::string& reason) {
  tLastError = sentence;
  tLastReason = reason;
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
        if (line[i] < '0' || line[i] > '9') digits = false;
        else code = code * 10 + (line[i] - '0');
      }
      if (digits) *static_cast<long*>(user) = code;
    }
  }
  return size * nitems;
}

bool httpGet(const std::string& url, const FetchOptions& options, std::string& out, long& status,
             std::stop_token stop, HttpTimes* times = nullptr) {
  tLastError.clear();
  tLastReason.clear();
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
  const long connectLimit = std::max(1L, limits.connectMs - spent);
  const long totalLimit = std::max(1L, limits.totalMs - spent);

  Body body;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, totalLimit);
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
      setFailure("The request for " + shown + " failed: " + why + ".", why);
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
}  // namespace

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
  HttpReply reply;
  FetchOptions options;
  options.userAgent = userAgent;
  reply.complete = httpGet(url, options, reply.body, reply.status, stop, &reply.times);
  if (!reply.complete) {
    reply.error = tLastError;
    reply.reason = tLastReason;
  }
  return reply;
}
