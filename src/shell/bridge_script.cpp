/*
 * Holds the page bridge as one JavaScript source in a static string_view, returned unchanged on
 * every call. The script checks window.__TARVELIN__ first, so a second injection into the same
 * page does nothing. Inside it, send picks the transport once, invoke wraps every call as {cmd,
 * args}, listen registers a local handler and asks the host to route the event to it, and emit
 * hands each incoming event to the handlers for that event.
 */
#include "shell/bridge_script.hpp"

namespace tarvelin {

std::string_view bridge_script() {
    // Local handler ids start at 1 and go out as the handler argument of plugin:event|listen. When
    // that call fails the handler is dropped again; on success the returned function removes it
    // and unlistens with the host's event id. The EventSource on /events is opened only on the
    // HTTP transport, by the first listen. A link goes to the opener only for http, https, mailto
    // or tel, on a primary click not already handled, and only when it targets _blank or Ctrl or
    // Shift is held.
    static constexpr std::string_view script = R"JS((() => {
  if (window.__TARVELIN__) return;
  const webkitHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvelin;
  // Both transports answer the same shape: {ok: value} or {err: text}.
  const settle = (answer) => ('err' in answer ? Promise.reject(answer.err) : answer.ok);
  const send = webkitHandler
    ? (message) => webkitHandler.postMessage(JSON.stringify(message)).then((text) => settle(JSON.parse(text)))
    : (message) =>
        fetch('/ipc', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(message) })
          .then((response) => response.json())
          .then(settle);
  // Raw bytes travel as an array of numbers: a payload that is no object of named arguments.
  const payload = (args) =>
    args === undefined ? {}
      : args instanceof ArrayBuffer ? Array.from(new Uint8Array(args))
      : ArrayBuffer.isView(args) ? Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength))
      : args;
  const invoke = (cmd, args) => send({ cmd, args: payload(args) });

  const handlers = new Map();
  let nextHandler = 1;
  let eventSource = null;
  const emit = (event, payload) => {
    for (const entry of Array.from(handlers.values())) {
      if (entry.event === event) {
        try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  const listen = (event, handler) => {
    if (!webkitHandler && !eventSource) {
      eventSource = new EventSource('/events');
      eventSource.onmessage = (message) => {
        const data = JSON.parse(message.data);
        emit(data.event, data.payload);
      };
    }
    const id = nextHandler++;
    handlers.set(id, { event, handler });
    return invoke('plugin:event|listen', { event, handler: id }).then((eventId) => () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId });
    }, (error) => {
      handlers.delete(id);
      throw error;
    });
  };
  Object.defineProperty(window, '__TARVELIN__', {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false,
    configurable: false,
  });

  window.alert = (message) => invoke('plugin:dialog|message', { message: String(message), buttons: 'Ok' });
  window.confirm = (message) =>
    invoke('plugin:dialog|message', { message: String(message), buttons: 'OkCancel' }).then((answer) => answer === 'Ok');

  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || event.button !== 0 || event.defaultPrevented) return;
    const url = new URL(link.href, window.location.href);
    const external = ['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol);
    if (external && (link.target === '_blank' || event.ctrlKey || event.shiftKey)) {
      event.preventDefault();
      invoke('plugin:opener|open_url', { url: url.href });
    }
  });
})();
)JS";
    return script;
}

}  // namespace tarvelin
