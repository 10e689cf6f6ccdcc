// The name of this computer, as the sign-in request shows it to the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace paperwick::account {

inline constexpr std::size_t kMaxDeviceNameChars = 80;
inline constexpr const char* kFallbackDeviceName = "Windows PC";

// From the sources in order: the COMPUTERNAME variable when it is set and
// UTF-8 (an empty value gives ""), then the host name when it is non-empty
// UTF-8, then the fallback. Cut to 80 characters, never inside one.
std::string device_name_from(const char* computername, const std::optional<std::string>& host);

// The same, from this process's environment and this computer's host name.
std::string device_name();

}  // namespace paperwick::account
