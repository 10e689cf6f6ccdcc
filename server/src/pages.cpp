#include "pages.h"

#include <ctime>

#include "util.h"

namespace pws::pages {

const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

std::string page(const std::string& title, const std::string& body_attrs,
                 const std::string& content) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         "</title><link rel=\"stylesheet\" href=\"/static/site.css\">"
         "<script src=\"/static/site.js\" defer></script></head><body" +
         body_attrs + "><main class=\"card\"><p class=\"eyebrow\">Paperwick sync</p>" + content +
         "<p id=\"status\" class=\"status\" role=\"status\" aria-live=\"polite\"></p></main>"
         "</body></html>";
}

std::string passkey_controls() {
  return "<div class=\"row\"><button type=\"button\" id=\"signin\" class=\"primary\">"
         "Sign in with a passkey</button></div>"
         "<details id=\"new-account\"><summary>New here? Create an account</summary>"
         "<label for=\"name\">Your name</label>"
         "<input id=\"name\" autocomplete=\"name\" maxlength=\"64\" placeholder=\"Your name\">"
         "<div class=\"row\"><button type=\"button\" id=\"create\" class=\"primary\">"
         "Create an account</button></div>"
         "<p class=\"meta\">Your computer or phone makes a passkey for this account. "
         "There is no password.</p></details>";
}

// The names people know the maker's apps by; other ids show as they are.
std::string app_name(const std::string& app) {
  if (app == "paper-wick") return "Paperwick";
  return app;
}

