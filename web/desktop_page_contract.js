// The least a page shown in the Kiv desktop window provides: the close
// functions the window's close review calls, and the hand-off of dropped and
// pasted files. A fuller interface replaces the close functions with its own.
//
// The window calls, each optional:
//   kivDesktopCloseActivity()      -> true while work the page owns runs
//   kivPrepareDesktopClose(id)     -> a promise of {ok: true} or {ok: false, reason}
//   kivAbortDesktopClose(id)       -> drops that close attempt
// and dispatches "kiv:native-media-handoff" with an offer (a token and file
// descriptions, never a path), which the page redeems once through the
// script bridge (window.kivDesktop.consume_native_media_handoff).
(function () {
  "use strict";
  if (typeof window.kivDesktopCloseActivity !== "function") {
    window.kivDesktopCloseActivity = function () { return false; };
  }
  if (typeof window.kivPrepareDesktopClose !== "function") {
    window.kivPrepareDesktopClose = function () { return Promise.resolve({ok: true}); };
  }
  if (typeof window.kivAbortDesktopClose !== "function") {
    window.kivAbortDesktopClose = function () {};
  }

  function bridge(operation) {
    const api = window.kivDesktop;
    return api && typeof api[operation] === "function" ? api[operation].bind(api) : null;
  }

  // Redeemed files, newest last, for the page and its tests to read.
  window.kivRedeemedMedia = [];
  window.addEventListener("kiv:native-media-handoff", function (event) {
    const offer = event.detail;
    const consume = bridge("consume_native_media_handoff");
    if (!offer || typeof offer.token !== "string" || !consume) return;
    Promise.resolve(consume(offer.token)).then(function (result) {
      window.kivRedeemedMedia.push(result);
      window.dispatchEvent(new CustomEvent("kiv:media-redeemed", {detail: result}));
    }, function (error) {
      window.dispatchEvent(new CustomEvent("kiv:media-refused", {detail: String(error && error.message || error)}));
    });
  });

  // The window puts its drop and paste listeners into the page only once the
  // page asks for the hand-off state.
  function askState() {
    const state = bridge("get_native_media_handoff_state");
    if (state) Promise.resolve(state()).catch(function () {});
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", askState, {once: true});
  } else {
    askState();
  }
})();
