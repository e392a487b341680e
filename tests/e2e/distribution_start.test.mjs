// A distribution is one file: the program's own executable with an app appended
// (a ZIP, its length, the marker), as the builder writes it. Copied alone into
// an empty folder of a fresh user, it opens its app, in its own data root, on
// the manifest's port, with its logo.ico as the window icon, brings its own web
// host, refuses the catalogue's management and keeps the user's folders across
// starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { get } from "./lib/http.mjs";
import path from "node:path";
import { encodePng, freePort, hostPidsOf, startQuorvel } from "./lib/quorvel.mjs";
import { poll, windowWith } from "./lib/page.mjs";
import { asFreshUser, distributionOf } from "./lib/distribution.mjs";

const exe = process.env.QUORVEL_EXE;
const TITLE = "Loja Demo";
const RULE = "esta distribuição abre apenas o app incorporado (Loja Demo) e não permite acesso às funções normais de gestão do Quorvel";

function solidPng(size, [r, g, b]) {
  const pixels = Buffer.alloc(size * size * 4);
  for (let i = 0; i < size * size; i += 1) pixels.set([r, g, b, 255], i * 4);
  return encodePng({ width: size, height: size, bpp: 4, pixels });
}

// An ICO file holding one PNG image.
function icoOf(png, size) {
  const head = Buffer.alloc(22);
  head.writeUInt16LE(0, 0); head.writeUInt16LE(1, 2); head.writeUInt16LE(1, 4);
  head.writeUInt8(size, 6); head.writeUInt8(size, 7); head.writeUInt16LE(1, 10); head.writeUInt16LE(32, 12);
  head.writeUInt32LE(png.length, 14); head.writeUInt32LE(22, 18);
  return Buffer.concat([head, png]);
}

