// One GET's client handle from set-up to reply, the same whether a thread
// performs it to the end or an event loop drives it beside others: the URL
// is parsed, the name looked up by the caller and handed to libcurl, the
// limits and checks set, and the reply read when the transfer ends.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "probe/HttpGet.h"
#include "probe/Resolver.h"

class HttpTransfer {
 public:
  // readCertificate: have libcurl gather the chain of an HTTPS server, for
  // the reply's certificate end.
  HttpTransfer(std::string url, FetchOptions options, bool readCertificate = true);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Parses the URL; false when the request has failed already (failure()).
  bool parse();
  // After parse: the name to look up and hand over, or "" when libcurl needs
  // none (an address, or a scheme that is refused anyway).
  const std::string& hostToResolve() const { return m_lookupHost; }
  // Sets the handle up, with the lookup's result when a name was looked up;
  // the time since the transfer was made counts against its limits. False
  // when the request has failed already (failure()).
  bool prepare(const ResolveResult* resolved);
  // The handle to perform, after prepare.
  CURL* easy() const;

  // The reply once the transfer has ended with result, or was cut short by
  // a stop (stopped; result is then not read).
  HttpReply finish(CURLcode result, bool stopped);
  // The reply of a request that failed before its transfer.
  HttpReply failure() const { return m_failure; }
  // The reply of a request that was stopped before its end.
  HttpReply stopped() const;

 private:
  struct State;
  void fail(const std::string& sentence, const std::string& reason, const std::string& cause = {});

  const std::string m_url;
  const std::string m_shown;  // the URL with its password hidden
  const FetchOptions m_options;
  const bool m_readCertificate;
  const std::chrono::steady_clock::time_point m_started;
  std::string m_lookupHost;
  std::unique_ptr<State> m_state;
  HttpReply m_failure;
};

// A reply that failed with sentence (which names url), as a phrase `reason`,
// and as the board shows it (`cause`; empty: the reason).
HttpReply failedReply(const std::string& url, const std::string& sentence,
                      const std::string& reason, const std::string& cause = {});
