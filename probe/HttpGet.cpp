/*
 * Blocking HTTP fetches on the calling thread: each GET runs through HttpTransfer's parse, a name
 * lookup through the shared Resolver, prepare, and then a private multi handle driven in short
 * polls until the transfer ends or stop is requested. The connect and total limits and the CA file
 * are process-wide settings, held in atomics and a mutex; each thread keeps its last failure for
 * lastFetchError. RedirectChain judges one reply at a time, with one deadline for the whole chain,
 * and the date helpers turn a certificate's expiry into a warning.
 */
#include "probe/HttpGet.h"

#include <curl/curl.h>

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
#include "probe/HttpTransfer.h"
#include "probe/Resolver.h"
#include "model/TextFields.h"

namespace {
// How often a transfer in progress looks at the stop request.
constexpr int kPollSliceMs = 25;

// Per thread, so fetches on different threads each keep their own last failure.
thread_local std::string tLastError;
thread_local std::string tLastReason;  // the same as a phrase, without the URL

thread_local std::string tLastCause;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One GET performed to its end on this thread; the failure is also kept for
// lastFetchError.
HttpReply httpGet(const std::string& url, const FetchOptions& options, std::stop_token stop,
                  bool readCertificate) {
  // Every reply httpGet returns goes through this, so the thread's values are always those of its
  // latest fetch.
  const auto remember = [](HttpReply reply) {
    tLastError = reply.error;
    tLastReason = reply.reason;
    tLastCause = reply.cause;
    return reply;
  };
  HttpTransfer transfer(url, options, readCertificate);
  if (!transfer.parse()) return remember(transfer.failure());
  ResolveResult resolved;
  // A lookup is made only when the transfer asks for one; otherwise prepare is given null.
  if (!transfer.hostToResolve().empty())
    resolved = Resolver::shared().resolve(transfer.hostToResolve(), stop);
  if (!transfer.prepare(transfer.hostToResolve().empty() ? nullptr : &resolved))
    return remember(transfer.failure());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi)
    return remember(failedReply(url, "The HTTP client could not be created.",
                                "the HTTP client could not be created"));
  CURL* e = transfer.easy();
  curl_multi_add_handle(multi.get(), e);

  int running = 1;
  bool stopped = false;
  // A stop request wakes the wait below at once instead of at its next slice.
  CURLM* m = multi.get();
  // Runs on the thread that requests the stop; curl_multi_wakeup ends the curl_multi_poll wait
  // below early.
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    // Waits at most kPollSliceMs (25 ms) before the stop request is looked at again.
    curl_multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr);
  }

  // Stays at this value unless a done message for this transfer is found, such as after a stop or
  // a multi error.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  curl_multi_remove_handle(multi.get(), e);
  return remember(transfer.finish(result, stopped));
}
}  // namespace

void httpGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {
std::atomic<long> gConnectLimitMs{kHttpConnectTimeoutMs};
std::atomic<long> gTotalLimitMs{kHttpTotalTimeoutMs};
std::mutex gCaFileLock;
std::string gCaFile;  // guarded by gCaFileLock
}  // namespace

// A set file wins over CURL_CA_BUNDLE, and neither gives an empty string; the lock covers only the
// read of gCaFile.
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
  // Clamped to at least 1 ms: a limit of 0 or less becomes 1.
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
  FetchOptions options;
  options.userAgent = userAgent;
  const HttpReply reply = httpGet(url, options, stop, false);
  // On failure, lines is left as it was.
  if (!reply.complete) return false;
  lines = splitLines(decodeText(reply.body));
  return true;
}

bool fetchStream(const std::string& url, std::string& body, std::stop_token stop) {
  return fetchBody(url, body, FetchOptions(), stop);
}

bool fetchBody(const std::string& url, std::string& body, const FetchOptions& options,
               std::stop_token stop) {
  HttpReply reply = httpGet(url, options, stop, false);
  if (!reply.complete) return false;
  body = std::move(reply.body);
  return true;
}

