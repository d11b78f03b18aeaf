import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import App from "../src/App.vue";
import { installBridge } from "./bridge.js";

const toast = (w) => w.find(".toast");

describe("App", () => {
  let bridge;
  let wrapper;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installBridge({ task_list: [], log_query: [] });
  });
  afterEach(() => {
    wrapper?.unmount();
    vi.useRealTimers();
  });

  async function mountApp() {
    wrapper = mount(App, { attachTo: document.body });
    await flushPromises();
    return wrapper;
  }

  it("lets a newer toast replace the one on show and keeps it 3200 ms from its own start", async () => {
    await mountApp();
    bridge.handlers.task_list = () => {
      throw "数据库已锁定";
    };
    window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
    await flushPromises();
    expect(toast(wrapper).text()).toBe("任务加载失败：数据库已锁定");
    vi.advanceTimersByTime(1000);
    bridge.handlers.task_list = [];
    await wrapper.find("button.btn-primary").trigger("click");
    await flushPromises();
    wrapper.findComponent({ name: "TaskWizard" }).vm.$emit("save", { task: { id: "t" }, kind: "task" });
    await flushPromises();
    expect(toast(wrapper).text()).toBe("任务已保存");
    vi.advanceTimersByTime(3199);
    await flushPromises();
    expect(toast(wrapper).exists()).toBe(true);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(toast(wrapper).exists()).toBe(false);
  });

  it("keeps the wizard open on a failed save and closes it and refreshes on success", async () => {
    await mountApp();
    await wrapper.find("button.btn-primary").trigger("click");
    await flushPromises();
    const wizard = () => wrapper.findComponent({ name: "TaskWizard" });
    bridge.handlers.task_save = () => {
      throw "任务格式错误：missing field `time`";
    };
    wizard().vm.$emit("save", { task: { id: "t" }, kind: "task" });
    await flushPromises();
    expect(toast(wrapper).text()).toBe("保存失败：任务格式错误：missing field `time`");
    expect(toast(wrapper).classes()).toContain("toast-bad");
    expect(wizard().exists()).toBe(true);

    const loadsBefore = bridge.argsOf("task_list").length;
    bridge.handlers.task_save = (args) => args.task;
    wizard().vm.$emit("save", { task: { id: "t" }, kind: "watchdog" });
    await flushPromises();
    expect(bridge.argsOf("task_save").at(-1)).toEqual({ task: { id: "t" }, kind: "watchdog" });
    expect(wizard().exists()).toBe(false);
    expect(toast(wrapper).text()).toBe("任务已保存");
    expect(bridge.argsOf("task_list").length).toBe(loadsBefore + 1);
  });

  it("sends one save at a time: a save asked for while one is on its way is dropped", async () => {
    await mountApp();
    await wrapper.find("button.btn-primary").trigger("click");
    await flushPromises();
    let finish;
    bridge.handlers.task_save = (args) => new Promise((resolve) => (finish = () => resolve(args.task)));
    const wizard = wrapper.findComponent({ name: "TaskWizard" });
    wizard.vm.$emit("save", { task: { id: "first" }, kind: "task" });
    wizard.vm.$emit("save", { task: { id: "second" }, kind: "task" });
    await flushPromises();
    finish();
    await flushPromises();
    expect(bridge.argsOf("task_save").map((a) => a.task.id)).toEqual(["first"]);
    expect(toast(wrapper).text()).toBe("任务已保存");
  });

  it("turns every tasks-changed into a refresh of the list", async () => {
    await mountApp();
    expect(window.__TARVELIN__.listen).toHaveBeenCalledWith("tasks-changed", expect.any(Function));
    bridge.emit("tasks-changed", null);
    bridge.emit("tasks-changed", { anything: 1 });
    await flushPromises();
    expect(bridge.argsOf("task_list")).toHaveLength(3);
  });

  it("re-creates a view on every visit and shows the new-task button only on tasks", async () => {
    await mountApp();
    const tabs = wrapper.findAll("nav button");
    expect(tabs.map((t) => t.text())).toEqual(["📋 任务管理", "📜 执行日志", "⚙️ 设置中心"]);
    await tabs[1].trigger("click");
    await flushPromises();
    expect(wrapper.find("h1").text()).toBe("执行日志");
    expect(wrapper.text()).not.toContain("新建任务");
    expect(tabs[1].classes()).toContain("tab-active");
    await tabs[0].trigger("click");
    await flushPromises();
    expect(wrapper.text()).toContain("＋ 新建任务");
    expect(bridge.argsOf("task_list")).toHaveLength(2);
    expect(bridge.argsOf("log_query")).toHaveLength(1);
  });
});
