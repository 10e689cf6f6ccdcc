// The service's routes, in groups (health, pages, passkeys, accounts,
// records, feed), each declaring the input it takes: a request is checked
// against that and read into its rule's typed input (input.h) before the
// rule runs, and every refusal is the one JSON error body, { "error": text }.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http.h"
#include "input.h"
#include "pages.h"
#include "util.h"

namespace pws {

// ---- the service's routes ----

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

int status_of(Fault kind) {
  switch (kind) {
    case Fault::BadRequest:
      return 400;
    case Fault::SignedOut:
      return 401;
    case Fault::Refused:
    case Fault::NeedsPasskey:
      return 403;
    case Fault::NotFound:
      return 404;
    case Fault::Conflict:
      return 409;
    case Fault::CursorAhead:
      return 410;
    case Fault::TooLarge:
      return 413;
  }
  return 500;
}

// The one error body: { "error": text }, with a marker the program or the
// page acts on for the failures that have one.
void send_failure(Response& res, const Failure& f) {
  Json body = {{"error", f.message}};
  if (f.kind == Fault::CursorAhead) body["code"] = "cursor-ahead";
  if (f.kind == Fault::NeedsPasskey) body["reauth"] = true;
  send_json(res, status_of(f.kind), body);
}

void send(Response& res, const Reply& r) {
  if (r.failure) return send_failure(res, *r.failure);
  if (r.text.empty()) return send_json(res, 200, r.body);
  res.status = 200;
  res.set_content(r.text, "application/json");
}

void send_error(Response& res, int status, const std::string& text) {
  send_json(res, status, Json{{"error", text}});
}

// Sends the rule's reply on a checked input, or the input's refusal.
template <class T, class Run>
void send_checked(Response& res, const Checked<T>& in, Run run) {
  if (!in) return send_failure(res, in.failure());
  send(res, run(*in));
}

// Largest body accepted on each path, checked before the body is read.
std::size_t body_limit(const std::string& path, const Service& service) {
  if (starts_with(path, "/api/records/")) return 4u << 20;
  if (starts_with(path, "/api/settings/")) return service.config().settings_limit * 2 + 1024;
  if (starts_with(path, "/app/webauthn/")) return 64u << 10;
  return 4096;
}

// Parses a JSON body; answers the client itself and returns false when the
// body is unusable.
bool read_json(const Request& req, Response& res, Json& out) {
  auto type = req.header("Content-Type");
  if (!starts_with(type, "application/json")) {
    send_error(res, 415, "Send JSON with the content type application/json");
    return false;
  }
  auto parsed = parse_json(req.body);
  if (!parsed.ok) {
    send_error(res, 400, parsed.error);
    return false;
  }
  out = std::move(parsed.value);
  return true;
}

std::string cookie_name(const Service& s) {
  return starts_with(s.config().origin, "https://") ? "__Host-pws" : "pws_session";
}

std::string session_cookie(const Request& req, const Service& s) {
  auto header = req.header("Cookie");
  auto name = cookie_name(s) + "=";
  std::size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    auto part = header.substr(pos, end - pos);
    if (starts_with(part, name)) return part.substr(name.size());
    pos = end + 1;
  }
  return {};
}

void set_session_cookie(Response& res, const Service& s, const std::string& value,
                        std::int64_t max_age) {
  std::string c = cookie_name(s) + "=" + value +
                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
  if (starts_with(s.config().origin, "https://")) c += "; Secure";
  res.set_header("Set-Cookie", c);
}

// A reply's new page session sets the cookie; an empty one expires it.
void send_with_session(Response& res, const Service& s, const Reply& reply) {
  if (reply.session)
    set_session_cookie(res, s, *reply.session,
                       reply.session->empty() ? 0 : s.config().session_ttl_ms / 1000);
  send(res, reply);
}

