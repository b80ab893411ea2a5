// The page bridge: the shell injects this script into every page of the window "main" at
// document start, before the page's own script, as a user script (so the page's content
// security policy does not apply to it). It gives the page one frozen global object,
// window.__TAVREL__, with exactly two functions:
//
//   invoke(cmd, args) -> Promise
//     Calls a command by name. `args` is a JSON object or left out.
//   listen(event, handler) -> Promise<() => void>
//     Subscribes to an event; the handler gets {event, id, payload} for every event of that
//     name; the promise gives the function that ends the subscription.
//
// Contract with the native side (WebKitGTK):
//
// * Calls go through the script message handler with reply registered under the name "tavrel":
//     window.webkit.messageHandlers.tavrel.postMessage({cmd: "name", args: {...}})
//   "args" is present only when the page passed an argument object; a message without it means
//   "invoked without an argument object". The shell answers every message with exactly one of
//     {ok: <the command's JSON result>}   (null for commands that give nothing)
//     {err: "text for the user"}
//   and never with a WebKit error reply, because those reach the page as Error objects instead
//   of the plain text that the page shows. The bridge rejects with the text of "err" unchanged.
//   The envelope may also come as its JSON text (the WebKitGTK shell sends it so, to keep the
//   order of an object's keys); the bridge parses it first.
//   The shell must check that each message comes from a page of its own origin.
// * The shell injects this script wrapped in `((__tavrelToken) => { ... })("<token>")`; each
//   message then carries "token", which the shell compares with its own, so a document that
//   did not get the bridge cannot pass for the page.
// * Events: the shell calls, through webkit_web_view_evaluate_javascript,
//     window.__tavrel_emit("state", <payload as a JSON literal>)
//   JSON text is a valid script expression, so the payload needs no further quoting.
//   Events that nobody listens to are dropped.
(() => {
  'use strict';

  // Taken once, so that a page script that replaces window.webkit later cannot redirect calls.
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tavrel;
  const post = handler ? handler.postMessage.bind(handler) : null;

  const toText = (value) => {
    if (typeof value === 'string') return value;
    if (value && typeof value.message === 'string') return value.message;
    return String(value);
  };

  function invoke(cmd, args) {
    if (!post) return Promise.reject('Tavrel bridge unavailable');
    const message = {cmd: String(cmd)};
    if (args !== undefined && args !== null) message.args = args;
    // The native side wraps this script in a closure that binds the token it checks.
    if (typeof __tavrelToken === 'string') message.token = __tavrelToken;
    let sent;
    try {
      sent = Promise.resolve(post(message));
    } catch (e) {
      return Promise.reject(toText(e));
    }
    return sent.then(
        (reply) => {
          // The native side sends the envelope as JSON text: WebKit's own conversion of an
          // object reply does not keep the order of its keys.
          if (typeof reply === 'string') {
            try {
              reply = JSON.parse(reply);
            } catch (e) {
              throw `malformed reply to ${message.cmd}`;
            }
          }
          if (reply && typeof reply === 'object') {
            if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw toText(reply.err);
            if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
          }
          throw `malformed reply to ${message.cmd}`;
        },
        (e) => {
          throw toText(e);
        });
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  function listen(event, fn) {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, fn);
    const unlisten = () => {
      const forName = listeners.get(name);
      if (forName) forName.delete(id);
    };
    return Promise.resolve(unlisten);
  }

  function emit(event, payload) {
    const forName = listeners.get(String(event));
    if (!forName) return;
    // A copy: a handler that unsubscribes must not disturb the others of this event.
    for (const [id, fn] of [...forName]) {
      try {
        fn({event: String(event), id, payload});
      } catch (e) {
        console.error(e);
      }
    }
  }

  const lock = (obj, name, value) => Object.defineProperty(
      obj, name, {value, writable: false, configurable: false, enumerable: false});
  lock(window, '__TAVREL__', Object.freeze({invoke, listen}));
  lock(window, '__tavrel_emit', emit);
})();