std::string date_text(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

std::string authorize(const std::string& flow, const std::string& device, const std::string& app,
                      const std::string& cancel_url) {
  return page("Sign in · Paperwick sync", " data-flow=\"" + html_escape(flow) + "\"",
              "<h1>Sign in</h1><p>Signing in <strong id=\"device\">" + html_escape(device) +
                  "</strong> to sync <span id=\"app\">" + html_escape(app_name(app)) +
                  "</span>.</p>" + passkey_controls() +
                  "<div class=\"row\"><a id=\"cancel\" class=\"secondary\" href=\"" +
                  html_escape(cancel_url) + "\">Cancel</a></div>");
}

std::string authorize_refused(const std::string& reason) {
  return page("Sign-in refused · Paperwick sync", "",
              "<h1>This sign-in request can't be used</h1><p id=\"reason\">" + html_escape(reason) +
                  "</p><p class=\"meta\">Start the sign-in again from the app.</p>");
}

std::string account_sign_in(const std::string& flow) {
  return page("Your account · Paperwick sync", " data-flow=\"" + html_escape(flow) + "\"",
              "<h1>Your account</h1><p>Sign in to see the computers that sync with your account, "
              "reset encrypted sync, or delete the account.</p>" +
                  passkey_controls());
}

std::string account(const Json& o) {
  std::string rows;
  for (const auto& s : o["signins"]) {
    rows += "<li><span><strong>" + html_escape(s["device"].get<std::string>()) + "</strong> · " +
            html_escape(app_name(s["app"].get<std::string>())) +
            "<br><span class=\"meta\">signed in " + date_text(s["createdAt"].get<std::int64_t>()) +
            ", last seen " + date_text(s["lastUsedAt"].get<std::int64_t>()) +
            "</span></span><button type=\"button\" class=\"secondary\" data-action=\"revoke\" "
            "data-id=\"" +
            html_escape(s["id"].get<std::string>()) + "\">Sign out</button></li>";
  }
  if (rows.empty()) rows = "<li class=\"meta\">No computer is signed in.</li>";
  std::string sync =
      o["vault"].get<bool>()
          ? "Encrypted sync is on: " + std::to_string(o["records"].get<std::int64_t>()) +
                " records, " + std::to_string(o["usedBytes"].get<std::int64_t>() / 1024) + " KB."
          : std::string("Encrypted sync is not set up yet.");
  return page(
      "Your account · Paperwick sync", " data-signed-in=\"1\"",
      "<h1>" + html_escape(o["displayName"].get<std::string>()) +
          "</h1><h2>Signed-in computers</h2><ul id=\"signins\">" + rows +
          "</ul><h2>Encrypted sync</h2><p id=\"sync\">" + html_escape(sync) +
          "</p><p class=\"meta\">If you forgot your sync passphrase, reset encrypted sync: this "
          "deletes the encrypted notes kept here (your computers keep theirs) and lets you choose "
          "a new passphrase.</p><div class=\"row\"><button type=\"button\" class=\"secondary\" "
          "data-action=\"reset\">Reset encrypted sync</button></div><h2>Account</h2>"
          "<div class=\"row\"><button type=\"button\" class=\"secondary\" data-action=\"logout\">"
          "Sign out of this page</button><button type=\"button\" class=\"danger\" "
          "data-action=\"delete\">Delete account</button></div>");
}

const char* const kStyle = R"CSS(
body{font-family:-apple-system,"Segoe UI",Helvetica,Arial,sans-serif;background:#f4f6f8;color:#1c2430;margin:0;padding:48px 16px}
.card{max-width:520px;margin:0 auto;background:#fff;border:1px solid #d7dee7;border-radius:14px;padding:28px 28px 20px}
.eyebrow{font-size:11px;font-weight:700;letter-spacing:.12em;text-transform:uppercase;color:#0f7b6c;margin:0 0 8px}
h1{font-size:22px;margin:0 0 12px;color:#0b1f3a}h2{font-size:15px;margin:22px 0 8px}
p{line-height:1.5;margin:0 0 10px}.meta{font-size:12px;color:#5c6b7e}
.row{display:flex;flex-wrap:wrap;gap:8px;margin:14px 0}
button,a.secondary{font:inherit;font-size:13px;font-weight:600;height:32px;border-radius:8px;padding:0 14px;cursor:pointer;display:inline-flex;align-items:center;text-decoration:none}
.primary{color:#fff;border:0;background:linear-gradient(90deg,#ff5a5f,#ffb02e)}
.secondary{color:#1c2430;background:#fff;border:1px solid #d7dee7}
.danger{color:#fff;background:#c0392b;border:0}
button:disabled{opacity:.55;cursor:default}
label{display:block;font-size:13px;margin:10px 0 4px}
input{display:block;width:100%;box-sizing:border-box;height:32px;font-size:13px;border-radius:8px;border:1px solid #d7dee7;padding:0 10px}
details{margin:8px 0}summary{cursor:pointer;font-size:13px}
ul{list-style:none;padding:0;margin:0}li{display:flex;justify-content:space-between;align-items:center;gap:12px;padding:10px 0;border-bottom:1px solid #eef1f4}
.status{font-weight:600;color:#0f7b6c;min-height:1.5em}.status.error{color:#c0392b}
)CSS";

const char* const kScript = R"JS(
(function () {
  'use strict';
  var body = document.body;
  var flow = body.dataset.flow;
  var status = document.getElementById('status');
  function say(text, isError) {
    status.textContent = text;
    status.className = isError ? 'status error' : 'status';
  }
  function enc(buf) {
    var bytes = new Uint8Array(buf), s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  function dec(text) {
    var s = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4));
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }
  async function post(path, data) {
    var r = await fetch(path, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'content-type': 'application/json' }, body: JSON.stringify(data || {})
    });
    var j = {};
    try { j = await r.json(); } catch (e) { j = {}; }
    if (!r.ok) throw new Error(j.error || ('Request failed (' + r.status + ')'));
    return j;
  }
  function busy(on) {
    document.querySelectorAll('button').forEach(function (b) { b.disabled = on; });
  }
  function run(action) {
    return async function () {
      busy(true);
      say('');
      try {
        var j = await action();
        if (j && j.redirect) { say('Signed in. Going back…'); location.assign(j.redirect); return; }
      } catch (e) {
        var name = e && e.name;
        if (name === 'NotAllowedError' || name === 'AbortError') say('The passkey request was cancelled or timed out.', true);
        else say((e && e.message) || String(e), true);
      }
      busy(false);
    };
  }
  async function create() {
    var name = document.getElementById('name').value.trim();
    if (!name) throw new Error('Enter a name for your account.');
    say('Waiting for your passkey…');
    var o = (await post('/app/webauthn/register/options', { flow: flow, name: name })).publicKey;
    o.challenge = dec(o.challenge);
    o.user.id = dec(o.user.id);
    var cred = await navigator.credentials.create({ publicKey: o });
    var r = cred.response;
    return post('/app/webauthn/register/verify', {
      flow: flow, id: cred.id, clientDataJSON: enc(r.clientDataJSON),
      attestationObject: enc(r.attestationObject)
    });
  }
  async function signIn() {
    say('Waiting for your passkey…');
    var o = (await post('/app/webauthn/login/options', { flow: flow })).publicKey;
    o.challenge = dec(o.challenge);
    var cred = await navigator.credentials.get({ publicKey: o });
    var r = cred.response;
    return post('/app/webauthn/login/verify', {
      flow: flow, id: cred.id, clientDataJSON: enc(r.clientDataJSON),
      authenticatorData: enc(r.authenticatorData), signature: enc(r.signature),
      userHandle: r.userHandle ? enc(r.userHandle) : null
    });
  }
  var signin = document.getElementById('signin');
  if (signin) signin.addEventListener('click', run(signIn));
  var createButton = document.getElementById('create');
  if (createButton) createButton.addEventListener('click', run(create));
  var questions = {
    reset: 'Reset encrypted sync? The encrypted notes kept on the server are deleted. Your computers keep their notes.',
    'delete': 'Delete your account? Every computer is signed out and everything kept on the server is deleted.'
  };
  document.querySelectorAll('[data-action]').forEach(function (b) {
    b.addEventListener('click', run(async function () {
      var action = b.dataset.action;
      if (questions[action] && !confirm(questions[action])) return null;
      var paths = { revoke: '/account/api/signins/revoke', reset: '/account/api/reset-sync',
                    'delete': '/account/api/delete', logout: '/account/api/logout' };
      await post(paths[action], action === 'revoke' ? { id: b.dataset.id } : {});
      return { redirect: '/' };
    }));
  });
})();
)JS";

}  // namespace pws::pages
