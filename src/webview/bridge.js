// Injected into every page before its own scripts: the IPC bridge and the
// event listener registry. Calls travel as one JSON message to the native
// side, which answers through the message's reply promise.
(function () {
  'use strict';
  if (window.__TVL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tvl;
  const listeners = new Map();
  let nextListener = 1;

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function invoke(command, args, options) {
    if (!handler) return Promise.reject('IPC bridge unavailable');
    const message = { command: String(command), headers: (options && options.headers) || {} };
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      message.bytes = toBase64(args instanceof Uint8Array ? args : new Uint8Array(args));
    } else {
      message.payload = args === undefined ? {} : args;
    }
    return handler.postMessage(JSON.stringify(message)).then(function (reply) {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  function listen(name, callback) {
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return Promise.resolve(function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  // Called by the native side for each pushed event.
  function dispatchEvent(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const cb of Array.from(set.values())) {
      try { cb({ event: name, payload: payload }); } catch (e) { console.error(e); }
    }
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
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  }, true);

  Object.defineProperty(window, '__TVL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, _dispatchEvent: dispatchEvent }),
    writable: false,
    configurable: false,
  });
})();
