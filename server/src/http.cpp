#include "http.h"

#include <cstdio>
#include <ctime>

#include "pages.h"
#include "util.h"

namespace pws {

bool RateLimiter::allow(const std::string& key, int per_minute) {
  if (per_minute <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (buckets_.size() > 100000) {
    // Forget buckets that have refilled completely.
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.at > std::chrono::minutes(1) ? buckets_.erase(it) : std::next(it);
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{double(per_minute), now});
  auto& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min<double>(per_minute, b.tokens + elapsed * per_minute / 60.0);
    b.at = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

namespace {

thread_local std::chrono::steady_clock::time_point t_request_start;
// Set before routing when the caller is over its rate; the handler answers
// 429 after the body was read, so a kept-alive connection stays in step.
thread_local bool t_rate_limited = false;

const char* status_text(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 401:
      return "Sign in again";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 408:
      return "The request took too long";
    case 413:
      return "The request is too large";
    case 414:
      return "The address is too long";
    case 415:
      return "Send JSON with the content type application/json";
    case 429:
      return "Too many requests. Try again soon.";
    case 431:
      return "The request headers are too large";
    case 503:
      return "The server is shutting down";
    default:
      return status >= 500 ? "The server had a problem" : "Request failed";
  }
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send(httplib::Response& res, const Reply& r) { send_json(res, r.status, r.body); }

void send_error(httplib::Response& res, int status, const std::string& text) {
  send_json(res, status, Json{{"error", text}});
}

std::string client_address(const httplib::Request& req, const HttpOptions& o) {
  if (o.trust_proxy && req.has_header("X-Forwarded-For")) {
    auto v = req.get_header_value("X-Forwarded-For");
    auto comma = v.find(',');
    v = v.substr(0, comma);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    if (!v.empty() && v.size() <= 64) return v;
  }
  return req.remote_addr;
}

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// The feed's wait: whole seconds, a larger number than 60 taken as 60.
std::optional<int> parse_wait(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  if (text.size() > 3) return 60;
  return std::min(60, std::stoi(text));
}

// Largest body accepted on each path, checked before the body is read.
std::size_t body_limit(const std::string& path, const Service& service) {
  if (starts_with(path, "/api/records/")) return 4u << 20;
  if (starts_with(path, "/api/settings/")) return service.config().settings_limit * 2 + 1024;
  if (starts_with(path, "/app/webauthn/")) return 64u << 10;
  return 4096;
}

// Parses a JSON body under the path's limits; answers the client itself and
// returns false when the body is unusable.
bool read_json(const httplib::Request& req, httplib::Response& res, const Service& service,
               Json& out) {
  if (req.body.size() > body_limit(req.path, service)) {
    send_error(res, 413, "The request is too large");
    return false;
  }
  auto type = req.get_header_value("Content-Type");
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

std::string session_cookie(const httplib::Request& req, const Service& s) {
  auto header = req.get_header_value("Cookie");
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

void set_session_cookie(httplib::Response& res, const Service& s, const std::string& value,
                        std::int64_t max_age) {
  std::string c = cookie_name(s) + "=" + value +
                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
  if (starts_with(s.config().origin, "https://")) c += "; Secure";
  res.set_header("Set-Cookie", c);
}

// A reply's new page session sets the cookie; an empty one expires it.
void send_with_session(httplib::Response& res, const Service& s, const Reply& reply) {
  if (reply.session)
    set_session_cookie(res, s, *reply.session,
                       reply.session->empty() ? 0 : s.config().session_ttl_ms / 1000);
  send(res, reply);
}

void page_headers(httplib::Response& res) {
  res.set_header("Content-Security-Policy", pages::kPolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Runs a handler; a fault inside it becomes a 500 with a JSON error and a
// log line that names the fault but no request data.
Handler guarded(Handler h) {
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    if (t_rate_limited) {
      res.set_header("Retry-After", "30");
      send_error(res, 429, "Too many requests. Try again soon.");
      return;
    }
    try {
      h(req, res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      send_error(res, 500, "The server had a problem. Try again soon.");
    }
  };
}

}  // namespace

void install_routes(httplib::Server& svr, Service& service, const HttpOptions& options,
                    RateLimiter& limiter) {
  Service* s = &service;
  const HttpOptions* o = &options;
  RateLimiter* rl = &limiter;

  svr.set_payload_max_length(5u << 20);
  svr.set_keep_alive_max_count(1000);

  svr.set_pre_routing_handler([s, o, rl](const httplib::Request& req, httplib::Response& res) {
    t_request_start = std::chrono::steady_clock::now();
    t_rate_limited = false;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    const bool api = starts_with(req.path, "/api/");
    if (api && req.has_header("Origin")) {
      auto origin = req.get_header_value("Origin");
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
          return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
        res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.has_header("Content-Length")) {
      auto text = req.get_header_value("Content-Length");
      if (text.size() > 12 || std::strtoull(text.c_str(), nullptr, 10) > body_limit(req.path, *s)) {
        send_error(res, 413, "The request is too large");
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    auto who = client_address(req, *o);
    int per_minute = o->api_per_minute;
    std::string kind = "api";
    if (req.path == "/api/token")
      kind = "token", per_minute = o->token_per_minute;
    else if (starts_with(req.path, "/app/"))
      kind = "signin", per_minute = o->signin_per_minute;
    t_rate_limited = !rl->allow(kind + "|" + who, per_minute);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));

  if (o->log_requests) {
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // Only the path: query strings can carry sign-in values.
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          t_request_start)
                    .count();
      char when[32];
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
      std::string path = req.path.size() > 200 ? req.path.substr(0, 200) + "…" : req.path;
      for (auto& c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      std::fprintf(stderr, "%s %s %s %s %d %zu %.1fms\n", when, req.remote_addr.c_str(),
                   req.method.c_str(), path.c_str(), res.status, res.body.size(), ms);
    });
  }

  auto with_auth =
      [s](std::function<void(const Auth&, const httplib::Request&, httplib::Response&)> h) {
        return guarded([s, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
          auto header = req.get_header_value("Authorization");
          std::optional<Auth> auth;
          if (starts_with(header, "Bearer ")) auth = s->authenticate(header.substr(7));
          if (!auth) {
            res.set_header("WWW-Authenticate", "Bearer");
            send_error(res, 401, "Sign in again");
            return;
          }
          h(*auth, req, res);
        });
      };

  // A page POST must come from the service's own pages.
  auto same_origin = [s](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Origin") != s->config().origin) {
      send_error(res, 403, "This request must come from the service's own page");
      return false;
    }
    return true;
  };

  svr.Get("/health", guarded([s](const httplib::Request&, httplib::Response& res) {
            s->ping();
            send_json(res, 200, {{"status", "ok"}});
          }));

  svr.Get("/static/site.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pages::kScript, "text/javascript; charset=utf-8");
  });
  svr.Get("/static/site.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pages::kStyle, "text/css; charset=utf-8");
  });

  svr.Get("/app/authorize", guarded([s](const httplib::Request& req, httplib::Response& res) {
            page_headers(res);
            AuthorizeRequest a;
            std::pair<const char*, std::string*> fields[] = {
                {"app", &a.app},
                {"redirect_uri", &a.redirect_uri},
                {"state", &a.state},
                {"code_challenge", &a.code_challenge},
                {"code_challenge_method", &a.code_challenge_method},
                {"device", &a.device}};
            std::string reason;
            for (auto& [key, dest] : fields) {
              if (req.get_param_value_count(key) > 1) reason = "The sign-in request is malformed.";
              *dest = req.get_param_value(key);
            }
            if (reason.empty()) reason = s->check_authorize(a);
            if (!reason.empty()) {
              res.status = 400;
              res.set_content(pages::authorize_refused(reason), "text/html; charset=utf-8");
              return;
            }
            auto flow = s->create_authorize_flow(a);
            auto cancel = a.redirect_uri + "?error=access_denied&state=" + form_encode(a.state);
            std::string device = utf8_prefix(a.device, 80);
            if (device.empty()) device = "Unknown computer";
            res.set_content(pages::authorize(flow, device, a.app, cancel, s->config().signups),
                            "text/html; charset=utf-8");
          }));

  auto flow_call = [s, same_origin](Reply (Service::*fn)(const std::string&, const Json&)) {
    return guarded([s, same_origin, fn](const httplib::Request& req, httplib::Response& res) {
      if (!same_origin(req, res)) return;
      Json body;
      if (!read_json(req, res, *s, body)) return;
      std::string flow;
      if (body.is_object() && body.contains("flow") && body["flow"].is_string())
        flow = body["flow"].get<std::string>();
      send_with_session(res, *s, (s->*fn)(flow, body));
    });
  };
  svr.Post("/app/webauthn/register/options", flow_call(&Service::register_options));
  svr.Post("/app/webauthn/register/verify", flow_call(&Service::register_verify));
  svr.Post("/app/webauthn/login/options", flow_call(&Service::login_options));
  svr.Post("/app/webauthn/login/verify", flow_call(&Service::login_verify));

  svr.Get("/", guarded([s](const httplib::Request& req, httplib::Response& res) {
            page_headers(res);
            auto account = s->session_account(session_cookie(req, *s));
            if (account) {
              res.set_content(pages::account(s->account_overview(*account)),
                              "text/html; charset=utf-8");
            } else {
              res.set_content(pages::account_sign_in(s->create_account_flow(), s->config().signups),
                              "text/html; charset=utf-8");
            }
          }));

  auto account_call =
      [s, same_origin](
          std::function<Reply(Service&, const Account&, const Json&, const std::string&)> fn) {
        return guarded([s, same_origin, fn](const httplib::Request& req, httplib::Response& res) {
          if (!same_origin(req, res)) return;
          Json body;
          if (!read_json(req, res, *s, body)) return;
          auto session = session_cookie(req, *s);
          auto account = s->session_account(session);
          if (!account) {
            send_error(res, 401, "Sign in again");
            return;
          }
          send_with_session(res, *s, fn(*s, *account, body, session));
        });
      };
  svr.Post("/account/api/signins/revoke",
           account_call([](Service& sv, const Account& a, const Json& b, const std::string&) {
             return sv.revoke_signin(a, b);
           }));
  svr.Post("/account/api/reset-sync",
           account_call([](Service& sv, const Account& a, const Json&, const std::string&) {
             return sv.reset_sync(a);
           }));
  svr.Post("/account/api/delete",
           account_call([](Service& sv, const Account& a, const Json&, const std::string&) {
             return sv.delete_account(a);
           }));
  svr.Post("/account/api/logout",
           account_call([](Service& sv, const Account&, const Json&, const std::string& session) {
             return sv.end_session(session);
           }));

  svr.Post("/api/token", guarded([s](const httplib::Request& req, httplib::Response& res) {
             Json body;
             if (!read_json(req, res, *s, body)) return;
             send(res, s->token(body));
           }));
  svr.Post("/api/logout", with_auth([s](const Auth& a, const httplib::Request&,
                                        httplib::Response& res) { send(res, s->logout(a)); }));
  svr.Get("/api/vault", with_auth([s](const Auth& a, const httplib::Request&,
                                      httplib::Response& res) { send(res, s->get_vault(a)); }));
  svr.Put("/api/vault",
          with_auth([s](const Auth& a, const httplib::Request& req, httplib::Response& res) {
            Json body;
            if (!read_json(req, res, *s, body)) return;
            send(res, s->put_vault(a, body));
          }));
  svr.Get(R"(/api/records/([^/]+))",
          with_auth([s](const Auth& a, const httplib::Request& req, httplib::Response& res) {
            for (const char* key : {"since", "limit", "wait"}) {
              if (req.get_param_value_count(key) > 1) {
                send_error(res, 400, std::string(key) + " is given twice");
                return;
              }
            }
            std::string since = req.get_param_value("since");
            std::string limit = req.get_param_value("limit");
            int wait_s = 0;
            if (req.has_param("wait")) {
              auto w = parse_wait(req.get_param_value("wait"));
              if (!w) {
                send_error(res, 400, "wait must be a whole number of seconds from 0 to 60");
                return;
              }
              wait_s = *w;
            }
            const std::string app = req.matches[1];
            auto pull = [&] {
              return s->get_records(a, app, req.has_param("since") ? &since : nullptr,
                                    req.has_param("limit") ? &limit : nullptr);
            };
            Feed* feed = s->feed();
            if (!feed || wait_s == 0) {
              send(res, pull());
              return;
            }
            // Subscribed before the first look, so a commit between the look
            // and the wait still wakes it.
            FeedWaiter waiter(*feed, a.account_id, app);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
            auto reply = pull();
            while (reply.status == 200 && reply.body["records"].empty() && !feed->closed() &&
                   waiter.wait_until(deadline))
              reply = pull();
            send(res, reply);
          }));
  svr.Post(R"(/api/records/([^/]+))",
           with_auth([s](const Auth& a, const httplib::Request& req, httplib::Response& res) {
             Json body;
             if (!read_json(req, res, *s, body)) return;
             send(res, s->post_records(a, req.matches[1], body));
           }));
  svr.Get(R"(/api/settings/([^/]+))",
          with_auth([s](const Auth& a, const httplib::Request& req, httplib::Response& res) {
            send(res, s->get_settings(a, req.matches[1]));
          }));
  svr.Put(R"(/api/settings/([^/]+))",
          with_auth([s](const Auth& a, const httplib::Request& req, httplib::Response& res) {
            Json body;
            if (!read_json(req, res, *s, body)) return;
            send(res, s->put_settings(a, req.matches[1], body));
          }));
}

}  // namespace pws
