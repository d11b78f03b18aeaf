import { afterEach, describe, expect, it } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import SettingsView from "../src/views/SettingsView.vue";
import { installBridge } from "./bridge.js";

const settings = () => ({
  language: "zh-CN",
  autoStart: false,
  startMinimized: false,
  missedRunPolicy: "runOnce",
  selfWatchdog: true,
  watchdog: { intervalSec: 5, cooldownSec: 30, maxRestarts: 5 },
  alert: { enabled: false, channel: "wecom", url: "", bodyTemplate: "" },
  matrix: { remoteAssistPath: "", defaultTarget: "" },
  suspended: false,
});

const reject = (text) => () => {
  throw text;
};

describe("SettingsView", () => {
  let bridge;
  let wrapper;
  afterEach(() => wrapper?.unmount());

  async function open(handlers = {}) {
    bridge = installBridge({
      settings_get: settings(),
      settings_set: (args) => ({ ...settings(), ...args.patch }),
      app_info: { portable: false, version: "1.0.0" },
      "plugin:autostart|is_enabled": false,
      watchdog_self_status: false,
      matrix_detect: { found: false, path: "", source: "" },
      ...handlers,
    });
    wrapper = mount(SettingsView);
    await flushPromises();
  }
  const toasts = () => wrapper.emitted("toast") ?? [];
  const field = (name) => wrapper.find(`[data-setting='${name}']`);
  const button = (text) => wrapper.findAll("button").find((b) => b.text() === text);

  it("draws nothing and says so once when the settings cannot be read", async () => {
    await open({ settings_get: reject("数据库已锁定") });
    expect(wrapper.find("section").exists()).toBe(false);
    expect(toasts()).toEqual([["设置加载失败：数据库已锁定", true]]);
    expect(bridge.calls.map((c) => c[0])).toEqual(["settings_get"]);
  });

  it("falls back quietly when the status queries fail", async () => {
    await open({
      "plugin:autostart|is_enabled": reject("no service"),
      settings_get: { ...settings(), autoStart: true },
      watchdog_self_status: reject("schtasks failed"),
      matrix_detect: reject("boom"),
    });
    expect(toasts()).toEqual([]);
    expect(field("autoStart").classes()).toContain("on");
    expect(wrapper.text()).toContain("未注册");
    expect(wrapper.text()).toContain("未检测到");
  });

  it("sends the whole group for a change inside it, with the field's number", async () => {
    await open();
    await field("intervalSec").setValue("");
    await flushPromises();
    expect(bridge.argsOf("settings_set")).toEqual([
      { patch: { watchdog: { intervalSec: 0, cooldownSec: 30, maxRestarts: 5 } } },
    ]);
    expect(toasts().at(-1)).toEqual(["设置已保存"]);

    bridge.handlers.settings_set = reject("设置格式错误：invalid type: floating point `2.5`, expected u32");
    await field("cooldownSec").setValue("2.5");
    await flushPromises();
    expect(bridge.argsOf("settings_set").at(-1).patch.watchdog).toEqual({ intervalSec: 0, cooldownSec: 2.5, maxRestarts: 5 });
    expect(toasts().at(-1)).toEqual(["保存失败：「拉起冷却」设置格式错误：invalid type: floating point `2.5`, expected u32", true]);
    expect(field("cooldownSec").element.value).toBe("30");

    // The next change of the group goes without the refused value.
    bridge.handlers.settings_set = () => null;
    await field("maxRestarts").setValue("7");
    await flushPromises();
    expect(bridge.argsOf("settings_set").at(-1).patch.watchdog).toEqual({ intervalSec: 0, cooldownSec: 30, maxRestarts: 7 });
    expect(toasts().at(-1)).toEqual(["设置已保存"]);
  });

  it("saves in order, each change on top of what the core accepted, and keeps a newer entry", async () => {
    const answers = [];
    await open({ settings_set: () => new Promise((resolve, reject) => answers.push({ resolve, reject })) });
    await field("intervalSec").setValue("2.5");
    await field("intervalSec").setValue("8");
    await field("cooldownSec").setValue("40");
    await flushPromises();
    expect(bridge.argsOf("settings_set")).toHaveLength(1);
    answers[0].reject("设置格式错误");
    await flushPromises();
    // The refused 2.5 is not put back over the 8 typed since.
    expect(field("intervalSec").element.value).toBe("8");
    expect(bridge.argsOf("settings_set")[1].patch.watchdog).toEqual({ intervalSec: 8, cooldownSec: 30, maxRestarts: 5 });
    answers[1].resolve(null);
    await flushPromises();
    expect(bridge.argsOf("settings_set")[2].patch.watchdog).toEqual({ intervalSec: 8, cooldownSec: 40, maxRestarts: 5 });
  });

  it("ignores presses of a switch while its save is under way", async () => {
    let answer;
    await open({ settings_set: () => new Promise((resolve) => (answer = resolve)) });
    await field("suspended").trigger("click");
    await field("suspended").trigger("click");
    expect(field("suspended").attributes("aria-checked")).toBe("true");
    answer(null);
    await flushPromises();
    expect(bridge.argsOf("settings_set")).toEqual([{ patch: { suspended: true } }]);
    await field("suspended").trigger("click");
    expect(field("suspended").attributes("aria-checked")).toBe("false");
  });

  describe("after a pause from the tray", () => {
    // The core's settings as the tray leaves them; the tray then sends "tasks-changed", which the
    // page turns into its refresh event.
    let core;
    const trayPause = () => {
      core.suspended = true;
      window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
    };
    const deferred = () => {
      const answers = [];
      return { answers, handler: () => new Promise((resolve) => answers.push(resolve)) };
    };
    const reads = () => bridge.argsOf("settings_get").length;

    it("shows it at once and leaves a field being typed into as typed", async () => {
      core = settings();
      await open({ settings_get: () => ({ ...core }) });
      field("intervalSec").element.value = "17";
      trayPause();
      await flushPromises();
      expect(field("suspended").attributes("aria-checked")).toBe("true");
      expect(field("intervalSec").element.value).toBe("17");
      expect(bridge.argsOf("settings_set")).toEqual([]);

      // The next change of the group is built on what the core holds, not on a new read.
      await field("intervalSec").trigger("change");
      await flushPromises();
      expect(bridge.argsOf("settings_set")).toEqual([{ patch: { watchdog: { intervalSec: 17, cooldownSec: 30, maxRestarts: 5 } } }]);
    });

    it("reads it after the view's own changes are saved, once for the events that came meanwhile", async () => {
      core = settings();
      const save = deferred();
      await open({ settings_get: () => ({ ...core }), settings_set: save.handler });
      await field("startMinimized").trigger("click");
      trayPause();
      trayPause();
      await flushPromises();
      expect(reads()).toBe(1);
      save.answers[0](null);
      await flushPromises();
      expect(reads()).toBe(2);
      expect(field("suspended").attributes("aria-checked")).toBe("true");
      expect(field("startMinimized").attributes("aria-checked")).toBe("true");
    });

    it("keeps a press of the switch made while the read is on its way", async () => {
      core = settings();
      const read = deferred();
      await open({ settings_get: () => ({ ...core }) });
      bridge.handlers.settings_get = read.handler;
      trayPause();
      await flushPromises();
      await field("suspended").trigger("click");
      read.answers[0]({ ...settings(), suspended: false });
      await flushPromises();
      expect(field("suspended").attributes("aria-checked")).toBe("true");
      expect(bridge.argsOf("settings_set")).toEqual([{ patch: { suspended: true } }]);
    });

    it("resumes with the tray too, and stops listening when the view closes", async () => {
      core = { ...settings(), suspended: true };
      await open({ settings_get: () => ({ ...core }) });
      expect(field("suspended").attributes("aria-checked")).toBe("true");
      core.suspended = false;
      window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
      await flushPromises();
      expect(field("suspended").attributes("aria-checked")).toBe("false");
      wrapper.unmount();
      wrapper = null;
      window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
      await flushPromises();
      expect(reads()).toBe(2);
    });

    it("reads it again when it came while the view was loading", async () => {
      core = settings();
      const read = deferred();
      await open({ settings_get: read.handler });
      trayPause();
      bridge.handlers.settings_get = () => ({ ...core });
      read.answers[0](settings());
      await flushPromises();
      expect(field("suspended").attributes("aria-checked")).toBe("true");
    });
  });

  it("shows the template field as soon as the channel is custom", async () => {
    await open({ settings_set: () => new Promise(() => {}) });
    expect(field("bodyTemplate").exists()).toBe(false);
    await field("channel").setValue("custom");
    expect(field("bodyTemplate").exists()).toBe(true);
    expect(field("bodyTemplate").attributes("placeholder")).toBe('{"msgtype":"text","text":{"content":"{title} {content}"}}');
    expect(bridge.argsOf("settings_set")).toEqual([
      { patch: { alert: { enabled: false, channel: "custom", url: "", bodyTemplate: "" } } },
    ]);
  });

  it("disables the test button while alerts are off and while a test is on its way", async () => {
    let deliver;
    await open({
      settings_get: { ...settings(), alert: { ...settings().alert, enabled: true } },
      alert_test: () => new Promise((resolve) => (deliver = resolve)),
    });
    await button("发送测试").trigger("click");
    expect(button("发送中…").attributes("disabled")).toBeDefined();
    deliver("HTTP 200");
    await flushPromises();
    expect(toasts().at(-1)).toEqual(["测试告警已发送：HTTP 200"]);
    expect(button("发送测试").attributes("disabled")).toBeUndefined();
    await field("alertEnabled").trigger("click");
    expect(button("发送测试").attributes("disabled")).toBeDefined();
  });

  it("says self-recovery is on even when the task scheduler did not register it", async () => {
    await open({ settings_get: { ...settings(), selfWatchdog: false } });
    await field("selfWatchdog").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("settings_set")).toEqual([{ patch: { selfWatchdog: true } }]);
    expect(toasts().at(-1)).toEqual(["崩溃自恢复已开启（计划任务已注册）"]);
    expect(field("selfWatchdog").classes()).toContain("on");
    expect(wrapper.text()).toContain("未注册");
  });

  it("starts the autostart switch from the logon entry, not from the stored setting", async () => {
    await open({ "plugin:autostart|is_enabled": true });
    expect(field("autoStart").classes()).toContain("on");
    await field("autoStart").trigger("click");
    await flushPromises();
    expect(bridge.calls.map((c) => c[0])).toContain("plugin:autostart|disable");
    expect(bridge.argsOf("settings_set")).toEqual([{ patch: { autoStart: false } }]);
    expect(field("autoStart").classes()).not.toContain("on");

    bridge.handlers["plugin:autostart|enable"] = reject("access denied");
    await field("autoStart").trigger("click");
    await flushPromises();
    expect(toasts().at(-1)).toEqual(["自启设置失败：access denied", true]);
    expect(bridge.argsOf("settings_set")).toHaveLength(1);
  });

  it.each([
    [{ portable: true, version: "1.0.0" }, true],
    [{ portable: false, version: "1.0.0" }, false],
  ])("shows the portable badge for %j: %s", async (info, shown) => {
    await open({ app_info: info, matrix_detect: { found: true, path: "C:\\rd.exe", source: "注册表" } });
    expect(wrapper.text().includes("绿色版")).toBe(shown);
    expect(wrapper.text()).toContain("已检测到（注册表）");
    expect(wrapper.text()).toContain("v1.0.0");
  });
});
