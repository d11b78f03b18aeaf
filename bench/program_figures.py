#!/usr/bin/env python3
"""Figures of the running program, measured as a user meets it.

Starts the test program (default build-test/tarvelin_test_program: the product's own entry with
the tests' control channel, which stays idle between requests) under a private Xvfb server with a
fresh home in a temporary folder, and reports:
  - the time from the start to the log line "Tarvelin 启动完成" and to the first painted page; the
    data folder it prepares holds the setting "启动时最小化" off, so the window shows at once, as
    it does at a start by hand (with the setting on and no tray, the program would wait for a
    tray first and show its window only when none came);
  - RSS, PSS and USS of each of the program's processes (main, web and network processes) and
    their sums, with the window shown, and after 60 s hidden;
  - the CPU time all of them used over the next 60 s, idle and hidden;
  - with --tasks N: N tasks saved through the page, then the time from a reload of the page to its
    painted cards and of the filter "启用中", with the memory figures taken with them shown;
  - with --logs: 5,000 run records written into the database, then the time from a click on
    "执行日志" to its 300 painted lines, the first time and again after a switch to "任务管理";
  - with --hidden-start: the program starts with "--minimized" beside an XEmbed tray (Debian's
    trayer), so its window stays hidden; its memory is taken 15 s after "Tarvelin 启动完成", before
    the window was ever shown, then the window is shown from the tray menu and the time from that
    to the painted page is taken (in place of the start to the first painted page);
  - with --backups: a hidden start as with --hidden-start, with two backups run by the scheduler
    before the first show, one of a 1 GiB file and one of 100,000 small files: the memory of the
    hidden program is taken 60 s after each has ended, beside the one taken before them.
The window is driven through the control channel, in a private folder that
TARVELIN_TEST_CONTROL names. The program runs in a network namespace of its own where
it may (the X server with it), so a running Tarvelin is never disturbed; `systemctl` is a recording
stand-in.

Usage: bench/program_figures.py [path/to/tarvelin_test_program] [--hidden-seconds N] [--idle-seconds N] [--tasks N]
                               [--hidden-start] [--logs] [--backups]
"""
import argparse
import ctypes
import datetime
import json
import os
import pathlib
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def own_network_namespace():
    """Moves this script, and so the X server and the program it starts, into a network namespace
    of its own where it may; the program and its display must share one (an X server's abstract
    socket is seen only in its own)."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.unshare(0x40000000) == 0  # CLONE_NEWNET


def tree(root):
    """The pid and every descendant."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    pids, changed = {root}, True
    while changed:
        changed = False
        for pid, parent in parents.items():
            if parent in pids and pid not in pids:
                pids.add(pid)
                changed = True
    return sorted(pids)


def memory(root):
    """(RSS, PSS, USS) in MiB summed over every process, and the per-process lines."""
    rss = pss = uss = 0
    lines = []
    for pid in tree(root):
        try:
            fields = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and parts[2] == "kB":
                        fields[parts[0].rstrip(":")] = int(parts[1])
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        r = fields.get("Rss", 0)
        p = fields.get("Pss", 0)
        u = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
        rss += r
        pss += p
        uss += u
        lines.append(f"    {name:<16} RSS {r / 1024:6.1f} MiB  PSS {p / 1024:6.1f} MiB  USS {u / 1024:6.1f} MiB")
    return rss / 1024, pss / 1024, uss / 1024, lines


def cpu_seconds(root):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / ticks


class Control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
        self.file = self.sock.makefile("rw", encoding="utf-8")

    def ask(self, request):
        self.file.write(json.dumps(request) + "\n")
        self.file.flush()
        return json.loads(self.file.readline())

    def eval(self, script):
        return self.ask({"op": "eval", "script": script})


def wait(condition, limit=60.0, step=0.01):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError("condition not met within %.0f s" % limit)


def seed_tasks(control, count):
    """Saves `count` tasks through the page's bridge, a few hundred per call of the control."""
    script = '''
      const saves = [];
      for (let i = %d; i < %d; i++) {
        const task = { id: `bench-${i}`, name: `任务 ${i} 清理临时文件`, enabled: i %% 3 !== 0,
          trigger: { kind: "interval", seconds: 3600 }, action: { kind: "notify", title: "提醒", message: "内容" } };
        saves.push(window.__TARVELIN__.invoke("task_save", { task, kind: "task" }));
      }
      await Promise.all(saves);
      return true;'''
    for start in range(0, count, 250):
        answer = control.eval(script % (start, min(count, start + 250)))
        if answer.get("ok") is not True:
            raise RuntimeError(f"saving tasks failed: {answer}")


