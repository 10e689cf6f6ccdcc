// HTTPS downloads for the updater, through libsoup 3 (the HTTP library
// WebKitGTK already brings, with the system's certificate store). Calls
// block: the updater makes them on a worker thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace paperwick::update {

struct FetchOptions {
  // A larger body is refused: by its Content-Length before it is read, or
  // as soon as more arrives.
  std::uint64_t max_bytes = 0;
  // Plain http is taken only from the machine itself (a test server).
  bool allow_loopback_http = false;
  // Seconds without progress (connecting or reading) before giving up.
  unsigned timeout_seconds = 30;
  // Seconds the whole fetch may take, however steadily it trickles in; 0
  // for no limit.
  unsigned deadline_seconds = 0;
  // Set from another thread to stop a download.
  const std::atomic<bool>* cancel = nullptr;
};

// Whether the updater may fetch from `url`: https, or http to a loopback
// address when allowed.
Status check_url(std::string_view url, bool allow_loopback_http);

// The whole body of a 200 answer.
Expected<std::string> fetch_text(const std::string& url, const FetchOptions& options);

// Streams the body of a 200 answer to `chunk`, piece by piece; `started` is
// told the announced length (if any) before the first piece. A failure from
// `chunk` stops the download with that failure. A body shorter than its
// announced length fails.
Status fetch_stream(const std::string& url, const FetchOptions& options,
                    const std::function<void(std::optional<std::uint64_t> length)>& started,
                    const std::function<Status(const std::uint8_t* data, std::size_t size)>& chunk);

}  // namespace paperwick::update
