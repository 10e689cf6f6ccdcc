// Runs the real paperwick-server binary on a loopback port for a test and
// signs in through its pages with a software passkey.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_limits.h"
#include "soft_authenticator.h"

namespace pws::testing {

// The database a test runs against: "sqlite" (a file in a temporary folder)
// or "postgresql" (PAPERWICK_TEST_POSTGRES, made by tools/test).
std::string backend_url(const std::string& backend, const std::string& dir);
bool backend_available(const std::string& backend);

class ServerProcess {
 public:
  // Starts the server with these extra arguments; fails the test when it
  // does not come up.
  ServerProcess(const std::string& db_url, const std::vector<std::string>& args,
                const std::string& dir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string origin() const { return "http://localhost:" + std::to_string(port_); }
  std::unique_ptr<httplib::Client> client() const;
  // Sends SIGTERM and waits; returns the exit status.
  int stop();
  std::string log() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

struct Tokens {
  std::string access, refresh, user_id, display_name;
  int expires_in = 0;
};

struct Response {
  int status = 0;
  Json body;
  std::string text;
  httplib::Headers headers;
};

// A thin JSON client for the service.
class Api {
 public:
  explicit Api(const ServerProcess& server) : server_(server), cli_(server.client()) {}
  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                httplib::Headers headers = {},
                const std::string& content_type = "application/json");
  Response json(const std::string& method, const std::string& path, const Json& body,
                const std::string& token = "");
  Response get(const std::string& path, const std::string& token = "");
  // The page's own calls carry its origin.
  Response page_post(const std::string& path, const Json& body, const std::string& cookie = "");

 private:
  const ServerProcess& server_;
  std::unique_ptr<httplib::Client> cli_;
};

struct AuthorizeParams {
  std::string app = "paper-wick";
  std::string redirect_uri = "http://127.0.0.1:45678/callback";
  std::string state = "st4te-value";
  std::string verifier = std::string(64, 'v');
  std::string device = "Test computer";
};

std::string challenge_of(const std::string& verifier);
std::string authorize_path(const AuthorizeParams& p);
std::string flow_of(const std::string& html);
std::map<std::string, std::string> query_of(const std::string& url);

// The page's answer to a passkey check.
Json assertion_answer(const std::string& flow, const MadeAssertion& made);
// Asks for a passkey check on a page's flow and answers it with the key;
// returns the answer's response.
Response passkey_login(Api& api, const ServerProcess& server, SoftAuthenticator& key,
                       const std::string& flow);
// The page session a response sets, as "name=value", or "".
std::string cookie_of(const Response& r);

// Walks the sign-in page with the passkey: creates an account when `create`,
// else signs in. Returns the redirect address the page would go to.
std::string passkey_redirect(Api& api, const ServerProcess& server, SoftAuthenticator& key,
                             const AuthorizeParams& p, bool create, const std::string& name = "Ada",
                             const std::string& invite = "");
// The whole sign-in of the program: page, passkey, code exchange.
Tokens sign_in(Api& api, const ServerProcess& server, SoftAuthenticator& key, bool create,
               const AuthorizeParams& p = {});
Tokens tokens_of(const Json& body);

// Runs `paperwick-server invite --db URL` and returns the code it prints.
std::string make_invite(const std::string& db_url);

}  // namespace pws::testing
