#include "app/Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "app/SafeText.h"

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
std::atomic<bool> Log::timestamped{false};
const char* Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* Log::SEPARATOR = " | ";

void Log::log(unsigned package, const char* format, ...) {
  if (package != 0 && (package & package_bitmask) == 0) return;
  if (timestamped && strlen(format) > 10) {
    char stamp[128];
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) != nullptr && strftime(stamp, sizeof stamp, TIMESTAMP_FORMAT, &utc) > 0) {
      fprintf(stdout, "%s%s", stamp, SEPARATOR);
    }
  }
  char text[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0 || fh == nullptr) return;
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  // Logged lines carry server replies, file contents and device bytes: escape what a terminal would act on.
  const std::string line = SafeLine(std::string_view(text, length));
  // One write per line, so lines of two threads do not mix on an unbuffered stream.
  fwrite(line.data(), 1, line.size(), fh);
}

void Log::SetOutput(FILE* stream) {
  fh = stream;
}

void Log::ActivatePackage(unsigned bits) {
  package_bitmask |= bits;
}

void Log::DeactivatePackage(unsigned bits) {
  package_bitmask &= ~bits;
}
