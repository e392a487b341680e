// Drives the program's real windows through WebDriver: a private X server, a
// throw-away data root, the program started with automation allowed in its
// web host, and one WebKitWebDriver attached to that host.
//
//   const q = await startQuorvel({ args: ["--open-app", "notas"] });
//   const driver = await q.attach();
//   await q.findWindow({ title: "Quorvel - v1.0.135" });
//   await q.screenshot("out.png", await driver.findElement(By.css("main")));
//   await q.stop();
//
// Each start is a stranger to the machine: its own home, XDG and runtime
// folders, temporary folder, X server and session bus (lib/session.mjs), all
// inside one folder under $TMPDIR that stop() removes after ending, and
// waiting for, every process started in it.
//
// The maker's site is an address where nothing answers unless a test sets its
// own QUORVEL_PRODUCT_SITE_URL: tests never reach the network. The local server
// gets a port of its own per test (seeded in the catalogue), so tests running at
// the same time never share one server (the fixed port is shared by design).
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import zlib from "node:zlib";
import { Builder } from "selenium-webdriver";
import { endChild, exitOf, killAndWait, processesWith, startSession, startXvfb } from "./session.mjs";

export const BROWSER_NAME = "quorvel";
// Nothing listens on the discard port of the loopback: every request is refused at once.
export const UNREACHABLE_SITE = "http://127.0.0.1:9";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port below the kernel's ephemeral range: a port the kernel handed out could be
// handed out again as the local end of any outgoing connection (the web host's, say)
// before the program under test binds it.
function ephemeralLow() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

// The tests running at once all pick from the same range, and a port picked
// is bound only seconds later (by the program, its web host's inspector). Each
// port is claimed by an abstract socket named after it, which no other test
// process can bind while this one lives and which goes with the process. The
// C++ tests' helper claims by the same name.
function claimed(port) {
  return new Promise((resolve) => {
    const claim = net.createServer();
    claim.once("error", () => resolve(false));
    claim.listen({ path: `\0quorvel-test-port-${port}` }, () => {
      claim.unref();
      resolve(true);
    });
  });
}

const givenPorts = new Set();  // never the same port twice in one test process

export async function freePort() {
  const high = ephemeralLow();
  const low = Math.max(1024, high - 12000);
  for (let i = 0; i < 64; i++) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (givenPorts.has(port) || !(await claimed(port))) continue;
    givenPorts.add(port);
    if (!(await bindable(port))) continue;
    return port;
  }
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1");
      s.once("connect", () => { s.destroy(); resolve(true); });
      s.once("error", () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on 127.0.0.1:${port} after ${timeoutMs} ms`);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms); }),
  ]);
}

// A transparent outline on the root element, put on and taken off every frame
// (outlines take no room: nothing moves) until stopped, at most 10 s; the root's
// own style is left as it was.
const NUDGE_PAINTS = `window.__quorvelStopNudge?.();
  const root = document.documentElement, had = root.hasAttribute("style"), outline = root.style.outline;
  const end = performance.now() + 10000;
  let on = false, live = true;
  const stop = () => {
    if (!live) return;
    live = false;
    root.style.outline = outline;
    if (!had && !root.style.length) root.removeAttribute("style");
    delete window.__quorvelStopNudge;
  };
  const step = () => {
    if (!live) return;
    if (performance.now() > end) return stop();
    on = !on;
    root.style.outline = on ? "1px solid transparent" : outline;
    requestAnimationFrame(step);
  };
  window.__quorvelStopNudge = stop;
  requestAnimationFrame(step);`;

// A private X server of its own (see session.mjs).
export { startXvfb };

// Web-host processes of a data root (they run detached from the program).
export function hostPidsOf(dataRoot) {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (cmd[1] === "--web-host" && cmd[2] && cmd[2].startsWith(dataRoot)) pids.push(Number(entry));
    } catch { /* gone */ }
  }
  return pids;
}

// The PHP built-in servers of an app, found by the folder their command line names.
export function phpServersOf(folder) {
  return readdirSync("/proc").filter((e) => /^\d+$/.test(e)).filter((e) => {
    try {
      const cmd = readFileSync(`/proc/${e}/cmdline`, "utf8").split("\0");
      return /^php/.test(path.basename(cmd[0])) && cmd.includes("-S") && cmd.includes(folder);
    } catch { return false; }
  });
}

// The catalogue's file in a data root.
export function catalogueFile(dataRoot) {
  return path.join(dataRoot, "quorvel", "sys", "quorvel.db");
}

// A catalogue holding only the local server's port; the program adds the rest.
export function seedServerPort(dataRoot, port) {
  const file = catalogueFile(dataRoot);
  mkdirSync(path.dirname(file), { recursive: true });
  const sql = "CREATE TABLE IF NOT EXISTS config (category TEXT NOT NULL, item TEXT NOT NULL, valor TEXT NOT NULL DEFAULT '', PRIMARY KEY (category, item));"
    + `INSERT OR REPLACE INTO config (category, item, valor) VALUES ('server', 'preferred_port', '${Number(port)}');`;
  const r = spawnSync("sqlite3", [file, sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3 ${file}: ${r.error?.message || r.stderr}`);
}

