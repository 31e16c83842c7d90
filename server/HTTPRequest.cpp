#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/Log.h"

namespace {

// Positive decimal number from the environment, or the fallback.
template <typename T>
T _env_number(const char* name, T fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 ||
      value > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
    return fallback;
  }
  return static_cast<T>(value);
}

HTTPSettings _settings_from_environment() {
  HTTPSettings s;
  s.connectTimeoutSec = _env_number<long>("UPDATER_HTTP_CONNECT_TIMEOUT", s.connectTimeoutSec);
  s.lowSpeedTimeSec = _env_number<long>("UPDATER_HTTP_LOW_SPEED_TIME", s.lowSpeedTimeSec);
  s.totalTimeoutSec = _env_number<long>("UPDATER_HTTP_TIMEOUT", s.totalTimeoutSec);
  s.maxBodyBytes = _env_number<size_t>("UPDATER_HTTP_MAX_BODY", s.maxBodyBytes);
  if (const char* ca = getenv("UPDATER_HTTP_CA_FILE"); ca != nullptr) s.caFile = ca;
  return s;
}

std::mutex settingsMutex;
// Guarded by settingsMutex; filled from the environment on first use.
HTTPSettings& _settings() {
  static HTTPSettings settings = _settings_from_environment();
  return settings;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl's global set-up is not safe to race with the first easy handle of another thread; do it once.
void _curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t _rcv_data(char* data, size_t size, size_t count, void* userdata) {
  HTTPResponse* response = static_cast<HTTPResponse*>(userdata);
  size_t length = 0;
  if (__builtin_mul_overflow(size, count, &length)) return 0;
  // The chunk is not 0-terminated: print at most its own bytes.
  const int shown = static_cast<int>(std::min<size_t>(length, 100));
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response) & 0xFFFFFFFFu), shown,
           data);
  if (!response->process(data, length)) {
    // A short count makes libcurl end the transfer with a write error.
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", 0);
    return 0;
  }
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
  return length;
}

// What went wrong, as precisely as libcurl knows it: its detailed message when it wrote one (else the
// text of the code), followed by the system's error text when a system call failed.
std::string _failure_text(CURL* handle, CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  long osError = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
    char buffer[256];
    text += " (";
    text += strerror_r(static_cast<int>(osError), buffer, sizeof buffer);  // the GNU form returns the text
    text += ")";
  }
  return text;
}

}  // namespace

HTTPResponse::HTTPResponse(std::string request_, size_t maxBody_) : request(std::move(request_)), maxBody(maxBody_) {}

bool HTTPResponse::process(const char* bytes, size_t length) {
  if (overflow || length > maxBody - response.size()) {
    overflow = true;
    return false;
  }
  response.append(bytes, length);
  return true;
}

HTTPSettings HTTPRequest::GetSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return _settings();
}

void HTTPRequest::SetSettings(const HTTPSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  _settings() = settings;
}

std::string HTTPRequest::Redacted(const std::string& url) {
  // The authority runs from after "scheme://" (or from the start, for a URL without a scheme) to the
  // first "/", "?" or "#"; its user information is everything before its last "@".
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& parameters) {
  std::string full = url != nullptr ? url : "";
  if (!parameters.empty()) {
    full += '?';
    for (const auto& [name, value] : parameters) {
      full += name;
      full += '=';
      full += value;
      full += '&';
    }
  }
  return full;
}

HTTPResponse HTTPRequest::GET(const char* url, const std::map<std::string, std::string>& parameters) {
  _curl_global();
  const HTTPSettings settings = GetSettings();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  HTTPResponse response(BuildURL(url, parameters), settings.maxBodyBytes);
  if (!curl) throw std::runtime_error("Could not create curl instance");

  CURL* h = curl.get();
  char detail[CURL_ERROR_SIZE] = "";
  CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, response.get_request());
  // Firmware is accepted only from a server whose certificate chain and host name both verify.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
  if (rc == CURLE_OK && !settings.caFile.empty()) rc = curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The request may run on a worker thread: no signals for time-outs.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSec);
  // A stalled server ends the request; a slow but moving one does not.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedBytesPerSec);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedTimeSec);
  // A server that keeps sending just enough never trips the low-speed limit; this bounds it.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, settings.totalTimeoutSec);
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", Redacted(response.get_request()).c_str());
    rc = curl_easy_perform(h);
  }
  long code = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    if (response.overflowed()) {
      throw std::runtime_error("Response body larger than " + std::to_string(settings.maxBodyBytes) + " bytes");
    }
    throw std::runtime_error(_failure_text(h, rc, detail));
  }
  response.set_status(code);
  return response;
}
