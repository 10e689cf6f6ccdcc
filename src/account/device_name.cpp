/*
 * Chooses the name shown for this computer: device_name gathers the environment variable and the
 * host name, and device_name_from picks the first usable one or the fallback.
 */
#include "device_name.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "callback_request.h"
#include "utf8.h"

namespace paperwick::account {

std::string device_name_from(const char* computername, const std::optional<std::string>& host) {
  if (computername != nullptr && is_utf8(computername)) {
    return first_chars(computername, kMaxDeviceNameChars);
  }
  if (host && !host->empty() && is_utf8(*host)) return first_chars(*host, kMaxDeviceNameChars);
  return kFallbackDeviceName;
}

std::string device_name() {
  std::optional<std::string> host;
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer leaves a final NUL, so the text is terminated
  // even when the name is cut.
  if (::gethostname(buffer, sizeof buffer - 1) == 0) host = std::string(buffer);
  return device_name_from(std::getenv("COMPUTERNAME"), host);
}

}  // namespace paperwick::account
