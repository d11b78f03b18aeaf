import { describe, expect, it } from "vitest";
import { errorText, formatDuration, formatTime, timeAgo } from "../src/format.js";

describe("formatDuration", () => {
  it.each([
    [0, "0ms"],
    [999, "999ms"],
    [1000, "1.0s"],
    [59999, "60.0s"],
    [60000, "1m0s"],
    [61500, "1m1s"],
    [3599999, "59m59s"],
    [3600000, "1h0m"],
    [5400000, "1h30m"],
    [null, "—"],
    [undefined, "—"],
  ])("%s ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("timeAgo", () => {
  const now = 1_700_000_000_000;
  const at = (secondsAgo) => now / 1000 - secondsAgo;
  it.each([
    [-30, "1 分钟后"],
    [-61, "2 分钟后"],
    [59, "刚刚"],
    [60, "1 分钟前"],
    [3599, "59 分钟前"],
    [3600, "1 小时前"],
    [86399, "23 小时前"],
    [86400, "1 天前"],
    [86400 * 9, "9 天前"],
  ])("%s s ago reads %s", (ago, text) => expect(timeAgo(at(ago), now)).toBe(text));

  it("shows a dash for no time", () => {
    expect(timeAgo(0, now)).toBe("—");
    expect(timeAgo(null, now)).toBe("—");
  });
});

describe("formatTime", () => {
  it("shows a dash for no time", () => {
    expect(formatTime(0)).toBe("—");
    expect(formatTime(null)).toBe("—");
  });

  it("writes the page's local time with two-digit fields", () => {
    const seconds = new Date(2024, 2, 5, 7, 4, 9).getTime() / 1000;
    expect(formatTime(seconds)).toBe("2024-03-05 07:04:09");
  });
});

describe("errorText", () => {
  it.each([
    ["任务不存在", "任务不存在"],
    [new Error("磁盘已满"), "磁盘已满"],
    [42, "42"],
    [null, "null"],
  ])("%s gives %s", (value, text) => expect(errorText(value)).toBe(text));
});