function titledWindows(display) {
  const out = execFileSync("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return [...out.matchAll(/^\s*(0x[0-9a-f]+) "([^"]*)"/gm)].filter((m) => m[2] === TITLE).map((m) => m[1]);
}

// The first pixel (ARGB) of each image of the window's _NET_WM_ICON.
function iconPixels(display, id) {
  try {
    const out = execFileSync("xprop", ["-id", id, "-notype", "32c", "_NET_WM_ICON"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8", maxBuffer: 64 << 20 });
    const eq = out.indexOf("=");
    if (!out.startsWith("_NET_WM_ICON") || eq < 0) return [];
    const values = out.slice(eq + 1).split(",").map((v) => Number(v.trim()));
    const firsts = [];
    for (let i = 0; i + 2 < values.length; i += 2 + values[i] * values[i + 1]) firsts.push(values[i + 2] >>> 0);
    return firsts;
  } catch {
    return [];
  }
}

function redIconOf(display) {
  const red = () => titledWindows(display).map((id) => iconPixels(display, id))
    .find((pixels) => pixels.some((p) => ((p >>> 16) & 0xff) > 200 && ((p >>> 8) & 0xff) < 40));
  return poll(red, "um ícone vermelho de janela", { every: 200 }).catch(() => []);
}

// One start of the distribution until its app shows, then `check`, then its end.
async function startOnce(dist, user, check) {
  const q = await startQuorvel({ exe: dist, args: [], serverPort: null, env: user.env });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".viewer-frame", "a janela do app distribuído", 90000);
    await check(q, driver);
  } finally {
    await q.stop();
    for (const pid of hostPidsOf(user.appdata)) { try { process.kill(pid, "SIGKILL"); } catch { /* gone */ } }
  }
}

test("one distribution file opens its app for a fresh user in an empty folder", { timeout: 240000 }, async () => {
  const port = await freePort();
  await asFreshUser(async ({ folder, appdata, ...user }) => {
    const dist = path.join(folder, "loja-demo");
    writeFileSync(dist, distributionOf(readFileSync(exe), {
      app_id: "demo", name: TITLE, description: "Loja de teste", vendor_name: "", vendor_email: "",
      vendor_site_url: "", support_channel: "", white_label: false, distribution_id: "", generated_at: "",
      product_site_url: "", local_server_port: port, bundle_sha1: "", skills: ["smtp_email"],
    }, {
      "app/index.html": "<!doctype html><title>Loja</title><h1 id=loja>Loja distribuída</h1>",
      "app/logo.ico": icoOf(solidPng(48, [230, 10, 20]), 48),
    }), { mode: 0o755 });
    assert.deepEqual(readdirSync(folder), ["loja-demo"]);
    const root = path.join(appdata, "quorvel", "distributed", "demo-sem-licenca");
    const app = path.join(root, "apps", "demo");
    const kept = [["backup/b.zip", "backup"], ["versoes/v1/index.html", "versão"], ["api/notas.txt", "api"]];

    for (const start of [1, 2]) {
      await startOnce(dist, { appdata, ...user }, async (q, driver) => {
        const boot = await driver.executeScript("return window.quorvel.call('Bootstrap');");
        assert.equal(boot.launch_mode, "distributed");
        assert.equal(boot.data_root, root);
        assert.equal(boot.launch_app_name, TITLE);
        assert.equal(boot.launch_url, `http://127.0.0.1:${port}/apps/demo/`);
        const page = await get(port, "/apps/demo/");
        assert.equal(page.status, 200);
        assert.match(page.body, /Loja distribuída/);

        const refused = await driver.executeScript("return window.quorvel.call('ListApps').then(() => '', (e) => e.message);");
        assert.equal(refused, RULE);

        const rows = execFileSync("sqlite3", [path.join(root, "sys", "quorvel.db"),
          "SELECT id || '|' || name FROM apps; SELECT valor FROM config WHERE category='system' AND item='app_id'; SELECT skill_key FROM app_skills;"],
        { encoding: "utf8" }).trim().split("\n");
        assert.deepEqual(rows, ["demo|Loja Demo", "demo", "smtp_email"]);

        assert.ok((await redIconOf(q.display)).length > 0, "o ícone da janela é o logo.ico do app");
        // The host came from inside the file: nothing was ever beside it.
        assert.deepEqual(readdirSync(folder), ["loja-demo"]);
        assert.equal(readdirSync(path.join(root, "sys", "web-host")).length, 1);

        for (const [file, text] of kept) {
          if (start === 1) {
            mkdirSync(path.dirname(path.join(app, file)), { recursive: true });
            writeFileSync(path.join(app, file), text);
          } else {
            assert.equal(readFileSync(path.join(app, file), "utf8"), text, file);
          }
        }
      });
    }
  });
});

test("the end user's data-server rows outlive every later start, rebuilt or not", { timeout: 300000 }, async () => {
  const port = await freePort();
  await asFreshUser(async (user) => {
    const dist = path.join(user.folder, "dados");
    // The builder's own database travels in the payload, as its app folder holds it.
    const vendorDb = path.join(user.home, "vendor.sqlite");
    execFileSync("sqlite3", [vendorDb, "CREATE TABLE notas (texto TEXT); INSERT INTO notas VALUES ('do fornecedor');"]);
    const build = (version) => writeFileSync(dist, distributionOf(readFileSync(exe), {
      app_id: "dados", name: "Dados", local_server_port: port, skills: ["data_server"],
    }, {
      "app/index.php": `<?php echo '<!doctype html><title>Dados</title><h1>Dados ${version}</h1>';`,
      "app/api/list.php": `<?php // ${version}`,
      "app/api/data.sqlite": readFileSync(vendorDb),
    }), { mode: 0o755 });
    const api = path.join(user.appdata, "quorvel", "distributed", "dados-sem-licenca", "apps", "dados", "api");
    const sql = (statement) => execFileSync("sqlite3", [path.join(api, "data.sqlite"), statement], { encoding: "utf8" }).trim();
    for (const [start, version] of [[1, "v1"], [2, "v1"], [3, "v2"]]) {
      if (start !== 2) build(version);
      await startOnce(dist, user, async () => {
        assert.equal(readFileSync(path.join(api, "list.php"), "utf8"), `<?php // ${version}`, `início ${start}`);
        if (start === 1) sql("INSERT INTO notas VALUES ('do usuário');");
        assert.equal(sql("SELECT group_concat(texto, ',') FROM notas;"), "do fornecedor,do usuário", `início ${start}`);
      });
    }
  });
});

test("a distribution whose payload is cut short says so in its own window, alone in its folder", { timeout: 180000 }, async () => {
  await asFreshUser(async ({ folder, env }) => {
    const whole = distributionOf(readFileSync(exe), { app_id: "demo", name: TITLE, local_server_port: await freePort() },
      { "app/index.html": "<!doctype html><title>Loja</title>" });
    // The trailer still names the whole payload, but fewer bytes than that precede it.
    const cut = Buffer.concat([whole.subarray(0, whole.length - 31 - 1000), whole.subarray(whole.length - 31)]);
    cut.writeBigInt64LE(BigInt(cut.length), cut.length - 31);
    const dist = path.join(folder, "loja-demo");
    writeFileSync(dist, cut, { mode: 0o755 });
    // The normal data root of the harness, with its own free port: nothing of the app is known.
    const { APPDATA, ...rest } = env;
    const q = await startQuorvel({ exe: dist, args: [], env: rest });
    try {
      const driver = await q.attach();
      await windowWith(driver, ".startup-error-screen", "a tela de erro de inicialização", 90000);
      assert.equal(await driver.executeScript("return document.querySelector('.startup-error-screen .error-text').textContent;"),
        "bundle de distribuição inválido");
      // Its host came from inside the file, into that data root.
      assert.deepEqual(readdirSync(folder), ["loja-demo"]);
      assert.equal(readdirSync(path.join(q.dataRoot, "quorvel", "sys", "web-host")).length, 1);
    } finally {
      await q.stop();
    }
  });
});
