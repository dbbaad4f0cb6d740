// The privileged half of the IPC bridge. It runs in the shell's own script
// world, in the top frame of the application's pages only, and that world is
// the only one holding the IPC message handler: a document from elsewhere, in
// a frame or even in the top frame, finds no handler to post to. The page's
// scripts reach it through window.__TVL__ (bridge_page.js, in the page
// world), whose calls arrive here as DOM events on the window both worlds
// share; this side answers and pushes events the same way.
(function () {
  'use strict';
  if (window.__TVL_BRIDGE__) return;
  // The shell injects this into its own pages alone; checked once more here,
  // since this world is where the core can be reached from.
  if (location.protocol !== 'tvl:' || location.host !== 'localhost') return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tvl;
  if (!handler) return;

  const CALL = 'tvl-bridge:call';
  const REPLY = 'tvl-bridge:reply';
  const EVENT = 'tvl-bridge:event';

  // message: { command, headers, payload } or { command, headers, bytes }.
  // Resolves with the reply's JSON text, {"ok":…,"value":…}.
  function post(message) {
    return handler.postMessage(JSON.stringify(message));
  }

  // Only strings cross between the worlds: objects made in one world are not
  // handed to the other.
  window.addEventListener(CALL, function (e) {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || !Number.isSafeInteger(call.id) || !call.message || typeof call.message !== 'object') return;
    // Tells the caller, whose dispatchEvent() then returns false, that the
    // call was taken.
    e.preventDefault();
    const id = call.id;
    post(call.message).then(function (reply) {
      answer('{"id":' + id + ',"answer":' + reply + '}');
    }, function (err) {
      answer(JSON.stringify({ id: id, answer: { ok: false, value: String(err) } }));
    });
  });

  function answer(text) {
    window.dispatchEvent(new CustomEvent(REPLY, { detail: text }));
  }

  // Links meant for a new window open in the system's handler instead.
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    const base = document.querySelector('base[target]');
    const target = a.target || (base && base.target) || '';
    if (!(target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    post({ command: 'plugin:opener|open_url', headers: {}, payload: { url: url.href } }).then(function (reply) {
      const answer = JSON.parse(reply);
      if (!answer.ok) console.error(answer.value);
    }, function (err) { console.error(err); });
  }, true);

  // Called by the native side, in this world, for each pushed event.
  function emit(name, payload) {
    window.dispatchEvent(new CustomEvent(EVENT, { detail: JSON.stringify({ event: name, payload: payload }) }));
  }

  Object.defineProperty(window, '__TVL_BRIDGE__', {
    value: Object.freeze({ emit: emit }),
    writable: false,
    configurable: false,
  });
})();
