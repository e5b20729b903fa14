#!/usr/bin/env python3
"""Launcher benchmark on a release build, against the stand-in service on loopback.

Reports, per run and as medians:
  - the time from starting zvk-agent to its first status push (the core's "idle"),
  - for the launcher and the core each, once the agent has registered and is idle: resident
    memory (Rss), proportional memory (Pss: shared pages divided among the processes mapping
    them) and private memory (Private_Clean + Private_Dirty), from /proc/<pid>/smaps_rollup,
  - whether each process maps the gRPC library (from /proc/<pid>/maps).

    bench/launcher/idle.py [runs]        (default 5)

Needs zvk-agent, zvk-agent-core and zvk-fake-service of a release build (make release, or
scripts/run-local, which builds just those); ZVK_BUILD_DIR overrides build/release.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ZVK_BUILD_DIR", os.path.join(ROOT, "build", "release"))
AGENT = os.path.join(BUILD, "bin", "zvk-agent")
CORE = os.path.join(BUILD, "bin", "zvk-agent-core")
SERVICE = os.path.join(BUILD, "test", "fakes", "zvk-fake-service")
TIMEOUT = 30.0


def memory_kib(pid):
    """Resident, proportional and private memory of a process, in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    fields[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0), fields.get("Pss", 0), private


def maps_grpc(pid):
    """Whether the process has the gRPC library mapped."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return any("libgrpc" in line for line in f)
    except OSError:
        return False


def children(pid):
    """The processes whose parent is `pid` (started by any of its threads)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(name))
    return out


def one_run(work):
    service = subprocess.Popen([SERVICE, "-host", "127.0.0.1", "-port", "0", "-token", "bench"],
                               stdout=subprocess.PIPE, text=True)
    agent = None
    try:
        url = service.stdout.readline().split()[-1]
        # Request lines as the service prints them, with the time they arrived here.
        seen = []
        cond = threading.Condition()

        def read():
            for line in service.stdout:
                with cond:
                    seen.append((time.monotonic(), line))
                    cond.notify_all()

        threading.Thread(target=read, daemon=True).start()

        def wait_for(prefix):
            deadline = time.monotonic() + TIMEOUT
            with cond:
                while True:
                    for t, line in seen:
                        if line.startswith(prefix):
                            return t
                    if not cond.wait(deadline - time.monotonic()):
                        raise RuntimeError(f"timed out waiting for {prefix!r}")

        data = os.path.join(work, "data")
        shutil.rmtree(data, ignore_errors=True)
        env = dict(os.environ, ZVK_AGENT_TOKEN="bench")
        t0 = time.monotonic()
        agent = subprocess.Popen(
            [AGENT, "-address", url, "-data-dir", data, "-auto-update", "disabled"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t1 = wait_for("PUT /api/agent/status")
        wait_for("GET /api/agent/jobs")
        time.sleep(2)  # let the idle agent settle
        cores = children(agent.pid)
        if len(cores) != 1:
            raise RuntimeError(f"expected one core process, found {cores}")
        launcher = memory_kib(agent.pid) + (maps_grpc(agent.pid),)
        core = memory_kib(cores[0]) + (maps_grpc(cores[0]),)
        return (t1 - t0) * 1000, launcher, core
    finally:
        if agent:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        service.terminate()
        service.wait()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    for path in (AGENT, SERVICE):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build the release programs first")
    if not os.access(CORE, os.X_OK):
        shutil.copy2(os.path.join(BUILD, "core", "zvk-agent-core"), CORE)
    results = []
    columns = ("rss", "pss", "private")
    with tempfile.TemporaryDirectory(prefix="zvk-bench-launcher.") as work:
        print("run start_to_first_status_ms " +
              " ".join(f"{p}_{c}_kib" for p in ("launcher", "core") for c in columns) +
              " launcher_maps_grpc core_maps_grpc")
        for run in range(1, runs + 1):
            ms, launcher, core = one_run(work)
            results.append((ms, launcher, core))
            print(f"{run} {ms:.0f} " + " ".join(str(v) for v in launcher[:3] + core[:3]) +
                  f" {'yes' if launcher[3] else 'no'} {'yes' if core[3] else 'no'}", flush=True)
    print(f"median start_to_first_status_ms: {statistics.median(r[0] for r in results):.0f}")
    for index, name in ((1, "launcher"), (2, "core")):
        figures = ", ".join(
            f"{c} {statistics.median(r[index][i] for r in results):.0f}"
            for i, c in enumerate(columns))
        print(f"median idle memory of the {name} (KiB): {figures}; maps libgrpc: "
              f"{'yes' if any(r[index][3] for r in results) else 'no'}")

if __name__ == "__main__":
    main()
