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
    if (!r.ok) {
      var err = new Error(j.error || ('Request failed (' + r.status + ')'));
      err.reauth = j.reauth === true;
      throw err;
    }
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
    var request = { flow: flow, name: name };
    var invite = document.getElementById('invite');
    if (invite) request.invite = invite.value.trim();
    var o = (await post('/app/webauthn/register/options', request)).publicKey;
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
      var data = action === 'revoke' ? { id: b.dataset.id } : {};
      try {
        await post(paths[action], data);
      } catch (e) {
        // Deleting and resetting need a passkey check from the last few
        // minutes: ask for it, then try once more.
        if (!e.reauth) throw e;
        await signIn();
        await post(paths[action], data);
      }
      return { redirect: '/' };
    }));
  });
})();