HttpReply fetchReply(const std::string& url, const std::string& userAgent, std::stop_token stop) {
  FetchOptions options;
  options.userAgent = userAgent;
  return fetchReply(url, options, stop);
}

HttpReply fetchReply(const std::string& url, const FetchOptions& options, std::stop_token stop) {
  // Only this path asks the transfer to read the server's certificate.
  return httpGet(url, options, stop, true);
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

RedirectChain::RedirectChain(std::string url, FetchOptions& options)
    : m_first(url), m_current(std::move(url)), m_seen{m_first},
      m_started(std::chrono::steady_clock::now()) {
  // The deadline is set once for the whole chain, and only when the caller gave none; options is
  // changed in place, so every hop fetched with it shares that deadline. With totalMs 0 the
  // process-wide total limit is used.
  const long limit = options.totalMs > 0 ? options.totalMs : httpLimits().totalMs;
  if (options.deadlineNs == 0)
    options.deadlineNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (m_started + std::chrono::milliseconds(limit)).time_since_epoch())
                             .count();
}

bool RedirectChain::next(HttpReply& reply) {
  // The first reply is hop 0, the reply after the first redirect hop 1.
  const int hop = m_hop++;
  reply.redirects = hop;
  // Each reply carries the earliest expiry among the certificates seen so far.
  if (reply.certNotAfter != 0 && (m_earliestCert == 0 || reply.certNotAfter < m_earliestCert))
    m_earliestCert = reply.certNotAfter;
  reply.certNotAfter = m_earliestCert;
  // After redirects, the times are the last hop's steps and the whole chain.
  if (hop > 0)
    reply.times.totalMs = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - m_started)
                              .count();
  // Any reply that is not a usable redirect ends the chain and is returned as it is.
  if (!reply.complete || !isRedirect(reply.status) || reply.location.empty()) return false;
  const std::string next = reply.location;
  const std::string from = lowerScheme(m_current), to = lowerScheme(next);
  // Turns the redirect reply into a failure named after the first URL.
  auto refuse = [&](const std::string& cause) {
    reply.complete = false;
    reply.cause = reply.reason = cause;
    reply.error = "The request for " + redactUrl(m_first) + " failed: " + cause + ".";
    return false;
  };
  if (to != "http" && to != "https")
    return refuse("redirect to another scheme refused (" + redactUrl(next) + ")");
  if (from == "https" && to == "http")
    return refuse("redirect from https to http refused (" + redactUrl(next) + ")");
  if (std::find(m_seen.begin(), m_seen.end(), next) != m_seen.end())
    return refuse("redirect loop");
  // The reply at hop kMaxRedirects, after that many redirects have been followed, may not lead to
  // another.
  if (hop == kMaxRedirects)
    return refuse("more than " + std::to_string(kMaxRedirects) + " redirects");
  m_seen.push_back(next);
  m_current = next;
  return true;
}

HttpReply fetchFollowingRedirects(const std::string& url, FetchOptions options,
                                  std::stop_token stop) {
  RedirectChain chain(url, options);
  for (;;) {
    // options carries the chain's deadline into each hop.
    HttpReply reply = fetchReply(chain.url(), options, stop);
    if (!chain.next(reply)) return reply;
  }
}

std::string isoDateUtc(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  // Broken down in UTC, so the date does not depend on the local time zone.
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string certificateWarning(std::int64_t notAfterSec, int warnDays, std::int64_t nowSec) {
  // Zero warnDays or less, or an unknown expiry, gives no warning.
  if (warnDays <= 0 || notAfterSec == 0) return {};
  const std::int64_t left = notAfterSec - nowSec;
  if (left >= static_cast<std::int64_t>(warnDays) * 86400) return {};
  // Whole days left, rounded down: with 129600 seconds left (1.5 days) and warnDays 3, days is 1
  // and the text reads "certificate expires in 1 day (date)".
  const std::int64_t days = left > 0 ? left / 86400 : 0;
  const std::string date = isoDateUtc(notAfterSec);
  if (left <= 0) return "certificate expired (" + date + ")";
  return "certificate expires in " + std::to_string(days) + (days == 1 ? " day (" : " days (") +
         date + ")";
}
