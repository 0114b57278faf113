// The agent's web UI actions: the request token from token.html, every call
// as "/gui/?action=...&token=..." on the session cookie the agent set, and
// the events long poll. No secret ever goes into a URL here: the token is
// the session's anti-forgery token, and the credentials stay with the
// browser's own HTTP authentication.
(function () {
  "use strict";

  var token = null;

  // The page's folder on its origin. A page opened at an address with user
  // information (http://admin:pw@host/gui/) would lend it to every relative
  // URL, and fetch refuses URLs that carry credentials: the browser sends
  // the login it was given for the origin anyway.
  function base() {
    var path = location.pathname;
    return location.origin + path.slice(0, path.lastIndexOf("/") + 1);
  }

  function fetchToken() {
    return fetch(base() + "token.html", {credentials: "same-origin", cache: "no-store"})
      .then(function (response) {
        if (!response.ok) throw new Error("token page: " + response.status);
        return response.text();
      })
      .then(function (text) {
        var match = /<div id='token'[^>]*>([^<]+)<\/div>/.exec(text);
        if (!match) throw new Error("no token in the token page");
        token = match[1];
        return token;
      });
  }

  function url(action, params) {
    var query = new URLSearchParams();
    query.set("action", action);
    Object.keys(params || {}).forEach(function (key) { query.set(key, String(params[key])); });
    query.set("token", token);
    query.set("t", String(Date.now()));
    return base() + "?" + query.toString();
  }

  // Resolves with the reply object; a refused action rejects with its
  // "error" text.
  function call(action, params) {
    var ready = token ? Promise.resolve(token) : fetchToken();
    return ready.then(function () {
      return fetch(url(action, params), {credentials: "same-origin", cache: "no-store"});
    }).then(function (response) {
      return response.json().then(function (reply) {
        if (!response.ok && response.status !== 202) {
          throw new Error(reply && reply.error ? reply.error : "HTTP " + response.status);
        }
        return reply;
      });
    });
  }

  // Long-polls the session's events and hands each {id, value, time} to
  // onEvent, for as long as the page lives.
  function listen(onEvent) {
    function poll() {
      fetch(url("events"), {credentials: "same-origin", cache: "no-store"})
        .then(function (response) { return response.json(); })
        .then(function (reply) {
          (reply && reply.value || []).forEach(function (event) {
            var value = event.value;
            try { value = JSON.parse(event.value); } catch (e) { /* a plain text value */ }
            onEvent(event.id, value);
          });
          poll();
        })
        .catch(function () { setTimeout(poll, 2000); });
    }
    poll();
  }

  window.QmApi = {fetchToken: fetchToken, call: call, listen: listen, url: url};
})();
