// The builder turns a catalogue app into a distribution folder in the folder the
// user picks (the dialog answered through the host's test channel): the
// executable, its readme and the folder ZIP. The executable, copied alone to an
// empty folder of a fresh user, opens the app on the port the build reserved.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import { get } from "./lib/http.mjs";
import path from "node:path";
import { hostPidsOf, startQuorvel } from "./lib/quorvel.mjs";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const TITLE = "Selecionar pasta para distribuição";
const MARKER = "QUORVEL_DISTRIBUTION_V1";

// The manifest of a distribution executable, read from its payload.
function manifestOf(file, scratch) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(bytes.length - MARKER.length).toString("ascii"), MARKER);
  const length = Number(bytes.readBigInt64LE(bytes.length - MARKER.length - 8));
  const payload = path.join(scratch, "payload.zip");
  writeFileSync(payload, bytes.subarray(bytes.length - 31 - length, bytes.length - 31));
  const names = execFileSync("unzip", ["-Z1", payload], { encoding: "utf8" }).trim().split("\n");
  const manifest = execFileSync("unzip", ["-p", payload, "manifest.json"], { encoding: "utf8" });
  return { names, manifest, base: bytes.length - 31 - length };
}

const build = (driver, options) => driver.executeScript(
  `return window.quorvel.call('GenerateDistributionWithOptions', 'demo', ${JSON.stringify(options)}).then((r) => JSON.stringify(Object.entries(r)), (e) => JSON.stringify({ error: e.message }));`).then(JSON.parse);

