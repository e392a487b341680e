import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml } from '../../src/lib/escape.js';
import { rowsInView } from '../../src/features/catalog/virtual.js';
import { finalSlug, typingSlug } from '../../src/lib/slug.js';
import {
  appCountLine, appLogoURL, descriptionPreview, filterApps, filterSkills, skillEndpoints,
} from '../../src/lib/catalog.js';

test('escapeHtml turns the five markup characters into references', () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#039;b&#039;)&quot;&gt;&amp;');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(42), '42');
  assert.equal(escapeHtml('&amp;'), '&amp;amp;');
});

test('slugs drop accents, lower-case and collapse separators', () => {
  const cases = [
    // text, finalSlug, typingSlug
    ['Ação--Rápida', 'acao-rapida', 'acao-rapida'],
    ['  Minha Loja ', 'minha-loja', 'minha-loja-'],
    ['minha-', 'minha', 'minha-'],
    ['---', '', ''],
    ['Çedilha_Ü', 'cedilha-u', 'cedilha-u'],
    ['--abc', 'abc', 'abc'],
    ['app 2.0!', 'app-2-0', 'app-2-0-'],
    // bounded to 64, a dash left at the cut dropped only on confirmation
    ['a'.repeat(300), 'a'.repeat(64), 'a'.repeat(64)],
    [`${'b'.repeat(63)} Loja`, 'b'.repeat(63), `${'b'.repeat(63)}-`],
  ];
  for (const [text, final, typing] of cases) {
    assert.equal(finalSlug(text), final, `finalSlug(${text})`);
    assert.equal(typingSlug(text), typing, `typingSlug(${text})`);
  }
});

test('app filter looks at name, id and description, trimmed and case-blind', () => {
  const apps = [
    { id: 'vendas', name: 'Vendas', description: 'Controle de pedidos' },
    { id: 'agenda', name: 'Agenda', description: '' },
    { id: 'notas', name: 'Bloco', description: 'Notas RÁPIDAS' },
  ];
  const ids = (f) => filterApps(apps, f).map((a) => a.id);
  assert.deepEqual(ids(''), ['vendas', 'agenda', 'notas']);
  assert.deepEqual(ids('   '), ['vendas', 'agenda', 'notas']);
  assert.deepEqual(ids('  PEDIDOS '), ['vendas']);
  assert.deepEqual(ids('agenda'), ['agenda']);
  assert.deepEqual(ids('rápidas'), ['notas']);
  assert.deepEqual(ids('nada disso'), []);
});

test('the filter remembers what it found without mixing up texts or lists', () => {
  const apps = Array.from({ length: 60 }, (_, i) => ({
    id: `app-${String(i).padStart(3, '0')}`, name: `App ${i}`, description: i % 7 ? 'loja' : 'estoque da loja',
  }));
  const scan = (list, f) => list.filter((a) => `${a.name} ${a.id} ${a.description}`.toLowerCase().includes(f.trim().toLowerCase())).map((a) => a.id);
  // Typing on, backspacing, jumping elsewhere and back: every answer is the plain scan's.
  const texts = ['a', 'ap', 'app', 'app 1', 'app 12', 'app 1', 'app', 'ESTOQUE', 'estoque d', 'app 5', 'app 55', 'app 5', 'app 1', '  app 12 ', 'x', 'app-00'];
  for (const text of texts) assert.deepEqual(filterApps(apps, text).map((a) => a.id), scan(apps, text), text);
  // Many texts in between do not bring back a forgotten answer wrong.
  for (let i = 0; i < 80; i += 1) filterApps(apps, `app ${i}`);
  for (const text of texts) assert.deepEqual(filterApps(apps, text).map((a) => a.id), scan(apps, text), text);
  // A new list (an app renamed) is searched anew, the old one still as it was.
  const renamed = apps.map((a) => (a.id === 'app-012' ? { ...a, name: 'Caixa' } : a));
  assert.deepEqual(filterApps(renamed, 'app 12').map((a) => a.id), []);
  assert.deepEqual(filterApps(renamed, 'caixa').map((a) => a.id), ['app-012']);
  assert.deepEqual(filterApps(apps, 'app 12').map((a) => a.id), ['app-012']);
});

