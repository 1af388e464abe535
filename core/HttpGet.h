// HTTP GET helpers. One request per call, its own client handle each time.
#pragma once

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
  HttpTimes times;
};
HttpReply fetchReply(const std::string& url, const std::string& userAgent,
                     std::stop_token stop = {});

// Stricter terms for a request whose body is trusted, such as a program to run.
struct FetchOptions {
  bool httpsOnly = false;    // refuse every scheme but https
  bool successOnly = false;  // a reply whose HTTP status is not 2xx is a failure
  std::string caFile;        // CA certificates to verify the server with; "" = the system's
  std::string userAgent;     // "" sends DefaultUserAgent()
};

// Like FetchStream, on the given terms.
bool fetchBody(const std::string& url, std::string& body, const FetchOptions& options,
               std::stop_token stop = {});

// Last failure of a fetch on this thread, as a sentence for diagnostics.
std::string lastFetchError();

// Process-wide set-up of the HTTP client; call once in main before any thread.
void httpGlobalInit();
