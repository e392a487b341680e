// Figures of the window shell: time from starting a window process to its
// page being loaded, with the web host already running (warm) and without
// (cold), median of 10 each; and the memory of the host and its children.
//   node tests/e2e/window_figures.mjs build/quorvel_shell_probe
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startXvfb } from "./lib/quorvel.mjs";

const exe = process.argv[2] || process.env.QUORVEL_SHELL_PROBE;
const runs = Number(process.env.RUNS || 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };

function pidsWhere(pred) {
  const out = [];
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try { if (pred(Number(e))) out.push(Number(e)); } catch { /* gone */ }
  }
  return out;
}
const cmdline = (pid) => readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
const ppid = (pid) => Number(readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[1]);
const hostOf = (root) => pidsWhere((p) => { const c = cmdline(p); return c[1] === "--web-host" && c[2] && c[2].startsWith(root); })[0];

function openWindow(env) {
  const start = process.hrtime.bigint();
  const proc = spawn(exe, ["--title", "Figura"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const ready = new Promise((resolve, reject) => {
    let buf = "";
    proc.stdout.on("data", (d) => {
      buf += d;
      if (buf.includes('"domReady"')) resolve(Number(process.hrtime.bigint() - start) / 1e6);
    });
    proc.once("exit", () => reject(new Error("window process ended early")));
    setTimeout(() => reject(new Error("no page after 60 s")), 60000);
  });
  return { proc, ready };
}
async function closeWindow(proc) {
  proc.stdin.write('{"id":1,"cmd":"quit"}\n');
  await new Promise((r) => (proc.exitCode !== null ? r() : proc.once("exit", r)));
}

function memoryOf(pids) {
  const rows = [];
  for (const pid of pids) {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (k) => Number((text.match(new RegExp(`^${k}:\\s+(\\d+)`, "m")) || [0, 0])[1]);
    rows.push({ pid, name: path.basename(cmdline(pid)[0]), rssMB: +(kb("Rss") / 1024).toFixed(1), pssMB: +(kb("Pss") / 1024).toFixed(1) });
  }
  return rows;
}

const x = await startXvfb();
const base = { ...process.env, DISPLAY: x.display, QUORVEL_WEB_HOST_LINGER_MS: "200" };
try {
  const cold = [];
  for (let i = 0; i < runs; i++) {
    const root = mkdtempSync(path.join(os.tmpdir(), "quorvel-fig-"));
    const w = openWindow({ ...base, APPDATA: root });
    cold.push(await w.ready);
    await closeWindow(w.proc);
    for (let t = 0; t < 100 && hostOf(root); t++) await sleep(50);
    rmSync(root, { recursive: true, force: true });
  }

  const root = mkdtempSync(path.join(os.tmpdir(), "quorvel-fig-"));
  const env = { ...base, APPDATA: root };
  const keeper = openWindow(env);
  await keeper.ready;
  const warm = [];
  for (let i = 0; i < runs; i++) {
    const w = openWindow(env);
    warm.push(await w.ready);
    await closeWindow(w.proc);
  }
  const second = openWindow(env);
  await second.ready;
  await sleep(1500);
  const host = hostOf(root);
  const children = pidsWhere((p) => ppid(p) === host);
  const mem = memoryOf([host, ...children]);
  const total = (k) => +mem.reduce((s, r) => s + r[k], 0).toFixed(1);
  console.log(JSON.stringify({
    runs, load: os.loadavg().map((l) => +l.toFixed(1)), cpus: os.cpus().length,
    coldMedianMs: +median(cold).toFixed(0), warmMedianMs: +median(warm).toFixed(0),
    cold: cold.map((v) => +v.toFixed(0)), warm: warm.map((v) => +v.toFixed(0)),
    memoryWithTwoWindows: mem, totalRssMB: total("rssMB"), totalPssMB: total("pssMB"),
  }, null, 1));
  await closeWindow(second.proc);
  await closeWindow(keeper.proc);
  await sleep(500);
  rmSync(root, { recursive: true, force: true });
} finally {
  x.stop();
}
