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

// A folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starts a program with its stderr in log_path (stdin and stdout on
// /dev/null); returns its process id.
int spawn(const std::vector<std::string>& argv, const std::string& log_path);

// A TCP connection to 127.0.0.1:port, or -1.
int open_connection(int port);

// The database a test runs against: "sqlite" (a file in a temporary folder)
// or "postgresql" (PAPERWICK_TEST_POSTGRES, made by tools/test).
std::string backend_url(const std::string& backend, const std::string& dir);
bool backend_available(const std::string& backend);

// What a client talks to: one copy of the server, or a proxy in front of
// several.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int port() const = 0;
  // The origin browsers see; passkeys are bound to its host name.
  virtual std::string origin() const { return "http://localhost:" + std::to_string(port()); }
  std::unique_ptr<httplib::Client> client() const;
};

class ServerProcess : public Endpoint {
 public:
  // Starts the server with these extra arguments; fails the test when it
  // does not come up.
  ServerProcess(const std::string& db_url, const std::vector<std::string>& args,
                const std::string& dir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;

  int port() const override { return port_; }
  int pid() const { return pid_; }
  // The --origin it was given, else its own loopback address.
  std::string origin() const override;
  // Sends SIGTERM and waits; returns the exit status.
  int stop();
  // Ends it at once with SIGKILL, as a crash or a lost machine would.
  void kill_now();
  std::string log() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string origin_;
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
  explicit Api(const Endpoint& server) : server_(server), cli_(server.client()) {}
  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                httplib::Headers headers = {},
                const std::string& content_type = "application/json");
  Response json(const std::string& method, const std::string& path, const Json& body,
                const std::string& token = "");
  Response get(const std::string& path, const std::string& token = "");
  // The page's own calls carry its origin.
  Response page_post(const std::string& path, const Json& body, const std::string& cookie = "");

 private:
  const Endpoint& server_;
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

// The page's answer to a passkey registration and to a passkey check.
Json attestation_answer(const std::string& flow, const MadeCredential& made);
Json assertion_answer(const std::string& flow, const MadeAssertion& made);
// Asks for a passkey check on a page's flow and answers it with the key;
// returns the answer's response.
Response passkey_login(Api& api, const Endpoint& server, SoftAuthenticator& key,
                       const std::string& flow);
// The page session a response sets, as "name=value", or "".
std::string cookie_of(const Response& r);

// Walks the sign-in page with the passkey: creates an account when `create`,
// else signs in. Returns the redirect address the page would go to.
std::string passkey_redirect(Api& api, const Endpoint& server, SoftAuthenticator& key,
                             const AuthorizeParams& p, bool create, const std::string& name = "Ada",
                             const std::string& invite = "");
// The whole sign-in of the program: page, passkey, code exchange.
Tokens sign_in(Api& api, const Endpoint& server, SoftAuthenticator& key, bool create,
               const AuthorizeParams& p = {});
Tokens tokens_of(const Json& body);
// Trades the code of a sign-in's redirect address for tokens.
Tokens redeem(Api& api, const std::string& redirect, const AuthorizeParams& p = {});

// A vault as the program makes one; a record of it with ct_bytes of
// ciphertext; the rid of note i.
Json vault_body();
Json record(const std::string& rid, std::int64_t updated, const std::string& vid,
            std::size_t ct_bytes = 200);
std::string rid(int i);

// Runs `paperwick-server invite --db URL` and returns the code it prints.
std::string make_invite(const std::string& db_url);

}  // namespace pws::testing