void page_headers(Response& res) {
  res.set_header("Content-Security-Policy", pages::kPolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

void log_line(const Request& req, const Response& res) {
  // Only the path: query strings can carry sign-in values.
  auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - req.started)
          .count();
  char when[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string path = req.path.size() > 200 ? req.path.substr(0, 200) + "…" : req.path;
  for (auto& c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::string method = req.method.substr(0, 16);
  std::fprintf(stderr, "%s %s %s %s %d %zu %.1fms\n", when, req.client.c_str(), method.c_str(),
               path.c_str(), res.status, res.body.size(), ms);
}

// The pull with an optional wait for the next commit of the account and
// app. Runs on the worker pool; a wait holds no thread.
class FeedPull;

// Waiters woken by the same commit that ask for the same page (account, app,
// cursor and limit) share one read: a push to an account that many computers
// follow costs one query, not one per computer. Each gets the answer that
// read gave, which is the answer its own pull would give.
class SharedPulls : public std::enable_shared_from_this<SharedPulls> {
 public:
  explicit SharedPulls(const Runtime& rt) : rt_(rt) {}
  // Queues the pull for a read; one read is scheduled per page.
  void woken(const std::shared_ptr<FeedPull>& pull);

 private:
  struct Batch {
    std::vector<std::shared_ptr<FeedPull>> pulls;
  };
  void read(const std::string& key, const std::shared_ptr<Batch>& batch);

  const Runtime& rt_;
  std::mutex mutex_;
  // Pages whose read is scheduled but has not begun: a waiter woken before
  // it begins joins it, one woken later gets a read of its own.
  std::unordered_map<std::string, std::shared_ptr<Batch>> pending_;
};

class FeedPull : public std::enable_shared_from_this<FeedPull> {
 public:
  FeedPull(Service& s, const Runtime& rt, std::shared_ptr<SharedPulls> shared, Auth auth,
           RecordsPull in, Respond respond)
      : s_(s),
        rt_(rt),
        shared_(std::move(shared)),
        auth_(std::move(auth)),
        in_(std::move(in)),
        respond_(std::move(respond)) {}

  void start() {
    Feed* feed = s_.feed();
    const int wait_s = in_.wait_s;
    if (!feed || wait_s == 0) {
      look(true);
      return;
    }
    // Subscribed before the first look, so a commit between the look and
    // the wait still wakes it.
    std::weak_ptr<FeedPull> weak = shared_from_this();
    sub_ = feed->subscribe(auth_.account_id, in_.app, [weak] {
      if (auto self = weak.lock()) self->shared_->woken(self);
    });
    subscribed_ = true;
    cancel_timer_ =
        rt_.after(std::chrono::seconds(wait_s), [self = shared_from_this()] { self->look(true); });
    look(false);
  }

  // The client hung up: the wait ends at once, without an answer.
  void abandon() {
    Response gone;
    gone.status = kClientGone;
    answer(std::move(gone));
  }

  // What makes two pulls give the same answer.
  std::string page_key() const {
    return auth_.account_id + '\n' + in_.app + '\n' +
           format_cursor(in_.since.seq, in_.since.generation) + '\n' + std::to_string(in_.limit);
  }
  bool done() const { return done_; }

  // A pull's answer, and whether it is a page without records.
  struct Page {
    Response res;
    bool empty = false;
  };
  Page pull() {
    Page page;
    try {
      auto reply = s_.get_records(auth_, in_);
      page.empty = reply.ok() && reply.no_records;
      send(page.res, reply);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: GET records: %s\n", e.what());
      page.res = error_response(500, "The server had a problem. Try again soon.");
    }
    return page;
  }

  // Answers with a pull's page, unless it is empty and the wait goes on.
  // True when it answered.
  bool offer(const Page& page, bool last) {
    if (page.empty && !last && !s_.feed()->closed()) return false;
    answer(page.res);
    return true;
  }

 private:
  void look(bool last) {
    if (done_) return;
    offer(pull(), last);
  }

  void answer(Response res) {
    if (done_.exchange(true)) return;
    if (subscribed_) s_.feed()->unsubscribe(sub_);
    if (cancel_timer_) cancel_timer_();
    // The connection is let go with the answer, not when this pull is.
    auto respond = std::move(respond_);
    respond(std::move(res));
  }

  Service& s_;
  const Runtime& rt_;
  std::shared_ptr<SharedPulls> shared_;
  Auth auth_;
  RecordsPull in_;
  Respond respond_;
  std::atomic<bool> done_{false};
  std::uint64_t sub_ = 0;
  bool subscribed_ = false;
  std::function<void()> cancel_timer_;
};

void SharedPulls::woken(const std::shared_ptr<FeedPull>& pull) {
  auto key = pull->page_key();
  std::shared_ptr<Batch> scheduled;
  {
    std::lock_guard lock(mutex_);
    auto& batch = pending_[key];
    if (!batch) scheduled = batch = std::make_shared<Batch>();
    batch->pulls.push_back(pull);
  }
  if (scheduled)
    rt_.run([self = shared_from_this(), key, scheduled] { self->read(key, scheduled); });
}

void SharedPulls::read(const std::string& key, const std::shared_ptr<Batch>& batch) {
  {
    // From here on the batch takes no one: the read below may already
    // miss a commit that wakes a waiter now.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == batch) pending_.erase(it);
  }
  std::shared_ptr<FeedPull> reader;
  for (const auto& pull : batch->pulls)
    if (!pull->done()) {
      reader = pull;
      break;
    }
  if (!reader) return;
  auto page = reader->pull();
  for (const auto& pull : batch->pulls)
    if (!pull->done()) pull->offer(page, false);
}

// ---- request validation ----

// What a route takes before its reader (input.h) makes the rule's typed
// input of it: the query parameters it reads, each at most once, and
// whether a JSON body comes, as application/json within the depth limit.
struct Input {
  std::vector<const char*> params;
  bool json = false;
};

const Input kNoInput{};
const Input kJson{{}, true};

// Checks the request against its route's input; answers it itself and
// returns false when it does not fit. The parsed body goes to body.
bool validate(const Input& in, const Request& req, Response& res, Json& body) {
  for (const char* key : in.params)
    if (req.param_count(key) > 1) {
      send_error(res, 400, std::string(key) + " is given twice");
      return false;
    }
  if (!in.json) return true;
  return read_json(req, res, body);
}

// The service and the HTTP settings every group's routes use.
struct Context {
  Service& s;
  const HttpOptions& options;
  RateLimiter& limiter;
  const Runtime& runtime;
};

using Rule = std::function<void(const Request&, const Json& body, Response&)>;
using AuthedRule = std::function<void(const Auth&, const Request&, const Json& body, Response&)>;

// An /api/ call with a bearer token: 401 without a valid one.
std::optional<Auth> bearer(Service& s, const Request& req, Response& res) {
  auto header = req.header("Authorization");
  std::optional<Auth> auth;
  if (starts_with(header, "Bearer ")) auth = s.authenticate(header.substr(7));
  if (!auth) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "Sign in again");
  }
  return auth;
}

Router::Handler checked(Input in, Rule rule) {
  return [in = std::move(in), rule = std::move(rule)](const Request& req, Response& res) {
    Json body;
    if (validate(in, req, res, body)) rule(req, body, res);
  };
}

Router::Handler authed(Service& s, Input in, AuthedRule rule) {
  return [&s, in = std::move(in), rule = std::move(rule)](const Request& req, Response& res) {
    auto auth = bearer(s, req, res);
    Json body;
    if (auth && validate(in, req, res, body)) rule(*auth, req, body, res);
  };
}

// A page's POST: it must come from the service's own pages.
Router::Handler from_page(Service& s, Input in, Rule rule) {
  return [&s, in = std::move(in), rule = std::move(rule)](const Request& req, Response& res) {
    if (req.header("Origin") != s.config().origin) {
      send_error(res, 403, "This request must come from the service's own page");
      return;
    }
    Json body;
    if (validate(in, req, res, body)) rule(req, body, res);
  };
}

// ---- the groups ----

// Headers, CORS and rate limits in front of every route; a log line after.
void add_edges(Router& router, const Context& c) {
  Service* s = &c.s;
  const HttpOptions* o = &c.options;
  RateLimiter* rl = &c.limiter;
  router.limit_of = [s](const std::string& path) { return body_limit(path, *s); };
  router.before = [o, rl](const Request& req, Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    const bool api = starts_with(req.path, "/api/");
    if (api && req.has_header("Origin")) {
      auto origin = req.header("Origin");
      bool allowed = false;
      for (const auto& a : o->cors_origins) allowed = allowed || a == origin;
      res.set_header("Vary", "Origin");
      if (allowed) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Max-Age", "600");
      }
      if (req.method == "OPTIONS") {
        if (!allowed) {
          send_error(res, 403, "This origin may not call the service");
          return true;
        }
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
        res.status = 204;
        return true;
      }
    }
    int per_minute = o->api_per_minute;
    std::string kind = "api";
    if (req.path == "/api/token")
      kind = "token", per_minute = o->token_per_minute;
    else if (starts_with(req.path, "/app/"))
      kind = "signin", per_minute = o->signin_per_minute;
    if (!rl->allow(kind + "|" + address_key(req.client), per_minute)) {
      res.set_header("Retry-After", "30");
      send_error(res, 429, "Too many requests. Try again soon.");
      return true;
    }
    return false;
  };
  if (o->log_requests) router.after = log_line;
}