// serverPort: the local server's port (default: a free one); null leaves the catalogue alone.
export async function startQuorvel({ exe = process.env.QUORVEL_EXE, args = [], env = {}, startTimeoutMs = 30000, serverPort } = {}) {
  if (!exe) throw new Error("QUORVEL_EXE is not set");
  const session = await startSession("quorvel-e2e-");
  const dataRoot = path.join(session.root, "data");
  mkdirSync(dataRoot, { mode: 0o700 });
  try {
    if (serverPort === undefined) serverPort = await freePort();
    if (serverPort !== null) seedServerPort(dataRoot, serverPort);
  } catch (e) {
    await session.stop();
    throw e;
  }
  const inspectorPort = await freePort();
  const baseEnv = {
    ...session.env,
    APPDATA: dataRoot,
    QUORVEL_WEB_AUTOMATION: "1",
    QUORVEL_WEB_AUTOMATION_NAME: BROWSER_NAME,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    QUORVEL_WEB_HOST_LINGER_MS: "300",
    QUORVEL_PRODUCT_SITE_URL: UNREACHABLE_SITE,
    NO_PROXY: "127.0.0.1,localhost",
    no_proxy: "127.0.0.1,localhost",
    ...env,
  };
  const processes = [];
  let driverProc = null;
  let driver = null;

  const q = {
    dataRoot,
    serverPort,
    session,
    runtimeDir: session.runtimeDir,
    display: session.display,
    inspectorPort,
    processes,
    get driver() { return driver; },

    // Starts one more window process of the program (same data root, same host).
    // Its standard output collects in proc.output, its standard error in
    // proc.errors (and still shows in the test's own log).
    launch(moreArgs = args, moreEnv = {}) {
      const proc = spawn(exe, moreArgs, { env: { ...baseEnv, ...moreEnv }, stdio: ["pipe", "pipe", "pipe"] });
      proc.output = "";
      proc.errors = "";
      proc.stdout.on("data", (d) => { proc.output += d; });
      proc.stderr.on("data", (d) => { proc.errors += d; process.stderr.write(d); });
      proc.exited = exitOf(proc);
      processes.push(proc);
      return proc;
    },

    // Waits for a line of a process's standard error that matches; gives the match.
    async waitForError(proc, pattern, { timeoutMs = 30000 } = {}) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const m = proc.errors.match(pattern);
        if (m) return m;
        if (Date.now() > end) throw new Error(`no ${pattern} on standard error after ${timeoutMs} ms; it holds:\n${proc.errors.slice(-2000)}`);
        await sleep(100);
      }
    },

    // Attaching again (to a web host that replaced a dead one) ends the old session first.
    async attach({ timeoutMs = 60000 } = {}) {
      if (driverProc) {
        try { if (driver) await withTimeout(driver.quit(), 2000, "quit"); } catch { /* its host is gone */ }
        await endChild(driverProc, { graceMs: 0 });
        driverProc = null;
        driver = null;
      }
      await waitForPort(inspectorPort, startTimeoutMs);
      let driverPort;
      const startDriver = async () => {
        driverPort = await freePort();
        driverProc = spawn("WebKitWebDriver", [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
          stdio: ["ignore", "ignore", "inherit"], env: session.env,
        });
        await waitForPort(driverPort, 10000);
      };
      await startDriver();
      // A session starts on a window of the host: until the first one is up
      // (a host that has just started) the driver cannot make one.
      const end = Date.now() + timeoutMs;
      for (;;) {
        driver = new Builder().usingServer(`http://127.0.0.1:${driverPort}`).withCapabilities({ browserName: BROWSER_NAME }).build();
        // The driver is itself a promise of its session: a refused one is handled below.
        driver.catch(() => {});
        // A loaded machine can stall one attempt: it is given up and made again.
        try {
          await withTimeout(driver.getSession(), Math.max(1000, Math.min(20000, end - Date.now())), "WebDriver session");
          return driver;
        } catch (e) {
          const stalled = /WebDriver session: timed out/.test(e.message);
          if ((e.name !== "SessionNotCreatedError" && !stalled) || Date.now() > end) throw e;
          if (stalled) {
            await endChild(driverProc, { graceMs: 0 });
            await startDriver();
          }
          await sleep(300);
        }
      }
    },

    // Switches to the window whose document title or address matches; waits for it.
    async findWindow({ title, url, timeoutMs = 15000 } = {}) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        for (const handle of await driver.getAllWindowHandles()) {
          await driver.switchTo().window(handle);
          const [t, u] = [await driver.getTitle(), await driver.getCurrentUrl()];
          if ((title === undefined || t === title) && (url === undefined || (url instanceof RegExp ? url.test(u) : u === url))) return handle;
        }
        await sleep(100);
      }
      throw new Error(`no window with ${JSON.stringify({ title, url: String(url) })}`);
    },

    // A PNG of the current window's viewport, or of one element cut out of it
    // (element screenshots of this driver come back black). The driver's screenshot
    // waits for the page's next paint, and a page drawn without composited layers
    // (the manager's) paints only when something on it changes: an idle one (the
    // start-up error screen) never answered. An invisible change every frame while
    // it waits lets that paint come.
    async screenshot(file, element) {
      await driver.executeScript(NUDGE_PAINTS);
      let png;
      try {
        png = Buffer.from(await driver.takeScreenshot(), "base64");
      } finally {
        await driver.executeScript("window.__quorvelStopNudge?.();");
      }
      if (element) {
        const rect = await element.getRect();
        const dpr = await driver.executeScript("return window.devicePixelRatio || 1;");
        png = cropPng(png, {
          x: Math.round(rect.x * dpr), y: Math.round(rect.y * dpr),
          width: Math.round(rect.width * dpr), height: Math.round(rect.height * dpr),
        });
      }
      if (file) writeFileSync(file, png);
      return png;
    },

    // Ends the driver, every process of the program (its windows, its web host
    // and theirs, found by the session's mark or the data root) and waits for
    // each; then the X server and bus, and the session's folder goes.
    async stop() {
      try { if (driver) await withTimeout(driver.quit(), 5000, "quit"); } catch { /* already gone */ }
      await endChild(driverProc, { graceMs: 0 });
      for (const p of processes) p.kill("SIGKILL");
      await Promise.all(processes.map((p) => p.exited));
      try {
        // A process may start another as it is ended (a window its host reopens):
        // looked for again until none is left.
        for (let round = 0; round < 20; round += 1) {
          const left = [...new Set([...hostPidsOf(dataRoot), ...processesWith(`APPDATA=${dataRoot}`)])];
          if (!left.length) break;
          await killAndWait(left);
        }
      } finally {
        await session.stop();
      }
    },
  };
  if (args !== null) q.launch(args);
  return q;
}