def list_figures(control):
    """(reload to painted cards, filter to painted) in ms, measured in the page."""
    origin = control.eval("return performance.timeOrigin;")["ok"]
    control.eval("setTimeout(() => location.reload()); return true;")
    painted = '''
      if (performance.timeOrigin === %r || !document.querySelector(".task-card")) return false;
      await new Promise((done) => requestAnimationFrame(() => setTimeout(done)));
      return performance.now();''' % origin
    to_cards = wait(lambda: control.eval(painted).get("ok"))
    filtered = control.eval('''
      const filter = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "启用中");
      const start = performance.now();
      filter.click();
      await new Promise((done) => requestAnimationFrame(() => setTimeout(done)));
      return performance.now() - start;''')["ok"]
    return to_cards, filtered


def seed_logs(data):
    """5,000 run records of ten tasks, written beside the running program as its runs write them."""
    db = sqlite3.connect(data / "tarvelin.db", timeout=10)
    with db:
        db.executemany(
            "INSERT INTO logs (task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            [(f"bench-{i % 10}", f"任务 {i % 10} " + "清理临时文件" * (1 + i % 4), 1700000000 + i, 1700000003 + i,
              3000, ("success", "fail", "timeout")[i % 3], f"退出码 {i % 3}\n输出尾部", i % 3) for i in range(5000)])
    db.close()


def switch_figure(control, label, selector):
    """Clicks the side bar's button; the ms from the click to the frame painted after `selector`
    entered the page."""
    return control.eval('''
      const button = [...document.querySelectorAll("nav button")].find((b) => b.textContent.includes(%r));
      return await new Promise((done) => {
        const start = performance.now();
        const watch = new MutationObserver(() => {
          if (!document.querySelector(%r)) return;
          watch.disconnect();
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
        });
        watch.observe(document, { childList: true, subtree: true });
        button.click();
      });''' % (label, selector))["ok"]


def log_figures(control, data):
    """(first switch to the log view, the median of three more) in ms."""
    seed_logs(data)
    first = switch_figure(control, "执行日志", "tr.log-row")
    again = []
    for _ in range(3):
        switch_figure(control, "任务管理", "header .btn-primary")
        again.append(switch_figure(control, "执行日志", "tr.log-row"))
    return first, sorted(again)[1]


def make_backup_sources(root):
    """A folder with one 1 GiB file (random bytes, which deflate cannot shrink) and one with
    100,000 files of 1-4 KiB in 100 folders."""
    big = root / "big"
    big.mkdir()
    with open(big / "disk.img", "wb") as f:
        for _ in range(1024):
            f.write(os.urandom(1 << 20))
    small = root / "small"
    for folder in range(100):
        (small / f"d{folder:03}").mkdir(parents=True)
        for i in range(1000):
            (small / f"d{folder:03}" / f"f{i:04}.txt").write_bytes(
                (f"{folder}-{i} 文本行\n" * (64 + i % 192)).encode())
    return big, small


