// Submits a skill job for the launched app to the local server and polls it to the end.
export const SKILL_NO_TARGET = 'Aplicativo sem servidor local ou id_app disponível para usar esta habilidade.';
export const SKILL_SUBMIT_FAILED = 'Não foi possível enviar a solicitação da habilidade.';
export const SKILL_POLL_FAILED = 'Não foi possível consultar a habilidade.';
export const SKILL_JOB_FAILED = 'A habilidade retornou erro.';
export const SKILL_TIMEOUT = 'Tempo limite excedido ao aguardar a habilidade.';

export const MAX_POLLS = 120;
export const POLL_INTERVAL_MS = 250;

const defaultSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function skillSubmitURL(serverURL, appID, skill) {
  const base = String(serverURL ?? '').trim().replace(/\/+$/, '');
  const id = String(appID ?? '').trim();
  if (!base || !id) return '';
  return `${base}/__quorvel__/api/skills/${encodeURIComponent(id)}/${skill}/submit`;
}

async function failureText(response, fallback) {
  let text = '';
  try {
    text = (await response.text()).trim();
  } catch {
    text = '';
  }
  return text || fallback;
}

// `secret` is the launched app's secret (LaunchAppSecret), which every request
// carries: the local server takes the app from it alone.
export async function runSkillJob({
  serverURL,
  appID,
  secret,
  skill,
  payload,
  fetchImpl = globalThis.fetch,
  sleep = defaultSleep,
  maxPolls = MAX_POLLS,
  intervalMs = POLL_INTERVAL_MS,
}) {
  const url = skillSubmitURL(serverURL, appID, skill);
  if (!url) throw new Error(SKILL_NO_TARGET);
  const id = String(appID).trim();
  const own = { 'X-Quorvel-App-Secret': String(secret ?? '').trim() };
  const submitted = await fetchImpl(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Quorvel-App-ID': id, ...own },
    body: JSON.stringify(payload ?? {}),
  });
  if (!submitted.ok) throw new Error(await failureText(submitted, SKILL_SUBMIT_FAILED));
  const accepted = await submitted.json();
  const pollURL = accepted && typeof accepted === 'object' ? accepted.poll_url : '';
  if (!pollURL) return accepted;
  for (let attempt = 0; attempt < maxPolls; attempt += 1) {
    const polled = await fetchImpl(pollURL, { method: 'GET', headers: own });
    if (!polled.ok) throw new Error(await failureText(polled, SKILL_POLL_FAILED));
    const job = await polled.json();
    if (job?.status === 'success') return job;
    if (job?.status === 'error') {
      const err = new Error(String(job.message ?? '').trim() || SKILL_JOB_FAILED);
      err.result = job.result ?? null;
      throw err;
    }
    await sleep(intervalMs);
  }
  throw new Error(SKILL_TIMEOUT);
}
