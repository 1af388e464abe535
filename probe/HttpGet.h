// HTTP GET helpers. One request per call, its own client handle each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

// Limits of every request; bounded so that one hanging endpoint cannot hold a
// caller for long, and an endless reply cannot fill the memory.
inline constexpr long kHttpConnectTimeoutMs = 5000;
inline constexpr long kHttpTotalTimeoutMs = 10000;
inline constexpr std::size_t kHttpMaxBodyBytes = 8u * 1024u * 1024u;

// The time limits every request uses: the constants above unless a test has
// shortened them for its own run (a hanging peer then costs it milliseconds).
struct HttpLimits {
  long connectMs = kHttpConnectTimeoutMs;
  long totalMs = kHttpTotalTimeoutMs;
};
HttpLimits httpLimits();
// Process-wide, from any thread; requests that have begun keep their limits.
void setHttpLimits(HttpLimits limits);

// The CA certificates that requests verify servers with when the caller names
// none: the file set here, else $CURL_CA_BUNDLE, else "" (the system's).
// Process-wide, from any thread.
std::string httpCaFile();
void setHttpCaFile(std::string file);

// The user agent sent when the caller passes none.
std::string defaultUserAgent();

// GETs url. When a complete reply arrives, whatever its HTTP status, replaces
// `lines` with the body decoded as text and cut into lines, and returns true.
// Otherwise (no connection, time-out, broken or oversized reply, stop
// requested) returns false and leaves `lines` as it was. Redirects are not
// followed. An empty userAgent sends defaultUserAgent(). A stop request on
// `stop` ends a transfer in progress within a few tens of milliseconds.
bool fetchText(const std::string& url, std::vector<std::string>& lines,
               const std::string& userAgent, std::stop_token stop = {});

// Like fetchText, but the raw body bytes replace `body`.
bool fetchStream(const std::string& url, std::string& body, std::stop_token stop = {});

// How long a request took to each step, in milliseconds; negative: never reached.
struct HttpTimes {
  double connectMs = -1;    // the connection stood (TLS included)
  double firstByteMs = -1;  // the first byte of the reply arrived
  double totalMs = -1;      // the reply was complete, or the request failed
};

// The outcome of one GET, whatever the HTTP status.
struct HttpReply {
  bool complete = false;  // a whole reply arrived
  long status = 0;        // its HTTP status code
  std::string body;       // its raw bytes
  std::string error;      // why not, as a sentence, when !complete
  std::string reason;     // the same as a phrase, without the URL
  // The cause as the board shows it, when !complete: "timed out after 10 s",
  // "TLS: certificate has expired", "redirect loop"; else the reason.
  std::string cause;
  HttpTimes times;
  // The server's own certificate's end of validity (HTTPS), Unix seconds;
  // 0: not known. After redirects, the earliest of the HTTPS hops.
  std::int64_t certNotAfter = 0;
  bool truncated = false;  // the body was cut at kHttpMaxBodyBytes (FetchOptions::cutAtCap)
  std::string location;    // a redirect's target as an absolute URL, when the reply has one
  std::string finalUrl;    // where the reply came from (after redirects)
  int redirects = 0;       // redirects followed to get there
};
HttpReply fetchReply(const std::string& url, const std::string& userAgent,
                     std::stop_token stop = {});

// Stricter terms for a request whose body is trusted, such as a program to run.
struct FetchOptions {
  bool httpsOnly = false;    // refuse every scheme but https
  bool successOnly = false;  // a reply whose HTTP status is not 2xx is a failure
  std::string caFile;        // CA certificates to verify the server with; "" = httpCaFile()
  std::string userAgent;     // "" sends DefaultUserAgent()
  // A body longer than kHttpMaxBodyBytes is read up to it and the rest left
  // unread (the reply is complete and marked truncated), instead of failing.
  bool cutAtCap = false;
  // The whole request must end by then (steady clock, ns since its epoch);
  // 0: httpLimits().totalMs from its start.
  std::int64_t deadlineNs = 0;
  // The whole request's limit in place of httpLimits().totalMs (and of the
  // connect limit, when that is longer); 0: the limits as they are.
  long totalMs = 0;
};
HttpReply fetchReply(const std::string& url, const FetchOptions& options,
                     std::stop_token stop = {});

// Most redirects fetchFollowingRedirects follows.
inline constexpr int kMaxRedirects = 5;
// GETs url and follows redirects hop by hop (each through the resolver, as
// any request): at most kMaxRedirects, to the same scheme or from http to
// https, never from https to http nor to another scheme, never to a URL seen
// before. All hops together keep to the time limits of one request. A
// refused redirect makes the reply incomplete, with the cause ("redirect
// loop", "more than 5 redirects", ...); finalUrl is where it ended.
HttpReply fetchFollowingRedirects(const std::string& url, FetchOptions options,
                                  std::stop_token stop = {});

// The hops of a request that follows redirects, as fetchFollowingRedirects
// makes them; the requests themselves are the caller's.
class RedirectChain {
 public:
  // Sets options' deadline, when it has none, to the limit of one request.
  RedirectChain(std::string url, FetchOptions& options);
  // The URL to request next.
  const std::string& url() const { return m_current; }
  // Takes the reply to url(). True: the chain goes on to the new url().
  // False: `reply` is the chain's outcome (the hops, the times of the whole
  // chain, the earliest certificate end, or why a redirect was refused).
  bool next(HttpReply& reply);

 private:
  std::string m_first;
  std::string m_current;
  std::vector<std::string> m_seen;
  std::chrono::steady_clock::time_point m_started;
  std::int64_t m_earliestCert = 0;
  int m_hop = 0;
};

// "certificate expires in N days (YYYY-MM-DD)" when fewer than warnDays
// days are left at nowSec before notAfterSec; "" when more are, or when
// warnDays is 0 or less or notAfterSec unknown (0).
std::string certificateWarning(std::int64_t notAfterSec, int warnDays, std::int64_t nowSec);
// A Unix time's date in UTC, "YYYY-MM-DD".
std::string isoDateUtc(std::int64_t unixSec);

// Like FetchStream, on the given terms.
bool fetchBody(const std::string& url, std::string& body, const FetchOptions& options,
               std::stop_token stop = {});

// Last failure of a fetch on this thread, as a sentence for diagnostics.
std::string lastFetchError();

// Process-wide set-up of the HTTP client; call once in main before any thread.
void httpGlobalInit();