test('skill filter covers the prompt file too', () => {
  const skills = [
    { key: 'smtp_email', name: 'Enviar e-mails', description: 'SMTP', prompt_file: 'skill_smtp.txt' },
    { key: 'web_get', name: 'Web get', description: 'HTTP', prompt_file: 'skill_web_get.txt' },
  ];
  assert.deepEqual(filterSkills(skills, 'SKILL_WEB').map((s) => s.key), ['web_get']);
  assert.deepEqual(filterSkills(skills, 'smtp_email').map((s) => s.key), ['smtp_email']);
  assert.deepEqual(filterSkills(skills, 'zzz'), []);
});

test('description preview cuts after 250 characters only', () => {
  const exact = 'a'.repeat(250);
  assert.deepEqual(descriptionPreview(exact), { text: exact, truncated: false });
  const longer = `${'b'.repeat(249)} c`;
  const cut = descriptionPreview(longer);
  assert.equal(cut.truncated, true);
  assert.equal(cut.text, `${'b'.repeat(249)}...`);
  assert.deepEqual(descriptionPreview('   '), { text: 'Sem descrição breve', truncated: false });
  const accents = 'ã'.repeat(251);
  assert.equal(Array.from(descriptionPreview(accents).text).length, 253);
});

test('count line pluralises by the size of the catalogue', () => {
  assert.equal(appCountLine(0, 1), '0 de 1 app no Quorvel');
  assert.equal(appCountLine(0, 0), '0 de 0 apps no Quorvel');
  assert.equal(appCountLine(2, 5), '2 de 5 apps no Quorvel');
});

test('endpoints of the skill details dialog', () => {
  assert.equal(skillEndpoints({ key: 'smtp_email', route: 'smtp' }).submit, "window.location.origin + '/__quorvel__/api/skills/current/smtp/submit'");
  assert.equal(skillEndpoints({ key: 'web_get', route: 'web-get' }).poll, "window.location.origin + '/__quorvel__/api/skills/jobs/' + job_id");
  assert.deepEqual(skillEndpoints({ key: 'data_server', route: 'data-server' }), {
    submit: 'Gerenciada pela interface Servidor de dados do Quorvel.',
    poll: 'Gerenciada pela interface Servidor de dados do Quorvel.',
  });
  assert.deepEqual(skillEndpoints({ key: 'unknown' }), { submit: 'Endpoint não definido.', poll: 'Endpoint de polling não definido.' });
});

test('logo address encodes the id and the nonce', () => {
  assert.equal(appLogoURL(' http://127.0.0.1:49219 ', 'a b', 3), 'http://127.0.0.1:49219/apps/a%20b/logo.png?v=3');
  assert.equal(appLogoURL('', 'x', 0), '');
});

test('rows in view: the rows the view covers and a few around, clamped to the list', () => {
  const cases = [
    [{ total: 1000, columns: 3, pitch: 0, gridTop: 300, viewHeight: 800 }, { firstRow: 0, rows: 8 }],
    [{ total: 1000, columns: 3, pitch: 200, gridTop: 300, viewHeight: 800, overscan: 1 }, { firstRow: 0, rows: 4 }],
    [{ total: 1000, columns: 3, pitch: 200, gridTop: -10000, viewHeight: 800, overscan: 2 }, { firstRow: 48, rows: 8 }],
    [{ total: 10, columns: 3, pitch: 200, gridTop: -100000, viewHeight: 800, overscan: 2 }, { firstRow: 3, rows: 1 }],
  ];
  for (const [input, want] of cases) assert.deepEqual(rowsInView(input), want, JSON.stringify(input));
});
