import { vi } from "vitest";

// Stands in for the host's window.__TARVELIN__: answers commands from a table (a value, or a
// function of the arguments that may throw to reject) and records every call.
export function installBridge(handlers = {}) {
  const calls = [];
  const listeners = {};
  window.__TARVELIN__ = {
    invoke: vi.fn(async (cmd, args) => {
      calls.push([cmd, args]);
      const h = handlers[cmd];
      return typeof h === "function" ? h(args) : (h ?? null);
    }),
    listen: vi.fn(async (event, handler) => {
      (listeners[event] ??= []).push(handler);
      return () => {};
    }),
  };
  return {
    handlers,
    calls,
    argsOf: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]),
    emit: (event, payload) => (listeners[event] ?? []).forEach((h) => h({ event, payload })),
  };
}
