import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MAX_POLLS, SKILL_NO_TARGET, SKILL_TIMEOUT, runSkillJob, skillSubmitURL,
} from '../../src/lib/skill_client.js';

function response(status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return { ok: status >= 200 && status < 300, status, text: async () => text, json: async () => JSON.parse(text) };
}

function fakeServer(answers) {
  const requests = [];
  const fetchImpl = async (url, init) => {
    requests.push({ url, init });
    const next = answers.shift();
    return typeof next === 'function' ? next() : next;
  };
  return { requests, fetchImpl };
}

const base = { serverURL: 'http://127.0.0.1:49219/', appID: ' minha loja ', secret: 'ab'.repeat(32), skill: 'task-scheduler', sleep: async () => {} };
const accepted = response(200, { ok: true, id: 'j1', job_id: 'j1', status: 'pending', poll_url: 'http://127.0.0.1:49219/__quorvel__/api/skills/jobs/j1' });

test('submit address, headers and body', async () => {
  assert.equal(skillSubmitURL('http://h:1//', ' a b ', 'smtp'), 'http://h:1/__quorvel__/api/skills/a%20b/smtp/submit');
  const { requests, fetchImpl } = fakeServer([accepted, response(200, { status: 'success', result: { opened: true } })]);
  const job = await runSkillJob({ ...base, payload: { action: 'open_scheduler' }, fetchImpl });
  assert.deepEqual(job.result, { opened: true });
  assert.equal(requests[0].url, 'http://127.0.0.1:49219/__quorvel__/api/skills/minha%20loja/task-scheduler/submit');
  assert.equal(requests[0].init.method, 'POST');
  assert.equal(requests[0].init.headers['X-Quorvel-App-ID'], 'minha loja');
  // The app's secret goes with the submission and with every poll.
  assert.equal(requests[0].init.headers['X-Quorvel-App-Secret'], 'ab'.repeat(32));
  assert.equal(requests[1].init.headers['X-Quorvel-App-Secret'], 'ab'.repeat(32));
  assert.equal(requests[0].init.headers['Content-Type'], 'application/json');
  assert.equal(requests[0].init.body, '{"action":"open_scheduler"}');
  assert.equal(requests[1].url, 'http://127.0.0.1:49219/__quorvel__/api/skills/jobs/j1');
});

test('an empty payload is sent as an empty object; an answer without poll_url is the value', async () => {
  const { requests, fetchImpl } = fakeServer([response(200, { ok: true, done: 1 })]);
  assert.deepEqual(await runSkillJob({ ...base, fetchImpl }), { ok: true, done: 1 });
  assert.equal(requests[0].init.body, '{}');
});

test('missing server or app id fails before any request', async () => {
  const { requests, fetchImpl } = fakeServer([]);
  await assert.rejects(runSkillJob({ ...base, serverURL: '', fetchImpl }), { message: SKILL_NO_TARGET });
  await assert.rejects(runSkillJob({ ...base, appID: '  ', fetchImpl }), { message: SKILL_NO_TARGET });
  assert.equal(requests.length, 0);
});

test('failed submit and failed poll give the answer text or the fixed text', async () => {
  const cases = [
    [[response(403, '  este app não tem a habilidade X habilitada \n')], 'este app não tem a habilidade X habilitada'],
    [[response(500, '   ')], 'Não foi possível enviar a solicitação da habilidade.'],
    [[accepted, response(404, 'processamento não encontrado')], 'processamento não encontrado'],
    [[accepted, response(502, '')], 'Não foi possível consultar a habilidade.'],
  ];
  for (const [answers, text] of cases) {
    const { fetchImpl } = fakeServer(answers);
    await assert.rejects(runSkillJob({ ...base, fetchImpl }), { message: text });
  }
});

test('a job in error fails with its message and hands its result on', async () => {
  const { fetchImpl } = fakeServer([accepted, response(200, { status: 'pending' }), response(200, { status: 'error', message: ' falhou ', result: { exit_code: 2 } })]);
  await assert.rejects(runSkillJob({ ...base, fetchImpl }), (err) => err.message === 'falhou' && err.result.exit_code === 2);
  const empty = fakeServer([accepted, response(200, { status: 'error' })]);
  await assert.rejects(runSkillJob({ ...base, fetchImpl: empty.fetchImpl }), { message: 'A habilidade retornou erro.' });
});

test('a job that stays pending gives up after 120 polls with a wait after each', async () => {
  let waits = 0;
  const { requests, fetchImpl } = fakeServer([accepted, ...Array.from({ length: 200 }, () => response(200, { status: 'pending' }))]);
  await assert.rejects(
    runSkillJob({ ...base, fetchImpl, sleep: async (ms) => { assert.equal(ms, 250); waits += 1; } }),
    { message: SKILL_TIMEOUT },
  );
  assert.equal(requests.length, 1 + MAX_POLLS);
  assert.equal(waits, MAX_POLLS);
});