void add_health(Router& router, const Context& c) {
  router.add("GET", "/health", [s = &c.s](const Request&, Response& res) {
    s->ping();
    send_json(res, 200, {{"status", "ok"}});
  });
}

// The sign-in page, the account page and their actions, script and style.
void add_pages(Router& router, const Context& c) {
  Service* s = &c.s;
  router.add("GET", "/static/site.js", [](const Request&, Response& res) {
    res.set_content(pages::kScript, "text/javascript; charset=utf-8");
  });
  router.add("GET", "/static/site.css", [](const Request&, Response& res) {
    res.set_content(pages::kStyle, "text/css; charset=utf-8");
  });

  router.add("GET", "/app/authorize", [s](const Request& req, Response& res) {
    page_headers(res);
    AuthorizeRequest a;
    std::pair<const char*, std::string*> fields[] = {
        {"app", &a.app},
        {"redirect_uri", &a.redirect_uri},
        {"state", &a.state},
        {"code_challenge", &a.code_challenge},
        {"code_challenge_method", &a.code_challenge_method},
        {"device", &a.device}};
    // A page answers a bad request with a page, not JSON.
    auto refuse = [&res](const std::string& reason) {
      res.status = 400;
      res.set_content(pages::authorize_refused(reason), "text/html; charset=utf-8");
    };
    for (auto& [key, dest] : fields) {
      if (req.param_count(key) > 1) return refuse("The sign-in request is malformed.");
      *dest = req.param(key);
    }
    auto checked = read_authorize(s->config(), a);
    if (!checked) return refuse(checked.failure().message);
    auto flow = s->create_authorize_flow(*checked);
    auto cancel = a.redirect_uri + "?error=access_denied&state=" + form_encode(a.state);
    std::string device = utf8_prefix(a.device, 80);
    if (device.empty()) device = "Unknown computer";
    res.set_content(pages::authorize(flow, device, a.app, cancel, s->config().signups),
                    "text/html; charset=utf-8");
  });

  router.add("GET", "/", [s](const Request& req, Response& res) {
    page_headers(res);
    auto account = s->session_account(session_cookie(req, *s));
    if (account) {
      res.set_content(pages::account(s->account_overview(*account)), "text/html; charset=utf-8");
    } else {
      res.set_content(pages::account_sign_in(s->create_account_flow(), s->config().signups),
                      "text/html; charset=utf-8");
    }
  });

  // The account page's actions, behind its session cookie. The body is
  // read before the session is looked up.
  auto account_call = [s]<class Read, class Run>(Read read, Run run) {
    return from_page(*s, kJson,
                     [s, read, run](const Request& req, const Json& body, Response& res) {
                       auto in = read(body);
                       if (!in) return send_failure(res, in.failure());
                       auto session = session_cookie(req, *s);
                       auto account = s->session_account(session);
                       if (!account) return send_error(res, 401, "Sign in again");
                       send_with_session(res, *s, run(*account, *in, session));
                     });
  };
  // Any JSON body: these actions take nothing from it.
  const auto any_body = [](const Json& body) { return Checked<const Json*>(&body); };
  router.add(
      "POST", "/account/api/signins/revoke",
      account_call(read_revoke, [s](const Account& a, const std::string& id, const std::string&) {
        return s->revoke_signin(a, id);
      }));
  router.add("POST", "/account/api/reset-sync",
             account_call(any_body, [s](const Account& a, const Json*, const std::string&) {
               return s->reset_sync(a);
             }));
  router.add("POST", "/account/api/delete",
             account_call(any_body, [s](const Account& a, const Json*, const std::string&) {
               return s->delete_account(a);
             }));
  router.add("POST", "/account/api/logout",
             account_call(any_body, [s](const Account&, const Json*, const std::string& session) {
               return s->end_session(session);
             }));
}

