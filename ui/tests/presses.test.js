import { describe, expect, it } from "vitest";
import { pressGuard } from "../src/presses.js";

describe("pressGuard", () => {
  it("ignores a control's presses while its call is under way and the second click of a double click", async () => {
    const press = pressGuard();
    const calls = [];
    let finish;
    const slow = (name) => () => {
      calls.push(name);
      return new Promise((resolve) => (finish = resolve));
    };
    const first = press("run:a", null, slow("a"));
    await press("run:a", null, slow("again"));
    await press("run:b", { detail: 1 }, async () => calls.push("b"));
    await press("run:b", { detail: 2 }, async () => calls.push("b twice"));
    expect(calls).toEqual(["a", "b"]);
    finish();
    await first;
    await press("run:a", { detail: 0 }, async () => calls.push("a after"));
    expect(calls).toEqual(["a", "b", "a after"]);
  });

  it("frees the control when its work fails", async () => {
    const press = pressGuard();
    await expect(press("x", null, async () => Promise.reject(new Error("boom")))).rejects.toThrow("boom");
    let ran = false;
    await press("x", null, async () => (ran = true));
    expect(ran).toBe(true);
  });
});
