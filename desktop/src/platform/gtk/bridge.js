// Injected into the main window's embedded pages before their own scripts run.
(() => {
  const nonce = "__NONCE__";
  const channel = window.webkit.messageHandlers.mavoDesktop;
  const listeners = new Map();
  const bridge = Object.freeze({
    invoke(name, args) {
      const message = { nonce, name: String(name), args: args === undefined ? null : args };
      return channel.postMessage(message).then((answer) =>
        answer && answer.ok ? answer.value : Promise.reject(answer ? answer.error : "no answer"));
    },
    // How the interface names this computer and its secret store on this platform.
    platform: Object.freeze({ computer: "__COMPUTER__", keyring: "__KEYRING__" }),
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  });
  const deliver = (n, event, payload) => {
    if (n !== nonce) return;
    let data;
    try { data = JSON.parse(payload); } catch (e) { console.error(e); return; }
    for (const handler of listeners.get(event) || []) {
      try { handler(data); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "mavoDesktop", { value: bridge });
  Object.defineProperty(window, "__mavoDesktopDeliver", { value: deliver });
})();