// The sign-in pages' passkey calls.
void add_passkeys(Router& router, const Context& c) {
  Service* s = &c.s;
  auto flow_call = [s]<class In>(Checked<In> (*read)(const Json&),
                                 Reply (Service::*fn)(const In&)) {
    return from_page(*s, kJson, [s, read, fn](const Request&, const Json& body, Response& res) {
      auto in = read(body);
      if (!in) return send_failure(res, in.failure());
      send_with_session(res, *s, (s->*fn)(*in));
    });
  };
  router.add("POST", "/app/webauthn/register/options",
             flow_call(read_signup, &Service::register_options));
  router.add("POST", "/app/webauthn/register/verify",
             flow_call(read_register_answer, &Service::register_verify));
  router.add("POST", "/app/webauthn/login/options",
             flow_call(read_login_request, &Service::login_options));
  router.add("POST", "/app/webauthn/login/verify",
             flow_call(read_login_answer, &Service::login_verify));
}

// Tokens, sign-out, the vault and the settings blob of the program.
void add_accounts(Router& router, const Context& c) {
  Service* s = &c.s;
  const Config* config = &s->config();
  router.add(
      "POST", "/api/token", checked(kJson, [s](const Request&, const Json& body, Response& res) {
        send_checked(res, read_token(body), [s](const TokenGrant& g) { return s->token(g); });
      }));
  router.add("POST", "/api/logout",
             authed(*s, kNoInput, [s](const Auth& a, const Request&, const Json&, Response& res) {
               send(res, s->logout(a));
             }));
  router.add("GET", "/api/vault",
             authed(*s, kNoInput, [s](const Auth& a, const Request&, const Json&, Response& res) {
               send(res, s->get_vault(a));
             }));
  router.add("PUT", "/api/vault",
             authed(*s, kJson, [s](const Auth& a, const Request&, const Json& body, Response& res) {
               send_checked(res, read_vault(body),
                            [&](const VaultInput& in) { return s->put_vault(a, in); });
             }));
  router.add("GET", "/api/settings/:app",
             authed(*s, kNoInput,
                    [s, config](const Auth& a, const Request& req, const Json&, Response& res) {
                      send_checked(res, read_app(*config, req.match),
                                   [&](const std::string& app) { return s->get_settings(a, app); });
                    }));
  router.add(
      "PUT", "/api/settings/:app",
      authed(*s, kJson,
             [s, config](const Auth& a, const Request& req, const Json& body, Response& res) {
               send_checked(res, read_settings(*config, req.match, body),
                            [&](const SettingsPut& in) { return s->put_settings(a, in); });
             }));
}

