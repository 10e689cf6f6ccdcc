// libFuzzer target for the sign-in listener's request parsing: the request
// line, the query and the form decoding. Any bytes a local process sends go
// through here. Build and run with tools/fuzz-callback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "callback_request.h"

namespace {

using paperwick::account::first_chars;
using paperwick::account::utf8_lossy;

// Text the listener passes on must be valid UTF-8: decoding it again changes nothing.
void check_utf8(const std::string& s) {
  if (utf8_lossy(s) != s) std::abort();
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The listener never looks past its buffer.
  if (bytes.size() > paperwick::account::kRequestBufferSize) {
    bytes = bytes.substr(0, paperwick::account::kRequestBufferSize);
  }

  check_utf8(utf8_lossy(bytes));
  std::string decoded = paperwick::account::form_decode(bytes);
  check_utf8(decoded);
  std::string cut = first_chars(decoded, 7);
  if (chars(cut) > 7 || decoded.compare(0, cut.size(), cut) != 0) std::abort();
  check_utf8(cut);

  auto values = paperwick::account::parse_callback_request(bytes);
  if (values) {
    if (values->size() > 3) std::abort();
    for (const auto& [key, value] : *values) {
      if (key != "code" && key != "state" && key != "error") std::abort();
      check_utf8(value);
      if (chars(value) > paperwick::account::kMaxValueChars) std::abort();
    }
    // The payload must serialise: the event carries it as JSON text.
    (void)paperwick::account::callback_payload(65535, *values).dump();
  }
  return 0;
}
