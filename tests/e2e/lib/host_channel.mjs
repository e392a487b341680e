// The web host's test channel, on when the program is started with
// QUORVEL_WEB_HOST_TEST_CHANNEL=1: it lists the host's open dialogs and answers
// them as a user would, so a file chooser gets a path without a click in GTK.
//
//   const q = await startQuorvel({ env: TEST_CHANNEL_ENV });
//   const host = await openHostChannel(q);
//   await host.answerFileDialog("/tmp/notas.html");
import { existsSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const TEST_CHANNEL_ENV = { QUORVEL_WEB_HOST_TEST_CHANNEL: "1" };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The host names its folder after the data root it serves (FNV-1a of the path).
function hostKey(dataRoot) {
  let h = 1469598103934665603n;
  for (const byte of Buffer.from(path.join(dataRoot, "quorvel"), "utf8")) {
    h ^= BigInt(byte);
    h = (h * 1099511628211n) & 0xffffffffffffffffn;
  }
  return `quorvel-${h.toString(16).padStart(16, "0")}`;
}

// runtimeDir: the XDG_RUNTIME_DIR the program was started with.
export function hostSocketCandidates(dataRoot, runtimeDir = process.env.XDG_RUNTIME_DIR) {
  const key = hostKey(dataRoot);
  const out = [];
  if (runtimeDir?.startsWith("/")) out.push(path.join(runtimeDir, key, "host.sock"));
  out.push(path.join("/tmp", `quorvel-${os.userInfo().uid}`, key, "host.sock"));
  return out;
}

async function connect(dataRoot, runtimeDir, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const file = hostSocketCandidates(dataRoot, runtimeDir).find((f) => existsSync(f));
    if (file) {
      const socket = await new Promise((resolve) => {
        const s = net.connect(file);
        s.once("connect", () => resolve(s));
        s.once("error", () => resolve(null));
      });
      if (socket) return socket;
    }
    if (Date.now() > end) throw new Error(`no web host socket for ${dataRoot} after ${timeoutMs} ms`);
    await sleep(100);
  }
}

// q: what startQuorvel gave (its data root and runtime folder).
export async function openHostChannel(q, { timeoutMs = 30000 } = {}) {
  const socket = await connect(q.dataRoot, q.runtimeDir, timeoutMs);
  const waiting = new Map();
  let greeted;
  const welcome = new Promise((resolve, reject) => { greeted = { resolve, reject }; });
  let text = "";
  socket.setEncoding("utf8");
  socket.on("data", (chunk) => {
    text += chunk;
    for (let nl = text.indexOf("\n"); nl >= 0; nl = text.indexOf("\n")) {
      const line = text.slice(0, nl);
      text = text.slice(nl + 1);
      let m;
      try { m = JSON.parse(line); } catch { continue; }
      if (m.type === "welcome") greeted.resolve();
      else if (m.type === "refused") greeted.reject(new Error(`web host refused the test channel: ${m.error}`));
      else if (m.type === "reply" && waiting.has(m.id)) {
        const w = waiting.get(m.id);
        waiting.delete(m.id);
        if (m.ok) w.resolve(m.value); else w.reject(new Error(m.error));
      }
    }
  });
  socket.on("close", () => {
    greeted.reject(new Error("web host closed the test channel"));
    for (const w of waiting.values()) w.reject(new Error("web host closed the test channel"));
    waiting.clear();
  });
  socket.write(JSON.stringify({ type: "hello", v: 1, pid: process.pid }) + "\n");
  await welcome;
  let next = 1;
  const call = (op, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    socket.write(JSON.stringify({ type: "request", id, op, args }) + "\n");
  });
  return {
    call,
    dialogs: () => call("testDialogs"),
    // Waits for the next file chooser (other than those already answered) and
    // answers it with filePath ("" cancels it); gives the dialog's record.
    async answerFileDialog(filePath, { timeoutMs: wait = 30000, title } = {}) {
      const end = Date.now() + wait;
      for (;;) {
        const open = (await call("testDialogs")).filter((d) => ["openFile", "saveFile", "pickFolder"].includes(d.kind));
        const d = open.find((x) => title === undefined || x.title === title);
        if (d) {
          await call("testAnswerDialog", { id: d.id, path: filePath });
          return d;
        }
        if (Date.now() > end) throw new Error(`no file dialog${title ? ` "${title}"` : ""} after ${wait} ms; open: ${JSON.stringify(open)}`);
        await sleep(100);
      }
    },
    close: () => socket.destroy(),
  };
}
