// The sign-in listener: a short-lived HTTP listener on 127.0.0.1 that waits
// for the browser to come back from the account service with the sign-in
// result, answers it with a page, and tells every window with the event
// "hv-account-callback".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "contract.h"
#include "interfaces.h"
#include "result.h"

namespace paperwick::account {

inline constexpr const char* kCallbackEvent = event::kAccountCallback;

// The listener's clock and waits. The program always uses the defaults;
// tests shorten them.
struct ListenTiming {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // How long a listener waits for its callback before it gives up.
  std::chrono::milliseconds deadline{std::chrono::seconds(600)};
  // How long one connection may take to send its request.
  std::chrono::milliseconds receive_timeout{5000};
};

// Starts listeners and hands their events to the windows. Each listener runs
// on a thread of its own and ends by itself, after its callback or at its
// deadline; nothing stops one from outside.
class Listeners {
 public:
  explicit Listeners(EventSink& events, ListenTiming timing = {});
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  // Listeners still waiting go on until their end but emit nothing more.
  ~Listeners();

  // Opens a listening socket on 127.0.0.1 with a port the system picks,
  // starts its thread and returns the port. Fails with the system's text.
  Expected<std::uint16_t> listen();

  // How many listeners are still running.
  int running() const;

 private:
  struct Shared {
    std::mutex mutex;
    EventSink* events;
    ListenTiming timing;
    std::atomic<int> running{0};
    void emit(const Json& payload);
  };
  static void serve(std::shared_ptr<Shared> shared, int socket, std::uint16_t port,
                    ListenTiming::Clock::time_point deadline);

  std::shared_ptr<Shared> shared_;
};

}  // namespace paperwick::account