def run_backup_task(data, name, source, dest):
    """Saves a backup task due now beside the running program, as the page saves one, and waits
    until the scheduler has run it; answers its run record's duration in ms and its text."""
    dest.mkdir()
    now = int(time.time())
    task = {"id": f"bench-{name}", "name": name, "enabled": True,
            "trigger": {"kind": "interval", "seconds": 86400},
            "action": {"kind": "backup", "src": str(source), "dest": str(dest), "mode": "full", "keep": 0,
                       "compress": True, "password": ""}}
    db = sqlite3.connect(data / "tarvelin.db", timeout=10)
    with db:
        db.execute("INSERT INTO tasks (id, name, enabled, type, task_json, next_run_at, created_at, updated_at)"
                   " VALUES (?, ?, 1, 'task', ?, ?, ?, ?)",
                   (task["id"], name, json.dumps(task, ensure_ascii=False), now, now, now))

    def recorded():
        with db:
            return db.execute("SELECT result, detail, duration_ms FROM logs WHERE task_id = ?",
                              (task["id"],)).fetchone()

    result, detail, duration = wait(recorded, limit=1800, step=0.5)
    db.close()
    if result != "success":
        raise RuntimeError(f"backup {name} failed: {detail}")
    return duration, detail


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default="build-test/tarvelin_test_program")
    parser.add_argument("--hidden-seconds", type=int, default=60)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--tasks", type=int, default=0)
    parser.add_argument("--hidden-start", action="store_true")
    parser.add_argument("--logs", action="store_true")
    parser.add_argument("--backups", action="store_true")
    args = parser.parse_args()
    args.hidden_start = args.hidden_start or args.backups
    program = str(pathlib.Path(args.program).resolve())

    own_network_namespace()
    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvelin-figures-"))
    xvfb = None
    trayer = None
    process = None
    try:
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
                                 "1280x1024x24"], pass_fds=[write_fd], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_fd)
        display = ":" + os.read(read_fd, 16).decode().strip()
        os.close(read_fd)

        for name in ("config", "share", "cache", "run", "bin", "control"):
            (root / name).mkdir()
        os.chmod(root / "run", 0o700)
        os.chmod(root / "control", 0o700)
        stub = root / "bin" / "systemctl"
        stub.write_text("#!/bin/sh\nexit 0\n")
        stub.chmod(0o700)
        env = {
            "HOME": str(root), "XDG_CONFIG_HOME": str(root / "config"), "XDG_DATA_HOME": str(root / "share"),
            "XDG_CACHE_HOME": str(root / "cache"), "XDG_RUNTIME_DIR": str(root / "run"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus", "NO_AT_BRIDGE": "1", "DISPLAY": display,
            "LANG": "C.UTF-8", "PATH": f"{root / 'bin'}:/usr/bin:/bin",
            "TARVELIN_TEST_CONTROL": str(root / "control"),
        }
        command = [program]
        data = root / "share" / "com.qelv.tarvelin"
        data.mkdir()
        (data / "settings.json").write_text(json.dumps({"startMinimized": False}))
        logs = data / "logs"
        sources = []
        if args.backups:
            big, small = make_backup_sources(root)
            sources = [("1 GiB file", big), ("100,000 small files", small)]
        if args.hidden_start:
            trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                       "--height", "32"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            time.sleep(1)
            command.append("--minimized")

        started_wall = datetime.datetime.now(datetime.timezone.utc)
        started = time.monotonic()
        output = open(root / "program.out", "wb")
        process = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT)

        def closing_line():
            for file in logs.glob("tarvelin.log.*") if logs.exists() else []:
                for line in file.read_text(encoding="utf-8").splitlines():
                    if line.endswith("Tarvelin 启动完成"):
                        return line
            return None

        line = wait(closing_line)
        logged = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc)
        to_setup = (logged - started_wall).total_seconds()

        socket_path = root / "control" / "control.sock"
        control = wait(lambda: socket_path.exists() and Control(socket_path))
        painted = '''
          const app = document.querySelector('#app');
          if (!app || app.children.length === 0 || !document.querySelector('aside')) return false;
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          return true;'''
        if args.hidden_start:
            time.sleep(15)
            never_shown = memory(process.pid)
            after_backups = []
            for name, source in sources:
                duration, detail = run_backup_task(data, name, source, root / f"dest-{source.name}")
                time.sleep(60)
                after_backups.append((name, duration, detail, memory(process.pid)))
            started = time.monotonic()
            control.ask({"op": "menu", "label": "打开砚铃"})
        wait(lambda: control.eval(painted).get("ok") is True)
        to_paint = time.monotonic() - started
        if args.logs:
            first_logs, later_logs = log_figures(control, data)
        if args.tasks:
            seed_tasks(control, args.tasks)
            to_cards, filtered = list_figures(control)

        time.sleep(5)
        shown = memory(process.pid)
        control.ask({"op": "close"})
        time.sleep(args.hidden_seconds)
        hidden = memory(process.pid)
        before = cpu_seconds(process.pid)
        time.sleep(args.idle_seconds)
        idle = cpu_seconds(process.pid) - before

        print(f"start to \"Tarvelin 启动完成\": {to_setup * 1000:.0f} ms")
        if args.hidden_start:
            rss, pss, uss, lines = never_shown
            print(f"hidden start, never shown, all processes: RSS {rss:.1f} MiB, PSS {pss:.1f} MiB, "
                  f"USS {uss:.1f} MiB")
            print("\n".join(lines))
            for name, duration, detail, (rss, pss, uss, lines) in after_backups:
                print(f"backup of {name}: {duration / 1000:.1f} s, \"{detail}\"")
                print(f"60 s after it, hidden, all processes: RSS {rss:.1f} MiB, PSS {pss:.1f} MiB, USS {uss:.1f} MiB")
                print("\n".join(lines))
            print(f"first show from the tray menu to painted page: {to_paint * 1000:.0f} ms")
        else:
            print(f"start to first painted page: {to_paint * 1000:.0f} ms")
        if args.logs:
            print(f"click on \"执行日志\" to 300 painted lines of 5,000 records: first {first_logs:.0f} ms, "
                  f"later {later_logs:.0f} ms (median of 3)")
        if args.tasks:
            print(f"{args.tasks} tasks: page reload to painted cards {to_cards:.0f} ms, "
                  f"filter \"启用中\" to painted {filtered:.0f} ms (memory below with them shown)")
        for title, (rss, pss, uss, lines) in (("shown", shown), (f"after {args.hidden_seconds} s hidden", hidden)):
            print(f"{title}, all processes: RSS {rss:.1f} MiB, PSS {pss:.1f} MiB, USS {uss:.1f} MiB")
            print("\n".join(lines))
        print(f"idle CPU over {args.idle_seconds} s, hidden: {idle:.2f} s "
              f"({idle / args.idle_seconds * 100:.2f} % of one core)")
        control.ask({"op": "menu", "label": "退出"})
        process.wait(timeout=30)
        process = None
    except TimeoutError:
        print((root / "program.out").read_text(errors="replace")[-3000:], file=sys.stderr)
        raise
    finally:
        if process:
            process.kill()
            process.wait()
        if trayer:
            trayer.terminate()
            trayer.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
