/*
 * Helpers behind the server tests: starting and stopping server processes, sending HTTP to them,
 * and walking the passkey sign-in. spawn forks a child whose stderr goes to a log file;
 * ServerProcess reads that log to learn the port the server chose, and stop or kill_now reap it.
 * Endpoint::client and Api wrap httplib so each call gives back status, raw text, headers and
 * parsed JSON. passkey_redirect walks the authorize page, passkey options, authenticator and
 * verify steps; redeem trades the code in the resulting redirect for tokens, and sign_in runs the
 * two in that order.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "util.h"

namespace pws::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/pws-test-XXXXXX";
  path_ = mkdtemp(tmpl);
}

// Removes the whole tree, including the server logs written under it.
TempDir::~TempDir() { std::filesystem::remove_all(path_); }

// Returns the child's pid, or -1 if fork fails; the caller must reap it with waitpid.
int spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  // Everything the child needs is made before the fork: it only calls
  // what is safe between fork and exec.
  std::vector<std::string> args = argv;
  std::vector<char*> c;
  // The pointers point into args, which the child still holds when execv runs.
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  int pid = fork();
  if (pid == 0) {
    // The log is truncated, so each spawn starts from an empty file; stdin and stdout go to
    // /dev/null.
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // execv does not search PATH, so argv[0] must be a path; if exec fails the child exits with
    // 127.
    execv(c[0], c.data());
    _exit(127);
  }
  return pid;
}

// Gives a connected socket or -1, closing the socket when connect fails.
int open_connection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// With PostgreSQL the address comes from the environment and may be empty; otherwise each test
// directory gets its own SQLite file.
std::string backend_url(const std::string& backend, const std::string& dir) {
  if (backend == "postgresql") {
    const char* url = std::getenv("PAPERWICK_TEST_POSTGRES");
    return url ? url : "";
  }
  return "sqlite:" + dir + "/paperwick.db";
}

bool backend_available(const std::string& backend) {
  if (backend != "postgresql") return true;
  const char* url = std::getenv("PAPERWICK_TEST_POSTGRES");
  return url && *url;
}

// The server listens on port 0 so the system picks a free port, and the port is read back from its
// "listening on" log line.
ServerProcess::ServerProcess(const std::string& db_url, const std::vector<std::string>& args,
                             const std::string& dir) {
  // A counter gives each server started in a shared directory its own log file.
  static int serial = 0;
  log_path_ = dir + "/server-" + std::to_string(++serial) + ".log";
  // PAPERWICK_SERVER_BIN runs another build (a benchmark comparing two).
  const char* bin = std::getenv("PAPERWICK_SERVER_BIN");
  std::vector<std::string> argv = {bin && *bin ? bin : PAPERWICK_SERVER_BIN, "--listen",
                                   "127.0.0.1:0", "--db", db_url};
  argv.insert(argv.end(), args.begin(), args.end());
  // If --origin appears more than once, the last one wins; the stored origin is what page_post
  // sends and what the authenticator signs.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--origin") origin_ = args[i + 1];
  pid_ = spawn(argv, log_path_);
  std::regex listening(R"(listening on https?://127\.0\.0\.1:(\d+))");
  // Polls for up to 300 × 50 ms, about 15 s; if the child has already exited, pid_ becomes -1 so
  // stop and kill_now do nothing.
  for (int i = 0; i < 300 && !port_; ++i) {
    std::smatch m;
    auto text = log();
    if (std::regex_search(text, m, listening))
      port_ = std::stoi(m[1]);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    if (!port_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  if (!port_) ADD_FAILURE() << "server did not start: " << log();
}

ServerProcess::~ServerProcess() { stop(); }

// Returns the exit code, or 128 plus the signal number as a shell reports it, so a server ended by
// SIGTERM gives 143. It waits up to 200 × 50 ms, about 10 s, before forcing SIGKILL and failing
// the test.
int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  ADD_FAILURE() << "server did not stop on SIGTERM";
  return -1;
}

// No grace period, so the server dies mid-request as in a crash; the blocking waitpid reaps it.
void ServerProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Rereads the whole file each call; gives an empty string before the file exists.
std::string ServerProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServerProcess::origin() const { return origin_.empty() ? Endpoint::origin() : origin_; }

// The 30 s read timeout bounds any single request, and keep-alive reuses one connection across
// calls.
std::unique_ptr<httplib::Client> Endpoint::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
  c->set_read_timeout(30, 0);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_url_encode(false);  // paths are sent as written, like a browser does
  return c;
}

Response Api::call(const std::string& method, const std::string& path, const std::string& body,
                   httplib::Headers headers, const std::string& content_type) {
  // Any method other than GET, POST or PUT is sent as OPTIONS.
  auto r = method == "GET"    ? cli_->Get(path, headers)
           : method == "POST" ? cli_->Post(path, headers, body, content_type)
           : method == "PUT"  ? cli_->Put(path, headers, body, content_type)
                              : cli_->Options(path, headers);
  Response out;
  // A transport failure fails the test and gives a default Response; a body that is not JSON
  // leaves out.body unset but out.text raw.
  if (!r) {
    ADD_FAILURE() << method << " " << path << " failed: " << httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.text = r->body;
  out.headers = r->headers;
  auto parsed = parse_json(r->body);
  if (parsed.ok) out.body = parsed.value;
  return out;
}

Response Api::json(const std::string& method, const std::string& path, const Json& body,
                   const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // A discarded JSON value is sent as an empty body.
  return call(method, path, body.is_discarded() ? "" : body.dump(), h);
}

Response Api::get(const std::string& path, const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return call("GET", path, "", h);
}

Response Api::page_post(const std::string& path, const Json& body, const std::string& cookie) {
  httplib::Headers h{{"Origin", server_.origin()}};
  if (!cookie.empty()) h.emplace("Cookie", cookie);
  return call("POST", path, body.dump(), h);
}

// The S256 challenge is the base64url SHA-256 of the verifier, which redeem later proves by
// sending the verifier itself.
std::string challenge_of(const std::string& verifier) { return base64url_encode(sha256(verifier)); }

std::string authorize_path(const AuthorizeParams& p) {
  return "/app/authorize?app=" + form_encode(p.app) +
         "&redirect_uri=" + form_encode(p.redirect_uri) + "&state=" + form_encode(p.state) +
         "&code_challenge=" + form_encode(challenge_of(p.verifier)) +
         "&code_challenge_method=S256&device=" + form_encode(p.device);
}

std::string flow_of(const std::string& html) {
  std::smatch m;
  // Gives an empty string when the page has no data-flow attribute.
  if (std::regex_search(html, m, std::regex(R"(data-flow="([A-Za-z0-9_-]+)\")"))) return m[1];
  return {};
}

// Keys are kept as written and values are URL-decoded with '+' as space, so "x?code=a%2Bb&state=s"
// gives code "a+b". A key without '=' maps to an empty value, and a repeated key keeps its last
// value.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::stringstream ss(url.substr(q + 1));
  std::string part;
  while (std::getline(ss, part, '&')) {
    auto eq = part.find('=');
    out[part.substr(0, eq)] =
        httplib::detail::decode_url(eq == std::string::npos ? "" : part.substr(eq + 1), true);
  }
  return out;
}

std::string passkey_redirect(Api& api, const Endpoint& server, SoftAuthenticator& key,
                             const AuthorizeParams& p, bool create, const std::string& name,
                             const std::string& invite) {
  auto page = api.get(authorize_path(p));
  EXPECT_EQ(page.status, 200) << page.text;
  auto flow = flow_of(page.text);
  EXPECT_FALSE(flow.empty());
  // Create registers a new passkey, with an invite only when one is given; otherwise the stored
  // passkey signs in.
  if (create) {
    Json ask = {{"flow", flow}, {"name", name}};
    if (!invite.empty()) ask["invite"] = invite;
    auto opts = api.page_post("/app/webauthn/register/options", ask);
    EXPECT_EQ(opts.status, 200) << opts.text;
    const auto& pk = opts.body["publicKey"];
    auto made = key.create(pk["challenge"], server.origin(), pk["rp"]["id"], pk["user"]["id"]);
    auto done = api.page_post("/app/webauthn/register/verify", attestation_answer(flow, made));
    EXPECT_EQ(done.status, 200) << done.text;
    return done.body.value("redirect", "");
  }
  auto done = passkey_login(api, server, key, flow);
  EXPECT_EQ(done.status, 200) << done.text;
  return done.body.value("redirect", "");
}

Json attestation_answer(const std::string& flow, const MadeCredential& made) {
  return {{"flow", flow},
          {"id", made.id},
          {"clientDataJSON", base64url_encode(made.client_data_json)},
          {"attestationObject", base64url_encode(made.attestation_object)}};
}

Json assertion_answer(const std::string& flow, const MadeAssertion& made) {
  return {{"flow", flow},
          {"id", made.id},
          {"clientDataJSON", base64url_encode(made.client_data_json)},
          {"authenticatorData", base64url_encode(made.authenticator_data)},
          {"signature", base64url_encode(made.signature)},
          {"userHandle", made.user_handle}};
}

Response passkey_login(Api& api, const Endpoint& server, SoftAuthenticator& key,
                       const std::string& flow) {
  auto opts = api.page_post("/app/webauthn/login/options", {{"flow", flow}});
  EXPECT_EQ(opts.status, 200) << opts.text;
  const auto& pk = opts.body["publicKey"];
  auto made = key.get(pk["challenge"], server.origin(), pk["rpId"]);
  return api.page_post("/app/webauthn/login/verify", assertion_answer(flow, made));
}

std::string cookie_of(const Response& r) {
  for (auto& [k, v] : r.headers)
    if (k == "Set-Cookie") return v.substr(0, v.find(';'));
  return {};
}

std::string make_invite(const std::string& db_url) {
  // The database address is single-quoted for the shell that popen runs.
  std::string command = std::string(PAPERWICK_SERVER_BIN) + " invite --db '" + db_url + "'";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  char line[256] = {};
  // Only the first output line is read, up to 255 characters, with line endings stripped; the
  // result is empty if popen fails or nothing is printed.
  std::string out = fgets(line, sizeof line, pipe.get()) ? line : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Missing fields come back as empty strings or 0.
Tokens tokens_of(const Json& body) {
  Tokens t;
  t.access = body.value("access_token", "");
  t.refresh = body.value("refresh_token", "");
  t.expires_in = body.value("expires_in", 0);
  if (body.contains("user")) {
    t.user_id = body["user"].value("id", "");
    t.display_name = body["user"].value("displayName", "");
  }
  return t;
}

Tokens sign_in(Api& api, const Endpoint& server, SoftAuthenticator& key, bool create,
               const AuthorizeParams& p) {
  return redeem(api, passkey_redirect(api, server, key, p, create), p);
}

Tokens redeem(Api& api, const std::string& redirect, const AuthorizeParams& p) {
  auto q = query_of(redirect);
  // The state must come back unchanged before the code is traded with the verifier and the same
  // redirect_uri and app.
  EXPECT_EQ(q["state"], p.state);
  auto r = api.json("POST", "/api/token",
                    {{"grant_type", "authorization_code"},
                     {"code", q["code"]},
                     {"code_verifier", p.verifier},
                     {"redirect_uri", p.redirect_uri},
                     {"app", p.app}});
  EXPECT_EQ(r.status, 200) << r.text;
  return tokens_of(r.body);
}

// Salt and check values are random on each call, so no two vaults match.
Json vault_body() {
  return {
      {"salt", base64url_encode(random_bytes(16))},
      {"kdf", {{"name", "PBKDF2-SHA256"}, {"iterations", 600000}}},
      {"check",
       {{"iv", base64url_encode(random_bytes(12))}, {"ct", base64url_encode(random_bytes(45))}}}};
}

Json record(const std::string& rid, std::int64_t updated, const std::string& vid,
            std::size_t ct_bytes) {
  return {{"rid", rid},
          {"updatedAt", updated},
          {"vid", vid},
          {"iv", base64url_encode(random_bytes(12))},
          {"ct", base64url_encode(random_bytes(ct_bytes))}};
}

// Deterministic: the same i always gives the same 24-character id, so a test can work out the
// expected ids again.
std::string rid(int i) {
  return base64url_encode(sha256("note-" + std::to_string(i))).substr(0, 24);
}

}  // namespace pws::testing
