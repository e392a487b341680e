// A test's own desktop session, as a stranger to the machine it runs on: one
// scoped folder under $TMPDIR holding its home, XDG folders, runtime folder and
// temporary folder, its own X server and session bus. Everything started with
// its environment is ended, and waited for, by stop(); then the folder goes.
// It needs nothing but node, so the front end's own browser tests use it too.
//
//   const s = await startSession("quorvel-e2e-");
//   spawn(exe, [], { env: s.env });
//   await s.stop();
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms); }),
  ]);
}

// Asks check() (it may be async) until it gives something truthy, and gives that;
// past the deadline it fails with `what` and, when given, what shown() tells.
// The deadline only bounds a failure.
export async function poll(check, what, { ms = 30000, every = 100, shown } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`tempo esgotado: ${what}${shown ? `; ${await shown()}` : ""}`);
    await sleep(every);
  }
}

// The words of a process's command line ([] once it is gone).
export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
  } catch {
    return [];
  }
}

// A child's end as a promise that settles once, whenever it is asked for.
export function exitOf(proc) {
  proc.ended ??= new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve({ code: proc.exitCode, signal: proc.signalCode });
    else proc.once("exit", (code, signal) => resolve({ code, signal }));
  });
  return proc.ended;
}

// Ends a child of ours (SIGTERM, then SIGKILL after graceMs) and waits for it.
export async function endChild(proc, { graceMs = 5000 } = {}) {
  if (!proc) return;
  const ended = exitOf(proc);
  if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
  const timer = setTimeout(() => proc.kill("SIGKILL"), graceMs);
  try { await ended; } finally { clearTimeout(timer); }
}

// Whether a process is gone (a zombie waiting for its reaper counts as gone).
function gone(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// Processes of this user whose environment holds `marker` ("NAME=value").
export function processesWith(marker) {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(marker)) pids.push(Number(entry));
    } catch { /* gone, or not ours */ }
  }
  return pids.filter((pid) => !gone(pid));
}

// Sends SIGKILL to every pid and waits until none is left (detached ones are
// reaped by whoever adopted them).
export async function killAndWait(pids, { timeoutMs = 20000 } = {}) {
  for (const pid of pids) { try { process.kill(pid, "SIGKILL"); } catch { /* gone */ } }
  const end = Date.now() + timeoutMs;
  for (;;) {
    const left = pids.filter((pid) => !gone(pid));
    if (!left.length) return;
    if (Date.now() > end) throw new Error(`processes still running after SIGKILL: ${left.join(", ")}`);
    await sleep(20);
  }
}

// Xvfb picks its own free display and tells it on a pipe; stop() ends it with
// SIGTERM, so it removes its lock and socket, and waits for it.
export async function startXvfb({ env = process.env, screen = "1280x1024x24" } = {}) {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"], env,
  });
  try {
    const display = await withTimeout(new Promise((resolve, reject) => {
      let text = "";
      proc.stdio[3].on("data", (d) => {
        text += d;
        if (text.includes("\n")) resolve(":" + text.trim());
      });
      proc.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
      proc.once("error", reject);
    }), 30000, "Xvfb");
    return { display, proc, stop: () => endChild(proc) };
  } catch (e) {
    await endChild(proc);
    throw e;
  }
}

// A session bus of the test's own, listening in its runtime folder.
async function startBus(env, runtimeDir) {
  const proc = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1",
    `--address=unix:path=${path.join(runtimeDir, "bus")}`], { stdio: ["ignore", "pipe", "ignore"], env });
  try {
    const address = await withTimeout(new Promise((resolve, reject) => {
      let text = "";
      proc.stdout.on("data", (d) => {
        text += d;
        if (text.includes("\n")) resolve(text.trim());
      });
      proc.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
      proc.once("error", reject);
    }), 30000, "dbus-daemon");
    return { address, proc };
  } catch (e) {
    await endChild(proc);
    throw e;
  }
}

// prefix names the scoped folder ("quorvel-e2e-" gives $TMPDIR/quorvel-e2e-XXXXXX).
export async function startSession(prefix, { screen } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), prefix));
  const home = path.join(root, "home");
  const runtimeDir = path.join(root, "runtime");
  const tmp = path.join(root, "tmp");
  const own = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    XDG_RUNTIME_DIR: runtimeDir,
    TMPDIR: tmp,
    // Marks every process started with this environment, whatever else a test changes in it.
    QUORVEL_TEST_SESSION: root,
    // No accessibility bus: nothing would end the one it starts.
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
  };
  for (const dir of [own.XDG_CONFIG_HOME, own.XDG_DATA_HOME, own.XDG_CACHE_HOME, own.XDG_STATE_HOME, tmp]) mkdirSync(dir, { recursive: true });
  mkdirSync(runtimeDir, { mode: 0o700 });
  chmodSync(home, 0o700);
  // The whole environment for what the test starts: the caller's, with
  // nothing of the real desktop session left in it.
  const env = { ...process.env, ...own };
  for (const name of ["WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"]) delete env[name];
  const marker = `QUORVEL_TEST_SESSION=${root}`;
  let xvfb = null;
  let bus = null;
  // What this session started with its environment, but the server and the bus it ends itself.
  const started = () => processesWith(marker).filter((pid) => pid !== xvfb?.proc.pid && pid !== bus?.proc.pid);
  const session = {
    root, home, runtimeDir, tmp, env,
    processes: started,
    async stop() {
      const errors = [];
      // Looked for again until none is left: one may start another as it is ended.
      try {
        for (let round = 0; round < 20; round += 1) {
          const left = started();
          if (!left.length) break;
          await killAndWait(left);
        }
      } catch (e) { errors.push(e); }
      if (bus) await endChild(bus.proc);
      if (xvfb) await xvfb.stop();
      rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 });
      if (errors.length) throw errors[0];
    },
  };
  try {
    xvfb = await startXvfb({ env, screen });
    bus = await startBus(env, runtimeDir);
    env.DISPLAY = xvfb.display;
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  } catch (e) {
    await session.stop();
    throw e;
  }
  session.display = xvfb.display;
  return session;
}
