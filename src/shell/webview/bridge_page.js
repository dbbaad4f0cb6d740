// Injected into the application's pages before their own scripts:
// window.__TVL__, with invoke() and listen(). It holds no IPC handler of its
// own. A call travels as a DOM event, carrying JSON text, to the shell's
// script world (bridge.js), which alone can post it to the native side; the
// reply and every pushed event come back the same way.
(function () {
  'use strict';
  if (window.__TVL__) return;
  const CALL = 'tvl-bridge:call';
  const REPLY = 'tvl-bridge:reply';
  const EVENT = 'tvl-bridge:event';
  const pending = new Map();
  let nextCall = 1;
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
    const message = { command: String(command), headers: (options && options.headers) || {} };
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      message.bytes = toBase64(args instanceof Uint8Array ? args : new Uint8Array(args));
    } else {
      message.payload = args === undefined ? {} : args;
    }
    const id = nextCall++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      const call = new CustomEvent(CALL, { cancelable: true, detail: JSON.stringify({ id: id, message: message }) });
      // The shell's world cancels the event when it takes the call.
      if (window.dispatchEvent(call)) {
        pending.delete(id);
        reject('IPC bridge unavailable');
      }
    });
  }

  window.addEventListener(REPLY, function (e) {
    if (typeof e.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(e.detail); } catch (_) { return; }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    const answer = reply.answer || {};
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.value);
  });

  function listen(name, callback) {
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return Promise.resolve(function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  window.addEventListener(EVENT, function (e) {
    if (typeof e.detail !== 'string') return;
    let pushed;
    try { pushed = JSON.parse(e.detail); } catch (_) { return; }
    const set = pushed && listeners.get(pushed.event);
    if (!set) return;
    for (const cb of Array.from(set.values())) {
      try { cb({ event: pushed.event, payload: pushed.payload }); } catch (err) { console.error(err); }
    }
  });

  Object.defineProperty(window, '__TVL__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
})();
