// The one request the sign-in listener serves: the browser's GET of
// /callback?code=...&state=... after the user has signed in, and the two
// answers it can get. Pure functions on bytes, so they can be tested and
// fuzzed without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces.h"
#include "utf8.h"

namespace paperwick::account {

// Bytes read from one connection at most.
inline constexpr std::size_t kRequestBufferSize = 8192;
// Characters (Unicode scalar values) kept of each query value.
inline constexpr std::size_t kMaxValueChars = 512;

// The query values a callback may carry: "code", "state" and "error".
using CallbackValues = std::map<std::string, std::string>;

using paperwick::utf8_lossy;

// Form decoding on bytes: "+" is a space, "%" and two hex digits (either
// case) is that byte, any other "%" stays; the result is read as UTF-8 with
// U+FFFD for invalid sequences.
std::string form_decode(std::string_view text);

// The first `max_chars` characters of valid UTF-8 text, never cut inside one.
std::string first_chars(std::string_view utf8, std::size_t max_chars);

// Whether the bytes read so far hold the end of the request head (CR LF CR LF).
bool request_head_complete(std::string_view bytes);

// Reads the request: the values of a GET of exactly "/callback", or nothing
// when the request is anything else (which gets the not-found answer).
std::optional<CallbackValues> parse_callback_request(std::string_view request);

// The answer to every request that is not the callback.
std::string_view not_found_response();

// The answer to the callback: the page telling the user to go back to the app.
std::string_view success_response();

// The page alone (part of the success answer).
std::string_view success_page();

// The payload of "hv-account-callback" for a served callback, and for a
// listener that reached its deadline.
Json callback_payload(std::uint16_t port, const CallbackValues& values);
Json timeout_payload(std::uint16_t port);

}  // namespace paperwick::account
