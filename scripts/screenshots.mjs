// The README's pictures, taken from the program's real windows under a private X
// server by the end-to-end harness. Run through scripts/screenshots, which gives
// it a throw-away home and removes it afterwards.
//   node scripts/screenshots.mjs <folder for the PNGs>
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startQuorvel, decodePng, encodePng } from "../tests/e2e/lib/quorvel.mjs";
import { painted, until, waitDialog, windowWith } from "../tests/e2e/lib/page.mjs";

const out = path.resolve(process.argv[2] || "docs");
mkdirSync(out, { recursive: true });

const apps = [
  { id: "vendas", name: "Controle de Vendas", description: "Pedidos, clientes e o relatório do mês",
    page: `<h1>Controle de Vendas</h1><p>Pedidos de hoje</p>
      <table><tr><th>Cliente</th><th>Item</th><th>Valor</th></tr>
      <tr><td>Ana Souza</td><td>Caderno A4</td><td>R$ 18,90</td></tr>
      <tr><td>Bruno Lima</td><td>Caneta azul (10)</td><td>R$ 12,50</td></tr>
      <tr><td>Carla Dias</td><td>Mochila</td><td>R$ 149,00</td></tr></table>` },
  { id: "agenda", name: "Agenda da Clínica", description: "Consultas da semana e lembretes por e-mail",
    page: "<h1>Agenda da Clínica</h1><p>Nenhuma consulta marcada para hoje.</p>" },
  { id: "estoque", name: "Estoque", description: "Entradas, saídas e o aviso de falta",
    page: "<h1>Estoque</h1><p>12 itens abaixo do mínimo.</p>" },
  { id: "notas", name: "Notas do Balcão", description: "Recados rápidos da equipe",
    page: "<h1>Notas do Balcão</h1><p>Ligar para o fornecedor às 15h.</p>" },
];

const style = "<style>body{font:15px sans-serif;margin:24px;color:#1d2733}h1{color:#0b5cad}"
  + "table{border-collapse:collapse}td,th{border:1px solid #c8d2dc;padding:6px 12px;text-align:left}</style>";

// Half the size in each direction (each pixel the mean of four): small files, still readable.
function halved(png) {
  const img = decodePng(png);
  const width = Math.floor(img.width / 2), height = Math.floor(img.height / 2), bpp = img.bpp;
  const pixels = Buffer.alloc(width * height * bpp);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < bpp; c++) {
        const at = (yy, xx) => img.pixels[(yy * img.width + xx) * bpp + c];
        const sum = at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1);
        pixels[(y * width + x) * bpp + c] = (sum + 2) >> 2;
      }
    }
  }
  return encodePng({ width, height, bpp, pixels });
}

async function shot(q, driver, name) {
  await painted(driver);
  const file = path.join(out, name);
  writeFileSync(file, halved(await q.screenshot()));
  console.log(file);
}

const press = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);

const q = await startQuorvel({ args: [] });
try {
  const driver = await q.attach();
  await windowWith(driver, ".app-shell", "o gerenciador", 60000);
  for (const app of apps) {
    await driver.executeScript("return window.quorvel.call('CreateApp', arguments[0], arguments[1], arguments[2]);",
      app.name, app.id, app.description);
    await driver.executeScript("return window.quorvel.call('GenerateOrUpdateApp', arguments[0], arguments[1]);",
      app.id, `<!doctype html><meta charset="utf-8"><title>${app.name}</title>${style}${app.page}`);
  }
  await driver.executeScript("return window.quorvel.call('SetAppSkills', 'agenda', ['smtp_email', 'task_scheduler']);");
  await press(driver, '[data-action="refresh-apps"]');
  await until(driver, `return document.querySelectorAll('.app-card').length === ${apps.length};`, "os cartões dos apps");
  await shot(q, driver, "manager.png");

  // An app's details: the skills it may use.
  await press(driver, '.app-card [data-action="open-details"][data-id="agenda"]');
  await until(driver, "return document.querySelector('[data-action=\"open-select-skills\"]');", "os dados do app");
  await press(driver, '[data-action="open-select-skills"]');
  await waitDialog(driver, "Selecionar habilidades");
  await shot(q, driver, "skills.png");
  await press(driver, '.dialog-layer [data-action="close-modal"]');
  await until(driver, "return !document.querySelector('.dialog-layer .modal');", "o diálogo fechado");

  // The assistant tab: the prompt copied, an assistant chosen, the way there and back told first.
  await press(driver, '[data-action="set-tab"][data-tab="ia"]');
  await until(driver, "return document.querySelector('[data-action=\"copy-prompt\"]');", "a aba do assistente");
  await press(driver, '[data-action="copy-prompt"]');
  await until(driver, "return document.querySelector('.ai-link');", "as IAs");
  await press(driver, '.ai-link');
  await waitDialog(driver, "Antes de abrir a IA");
  await shot(q, driver, "assistant.png");
  await press(driver, '.dialog-layer [data-action="close-modal"]');
  await until(driver, "return !document.querySelector('.dialog-layer .modal');", "o diálogo fechado");

  // The distribution of an app: its vendor, the ZIP and the .deb.
  await press(driver, '[data-action="set-tab"][data-tab="config"]');
  await until(driver, "return document.querySelector('[data-action=\"open-distribution-view\"]');", "a aba Configurações");
  await press(driver, '[data-action="open-distribution-view"]');
  await until(driver, "return document.getElementById('distributionInstaller');", "a tela de distribuição");
  await driver.executeScript("for (const id of ['distributionZip', 'distributionInstaller']) { const c = document.getElementById(id); if (!c.checked) c.click(); }");
  await until(driver, "return !document.querySelector('#app .toast');", "o aviso apagado", 60000);
  await shot(q, driver, "distribution.png");

  // An app in a window of its own.
  q.launch(["--open-app", "vendas"]);
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
  await driver.switchTo().frame(await driver.executeScript("return document.querySelector('.viewer-frame');"));
  await until(driver, "return document.querySelector('table');", "a página do app");
  await driver.switchTo().defaultContent();
  await shot(q, driver, "app-window.png");
} finally {
  await q.stop();
}