// ---- PNG crop (8-bit RGB/RGBA, not interlaced: what WebDriver returns) ----

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

export function decodePng(png) {
  let off = 8, width = 0, height = 0, colorType = 0, idat = [];
  while (off < png.length) {
    const len = png.readUInt32BE(off), type = png.toString("ascii", off + 4, off + 8);
    const data = png.subarray(off + 8, off + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4); colorType = data[9];
      if (data[8] !== 8 || data[12] !== 0 || (colorType !== 2 && colorType !== 6)) throw new Error("unsupported PNG");
    } else if (type === "IDAT") idat.push(data);
    off += 12 + len;
  }
  const bpp = colorType === 6 ? 4 : 3, stride = width * bpp;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride), prev = y ? pixels.subarray((y - 1) * stride, y * stride) : null;
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? out[x - bpp] : 0, b = prev ? prev[x] : 0, c = prev && x >= bpp ? prev[x - bpp] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) { const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      out[x] = v & 0xff;
    }
  }
  return { width, height, bpp, pixels };
}

export function encodePng({ width, height, bpp, pixels }) {
  const stride = width * bpp, raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = bpp === 4 ? 6 : 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

export function cropPng(png, { x, y, width, height }) {
  const img = decodePng(png);
  x = Math.max(0, Math.min(x, img.width)); y = Math.max(0, Math.min(y, img.height));
  width = Math.max(1, Math.min(width, img.width - x)); height = Math.max(1, Math.min(height, img.height - y));
  const pixels = Buffer.alloc(width * height * img.bpp);
  for (let row = 0; row < height; row++)
    img.pixels.copy(pixels, row * width * img.bpp, ((y + row) * img.width + x) * img.bpp, ((y + row) * img.width + x + width) * img.bpp);
  return encodePng({ width, height, bpp: img.bpp, pixels });
}

// The colour of one pixel of a PNG, as [r, g, b].
export function pixelAt(png, x, y) {
  const img = decodePng(png), i = (y * img.width + x) * img.bpp;
  return [img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]];
}

