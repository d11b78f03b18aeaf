import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import TaskWizard from "../src/wizard/TaskWizard.vue";
import { installBridge } from "./bridge.js";

const stored = [
  { id: "a", name: "备份", kind: "task" },
  { id: "w", name: "守护 MES", kind: "watchdog" },
  { id: "b", name: "清理", kind: "task" },
];

const watchdogRow = {
  id: "w",
  name: "守护 MES",
  kind: "watchdog",
  enabled: true,
  trigger: { kind: "boot", delay_seconds: 0 },
  action: { kind: "program", path: "", args: "", workdir: "", timeout_sec: 0, hide_window: true },
  retryCount: 0,
  retryDelaySec: 30,
  timeoutSec: 0,
  alertOnFail: false,
  dependsOn: ["a"],
  onFailure: "skip",
  watchdog: {
    processName: "mes.exe",
    exePath: "",
    args: "",
    workdir: "",
    maxRestarts: 3,
    cooldownSec: 30,
    pausedUntil: null,
    restartCount: 2,
    lastPid: 77,
  },
  nextRunAt: null,
  lastRunAt: 1_700_000_000,
  lastStatus: "success",
  createdAt: 1_600_000_000,
  updatedAt: 1_650_000_000,
};

describe("TaskWizard", () => {
  let bridge;
  let wrapper;
  beforeEach(() => {
    bridge = installBridge({ task_list: stored, task_preview_next: "2030-01-01 09:00:00" });
  });
  afterEach(() => {
    wrapper.unmount();
    vi.useRealTimers();
  });

  async function open(edit = null) {
    wrapper = mount(TaskWizard, { props: { edit } });
    await flushPromises();
  }
  const button = (text) => wrapper.findAll("button").find((b) => b.text() === text);
  const next = async () => {
    await button("下一步 →").trigger("click");
    await flushPromises();
  };
  const message = () => wrapper.find(".wizard-message");
  const input = (name) => wrapper.find(`[data-field='${name}']`);
  const confirmLine = (label) =>
    wrapper.findAll(".confirm > div").find((d) => d.find(".confirm-label").text() === label)?.find(".confirm-value").text();

  it("walks a new task through its checks and saves it afresh each time", async () => {
    await open();
    expect(bridge.argsOf("task_preview_next")).toEqual([{ trigger: { kind: "daily", time: "09:00" } }]);
    await next();
    expect(wrapper.findAll(".step-mark").map((m) => m.text())).toEqual(["1触发器", "2动作", "3高级选项", "4确认"]);
    await next();
    expect(message().text()).toBe("请填写程序路径");
    await input("progPath").setValue("C:\\tools\\clean.exe");
    await next();
    await wrapper.findAll("button").find((b) => b.text() === "清理").trigger("click");
    await input("retryCount").setValue("2");
    bridge.handlers.task_preview_next = "2030-01-02 09:00:00";
    await next();
    expect(bridge.argsOf("task_preview_next")).toHaveLength(2);
    expect(confirmLine("任务名称")).toBe("未命名任务");
    expect(confirmLine("触发方式")).toBe("每天 09:00");
    expect(confirmLine("执行动作")).toBe("运行 C:\\tools\\clean.exe");
    expect(confirmLine("下次执行")).toBe("2030-01-02 09:00:00");
    expect(confirmLine("编排前置")).toBe("清理");
    expect(confirmLine("失败重试")).toBe("2 次 × 30s");

    await button("保存任务").trigger("click");
    await button("保存任务").trigger("click");
    const [[first], [second]] = wrapper.emitted("save");
    expect(first.kind).toBe("task");
    expect(first.task).toMatchObject({
      name: "未命名任务",
      enabled: true,
      trigger: { kind: "daily", time: "09:00" },
      action: { kind: "program", path: "C:\\tools\\clean.exe" },
      retryCount: 2,
      dependsOn: ["b"],
      watchdog: null,
      nextRunAt: null,
    });
    expect(second.task.id).not.toBe(first.task.id);
  });

  it("keeps each message 2600 ms from its own showing", async () => {
    vi.useFakeTimers();
    await open();
    await input("name").setValue("一次");
    await wrapper.find("[data-kind='once']").trigger("click");
    await next();
    expect(message().text()).toBe("请选择执行时间");
    vi.advanceTimersByTime(1000);
    await next();
    vi.advanceTimersByTime(2599);
    await flushPromises();
    expect(message().exists()).toBe(true);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(message().exists()).toBe(false);
  });

  it("asks nothing for triggers without a predictable run and shows the fallback", async () => {
    await open();
    const before = bridge.argsOf("task_preview_next").length;
    await wrapper.find("[data-kind='boot']").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("task_preview_next")).toHaveLength(before);
    await next();
    await input("progPath").setValue("x");
    await next();
    await next();
    expect(confirmLine("下次执行")).toBe("按条件/事件触发");
  });

  it("shows the fallback when the core has no next run or fails", async () => {
    bridge.handlers.task_preview_next = () => {
      throw "bad trigger";
    };
    await open();
    await next();
    await input("progPath").setValue("x");
    await next();
    await next();
    expect(confirmLine("下次执行")).toBe("按条件/事件触发");
  });

  it("edits a watchdog entry: its own step, check, confirmation and kept keys", async () => {
    await open(watchdogRow);
    expect(wrapper.findAll(".step-mark")[1].text()).toBe("2守护目标");
    await next();
    await input("wdProcessName").setValue("  ");
    await next();
    expect(message().text()).toBe("请填写监控进程名");
    await input("wdProcessName").setValue("mes-client.exe");
    await next();
    expect(wrapper.text()).not.toContain("任务编排");
    await next();
    expect(confirmLine("守护进程")).toBe("mes-client.exe（仅监控不拉起）");
    expect(confirmLine("执行动作")).toBeUndefined();
    expect(confirmLine("编排前置")).toBe("备份");
    await button("保存任务").trigger("click");
    const [[{ task, kind }]] = wrapper.emitted("save");
    expect(kind).toBe("watchdog");
    expect(task).toMatchObject({
      id: "w",
      dependsOn: ["a"],
      createdAt: 1_600_000_000,
      lastRunAt: 1_700_000_000,
      lastStatus: "success",
      nextRunAt: null,
    });
    expect(task.watchdog).toMatchObject({ processName: "mes-client.exe", restartCount: 2, lastPid: 77 });
  });

  it("makes a new entry a watchdog on step 2 and offers no such choice when editing", async () => {
    await open();
    await next();
    await wrapper.find("[data-kind='watchdog']").trigger("click");
    expect(wrapper.findAll(".step-mark")[1].text()).toBe("2守护目标");
    await input("wdProcessName").setValue("mes.exe");
    await next();
    await next();
    await button("保存任务").trigger("click");
    const [[{ task, kind }]] = wrapper.emitted("save");
    expect(kind).toBe("watchdog");
    expect(task.watchdog).toMatchObject({ processName: "mes.exe", pausedUntil: null, restartCount: 0, lastPid: null });
    wrapper.unmount();

    await open(watchdogRow);
    await next();
    expect(wrapper.find("[data-kind='task']").exists()).toBe(false);
  });

  it("ignores the second click of a double click and presses while a step change is under way", async () => {
    await open();
    await button("下一步 →").trigger("click", { detail: 2 });
    expect(input("progPath").exists()).toBe(false);
    await next();
    await input("progPath").setValue("x");
    await next();
    let answer;
    bridge.handlers.task_preview_next = () => new Promise((resolve) => (answer = resolve));
    await button("下一步 →").trigger("click");
    await button("下一步 →").trigger("click");
    answer(null);
    await flushPromises();
    expect(wrapper.find(".confirm").exists()).toBe(true);
    await button("保存任务").trigger("click", { detail: 2 });
    expect(wrapper.emitted("save")).toBeUndefined();
  });

  it("goes back without checks and runs every check again going forward", async () => {
    await open();
    await next();
    await input("progPath").setValue("x");
    await next();
    await next();
    for (let i = 0; i < 3; i++) await button("← 上一步").trigger("click");
    await wrapper.find("[data-kind='once']").trigger("click");
    await next();
    expect(message().text()).toBe("请选择执行时间");
  });

  it("tests the condition as built and keeps the result across a type change", async () => {
    bridge.handlers.condition_test = true;
    await open();
    await wrapper.find("[data-kind='condition']").trigger("click");
    await button("测试条件").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("condition_test")).toEqual([{ condition: { ctype: "disk", drive: "C:", above: 90 } }]);
    expect(wrapper.find(".condition-result").text()).toBe("当前条件满足 ✓");
    await input("ctype").setValue("network");
    expect(wrapper.find(".condition-result").text()).toBe("当前条件满足 ✓");
    bridge.handlers.condition_test = () => {
      throw "invalid target";
    };
    await button("测试条件").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("condition_test")[1].condition.ctype).toBe("network");
    expect(wrapper.find(".condition-result").text()).toBe("测试失败：invalid target");
  });

  it("closes on the mask, the cross, cancel and Escape, but not inside the box", async () => {
    await open();
    await wrapper.find(".modal-box").trigger("mousedown", { detail: 1 });
    expect(wrapper.emitted("close")).toBeUndefined();
    await wrapper.find(".modal-mask").trigger("mousedown", { detail: 1 });
    await button("✕").trigger("click");
    await button("取消").trigger("click");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(wrapper.emitted("close")).toHaveLength(4);
  });

  it("swallows the rest of the double click that opened it, on the mask and inside the box", async () => {
    await open();
    await wrapper.find(".modal-mask").trigger("mousedown", { detail: 2 });
    await button("每周").trigger("mousedown", { detail: 2 });
    await button("每周").trigger("click", { detail: 2 });
    expect(wrapper.emitted("close")).toBeUndefined();
    expect(button("每天").classes()).toContain("btn-primary");
    await button("每周").trigger("mousedown", { detail: 1 });
    await button("每周").trigger("click", { detail: 1 });
    expect(button("每周").classes()).toContain("btn-primary");
  });
});
