// The relay page: the cloud's authorisation server sends the sign-in window here with the
// authorisation code and the one-time state the CGI gave this sign-in. The page hands both to
// the CGI's login window in a form body (POST), never in a URL, and takes them out of the
// address bar at once so they stay out of the history. The login window stores the sign-in
// only when the state is the one it gave out, and closes this window.
(function () {
  "use strict";
  var params = new URLSearchParams(window.location.search);
  var code = params.get("code") || "";
  var state = params.get("state") || "";
  if (window.history && window.history.replaceState) {
    window.history.replaceState(null, "", window.location.pathname);
  }
  var text = document.getElementById("msg");
  if (!code) {
    text.textContent = "The cloud service did not sign you in. Close this window and try again.";
    // Nothing secret in this: the page that opened the window may close it and say so.
    if (window.opener && !window.opener.closed) {
      window.opener.postMessage({ type: "vapra-auth", error: params.get("error") || "denied" },
                                window.location.origin);
    }
    return;
  }
  var form = document.createElement("form");
  form.method = "post";
  form.action = "cgi/vapra.cgi";
  [["act", "login"], ["code", code], ["state", state]].forEach(function (pair) {
    var input = document.createElement("input");
    input.type = "hidden";
    input.name = pair[0];
    input.value = pair[1];
    form.appendChild(input);
  });
  document.body.appendChild(form);
  text.textContent = "Signing in\u2026 this window closes by itself.";
  form.submit();
})();
