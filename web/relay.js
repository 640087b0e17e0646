// The relay page: hands the authorisation code to the management page that opened this
// window. Only a page of our own origin receives it (the target origin of postMessage); the
// opener checks the sender and the state it made. The code is removed from the address bar
// at once so it stays out of the history.
(function () {
  "use strict";
  var params = new URLSearchParams(window.location.search);
  var msg = {
    type: "vapra-auth",
    code: params.get("code") || "",
    state: params.get("state") || "",
    error: params.get("error") || ""
  };
  if (window.history && window.history.replaceState) {
    window.history.replaceState(null, "", window.location.pathname);
  }
  var text = document.getElementById("msg");
  if (!window.opener || window.opener.closed) {
    text.textContent = "This window was not opened by the management page. Close it and " +
      "sign in again from the management page.";
    return;
  }
  window.opener.postMessage(msg, window.location.origin);
  text.textContent = msg.code ? "Signing in\u2026 this window closes by itself." :
    "The cloud service did not sign you in. Close this window and try again.";
})();