// Pushes of encrypted records.
void add_records(Router& router, const Context& c) {
  Service* s = &c.s;
  const Config* config = &s->config();
  router.add(
      "POST", "/api/records/:app",
      authed(*s, kJson,
             [s, config](const Auth& a, const Request& req, const Json& body, Response& res) {
               send_checked(res, read_push(*config, req.match, body),
                            [&](const RecordsPush& in) { return s->post_records(a, in); });
             }));
}

// Pulls of records, which may wait for the account's next push.
void add_feed(Router& router, const Context& c) {
  Service* s = &c.s;
  const Runtime* rt = &c.runtime;
  auto shared_pulls = std::make_shared<SharedPulls>(c.runtime);
  const Input input{{"since", "limit", "wait"}, false};
  router.add_async(
      "GET", "/api/records/:app",
      [s, rt, shared_pulls, input](std::shared_ptr<Request> req, Respond respond) {
        Response res;
        Json unused;
        auto auth = bearer(*s, *req, res);
        if (!auth || !validate(input, *req, res, unused)) return respond(std::move(res));
        auto given = [&](const char* key) {
          return req->has_param(key) ? Param(req->param(key)) : std::nullopt;
        };
        auto in = read_pull(s->config(), req->match, given("since"), given("limit"), given("wait"));
        if (!in) {
          send_failure(res, in.failure());
          return respond(std::move(res));
        }
        auto pull =
            std::make_shared<FeedPull>(*s, *rt, shared_pulls, *auth, *in, std::move(respond));
        pull->start();
        req->hangup.on_gone([weak = std::weak_ptr<FeedPull>(pull)] {
          if (auto p = weak.lock()) p->abandon();
        });
      });
}

}  // namespace

void install_routes(Router& router, Service& service, const HttpOptions& options,
                    RateLimiter& limiter, const Runtime& runtime) {
  Context c{service, options, limiter, runtime};
  add_edges(router, c);
  add_health(router, c);
  add_pages(router, c);
  add_passkeys(router, c);
  add_accounts(router, c);
  add_records(router, c);
  add_feed(router, c);
}

}  // namespace pws