test("a build writes the distribution folder, and its executable runs alone", { timeout: 300000 }, async () => {
  const scratch = mkdtempSync(path.join(os.tmpdir(), "quorvel-build-e2e-"));
  const tmp = path.join(scratch, "tmp");
  const picked = path.join(scratch, "saida");
  mkdirSync(tmp);
  mkdirSync(picked);
  // The scratch folder goes however the test ends.
  try {
    let port = 0;
    const q = await startQuorvel({ exe, args: [], env: { ...TEST_CHANNEL_ENV, TMPDIR: tmp } });
    try {
      const driver = await q.attach();
      await windowWith(driver, ".app-shell", "o gerenciador", 60000);
      await driver.executeScript("return window.quorvel.call('CreateApp', 'Loja Demo', 'demo', 'Loja de teste');");
      const app = path.join(q.dataRoot, "quorvel", "apps", "demo");
      mkdirSync(path.join(app, "sub"), { recursive: true });
      mkdirSync(path.join(app, "backup"), { recursive: true });
      writeFileSync(path.join(app, "index.html"), "<!doctype html><meta charset=utf-8><title>Loja</title><h1>Loja distribuída</h1>");
      writeFileSync(path.join(app, "sub", "nota.txt"), "nota");
      writeFileSync(path.join(app, "backup", "antigo.zip"), "antigo");
      const host = await openHostChannel(q);
      // A build (the Debian package most of all) takes long on a loaded machine: the
      // script waiting for its answer is bounded only against a failure.
      await driver.manage().setTimeouts({ script: 240000 });
      try {
        // Cancelled: refused, with the vendor defaults already stored.
        let pending = build(driver, { vendor_name: "  Loja Ltda ", support_channel: "suporte@loja" });
        await host.answerFileDialog("", { title: TITLE });
        assert.deepEqual(await pending, { error: "nenhuma pasta selecionada" });
        const stored = execFileSync("sqlite3", [path.join(q.dataRoot, "quorvel", "sys", "quorvel.db"),
          "SELECT valor FROM config WHERE category='distribution' AND item='default_vendor_name';"], { encoding: "utf8" }).trim();
        assert.equal(stored, "Loja Ltda");

        pending = build(driver, { vendor_name: "Loja Ltda", vendor_site_url: "https://loja.example", support_channel: "suporte@loja",
          white_label: false, generate_zip: true, generate_installer: false });
        await host.answerFileDialog(picked, { title: TITLE });
        const result = await pending;
        const folder = path.join(picked, "demo");
        // Entries as the page got them, in their order (WebDriver's own answer sorts keys).
        assert.deepEqual(result, [
          ["folder_path", folder], ["exe_path", path.join(folder, "demo")], ["readme_path", path.join(folder, "leia-me.txt")],
          ["zip_path", path.join(picked, "demo.zip")], ["installer_path", ""], ["icon_applied", false],
          ["message", "Distribuição gerada com sucesso."]]);

        // With the setup program: the packager beside the program writes the Debian package.
        pending = build(driver, { vendor_name: "Loja Ltda", vendor_site_url: "https://loja.example", support_channel: "suporte@loja",
          white_label: false, generate_zip: true, generate_installer: true });
        await host.answerFileDialog(picked, { title: TITLE });
        const withSetup = Object.fromEntries(await pending);
        assert.equal(withSetup.installer_path, path.join(picked, "setup_demo.deb"), JSON.stringify(withSetup));
        const info = execFileSync("dpkg-deb", ["--field", withSetup.installer_path, "Package", "Version"], { encoding: "utf8" });
        assert.equal(info, "Package: quorvel-app-demo\nVersion: 1.0.0\n");
      } finally {
        host.close();
      }

      const folder = path.join(picked, "demo");
      assert.equal(statSync(path.join(folder, "demo")).mode & 0o777, 0o755);
      const { names, manifest, base } = manifestOf(path.join(folder, "demo"), scratch);
      assert.deepEqual(names, ["manifest.json", "app/index.html", "app/sub/", "app/sub/nota.txt"]);
      const m = JSON.parse(manifest);
      assert.deepEqual(Object.keys(m), ["app_id", "name", "description", "vendor_name", "vendor_email", "vendor_site_url",
        "support_channel", "white_label", "distribution_id", "generated_at", "product_site_url", "local_server_port",
        "bundle_sha1", "skills"]);
      assert.equal(m.name, "Loja Demo");
      assert.equal(m.skills, null);
      port = m.local_server_port;
      assert.ok(port >= 50000 && port <= 61999, String(port));
      // The base is the program without its debug information, smaller than the file it came from.
      assert.ok(base < statSync(exe).size, `base ${base} of ${statSync(exe).size}`);

      const readme = readFileSync(path.join(folder, "leia-me.txt"), "utf8");
      assert.equal(readme, [
        "Loja Demo", "", "App: Loja Demo", "ID do app: demo", "Descrição: Loja de teste", "Fornecedor: Loja Ltda",
        "Site do fornecedor: https://loja.example", "Canal de suporte: suporte@loja", "ID de distribuição: ",
        "White Label: Não", `Gerado em: ${m.generated_at}`, "",
        "Este executável abre o aplicativo diretamente, em uma área de dados isolada.", ""].join("\r\n"));
      const zipped = execFileSync("unzip", ["-Z1", path.join(picked, "demo.zip")], { encoding: "utf8" }).trim().split("\n");
      assert.deepEqual(zipped, ["demo", "leia-me.txt"]);
      const traceDir = path.join(tmp, `quorvel-${process.getuid()}`);
      assert.equal(statSync(traceDir).mode & 0o777, 0o700);
      assert.match(readFileSync(path.join(traceDir, "quorvel_dist_trace.txt"), "utf8"), /^GenerateInstaller: true\nTargetDir: /);
      assert.equal(readFileSync(path.join(traceDir, "quorvel_dist_trace_success.txt"), "utf8"), path.join(picked, "setup_demo.deb"));
      // The configuration lived only while the packager ran.
      assert.deepEqual(readdirSync(traceDir).filter((f) => f.startsWith("quorvel_installer_config_")), []);
      assert.ok(statSync(path.join(q.dataRoot, "quorvel", "quorvel_last_generate_options.json")).isFile());
    } finally {
      await q.stop();
    }

    // The executable alone, for a user who never had the program.
    const user = {
      folder: mkdtempSync(path.join(os.tmpdir(), "quorvel-dist-")),
      home: mkdtempSync(path.join(os.tmpdir(), "quorvel-home-")),
      appdata: mkdtempSync(path.join(os.tmpdir(), "quorvel-appdata-")),
    };
    try {
      const dist = path.join(user.folder, "demo");
      copyFileSync(path.join(picked, "demo", "demo"), dist);
      execFileSync("chmod", ["755", dist]);
      const env = { HOME: user.home, APPDATA: user.appdata, XDG_CONFIG_HOME: path.join(user.home, ".config") };
      const d = await startQuorvel({ exe: dist, args: [], serverPort: null, env });
      try {
        const driver = await d.attach();
        await windowWith(driver, ".viewer-frame", "a janela do app distribuído", 90000);
        const boot = await driver.executeScript("return window.quorvel.call('Bootstrap');");
        assert.equal(boot.launch_mode, "distributed");
        assert.equal(boot.launch_url, `http://127.0.0.1:${port}/apps/demo/`);
        assert.equal(boot.vendor_name, "Loja Ltda");
        const page = await get(port, "/apps/demo/");
        assert.equal(page.status, 200);
        assert.match(page.body, /Loja distribuída/);
        assert.deepEqual(readdirSync(user.folder), ["demo"]);
        // Inside a distribution the builder is refused like every management operation.
        const refused = await driver.executeScript("return window.quorvel.call('GenerateDistribution', 'demo').then(() => '', (e) => e.message);");
        assert.equal(refused, "esta distribuição abre apenas o app incorporado (Loja Demo) e não permite acesso às funções normais de gestão do Quorvel");
        assert.ok(statSync(path.join(user.appdata, "quorvel", "quorvel_last_generate_options.json")).isFile());
      } finally {
        await d.stop();
        for (const pid of hostPidsOf(user.appdata)) { try { process.kill(pid, "SIGKILL"); } catch { /* gone */ } }
      }
    } finally {
      for (const dir of [user.folder, user.home, user.appdata]) rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
