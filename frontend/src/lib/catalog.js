// Pure rules of the catalogue screens: filters, card texts, skill lists.
import { trimText } from './escape.js';

export const DESCRIPTION_PREVIEW_LIMIT = 250;
export const NO_DESCRIPTION = 'Sem descrição breve';

function lower(value) {
  return String(value ?? '').toLowerCase();
}

// Each app's searched text, lowered once: a keystroke in the filter then only compares.
const searchTexts = new WeakMap();
function searchText(app) {
  let text = searchTexts.get(app);
  if (text === undefined) {
    text = lower(`${app.name ?? ''} ${app.id ?? ''} ${app.description ?? ''}`);
    searchTexts.set(app, text);
  }
  return text;
}

// What a filter text looks for.
export function filterNeedle(filter) {
  return trimText(filter).toLowerCase();
}

export function appMatchesFilter(app, filter) {
  const needle = filterNeedle(filter);
  if (!needle) return true;
  return searchText(app).includes(needle);
}

export function filterApps(apps, filter) {
  const needle = filterNeedle(filter);
  if (!needle) return [...(apps || [])];
  return (apps || []).filter((app) => searchText(app).includes(needle));
}

export function skillMatchesFilter(skill, filter) {
  const needle = trimText(filter).toLowerCase();
  if (!needle) return true;
  const hay = `${skill.name ?? ''} ${skill.key ?? ''} ${skill.description ?? ''} ${skill.prompt_file ?? ''}`;
  return lower(hay).includes(needle);
}

export function filterSkills(skills, filter) {
  return (skills || []).filter((skill) => skillMatchesFilter(skill, filter));
}

// Counted in code points so that an accented or emoji text is not cut inside a character.
export function descriptionPreview(description) {
  const text = trimText(description) || NO_DESCRIPTION;
  const chars = Array.from(text);
  if (chars.length <= DESCRIPTION_PREVIEW_LIMIT) return { text, truncated: false };
  return { text: chars.slice(0, DESCRIPTION_PREVIEW_LIMIT).join('').trimEnd() + '...', truncated: true };
}

export function appCountLine(visible, total) {
  return `${visible} de ${total} app${total === 1 ? '' : 's'} no Quorvel`;
}

export function copySkills(skills) {
  return (skills || []).map((skill) => ({ ...skill }));
}

export function enabledSkillKeys(skills) {
  return (skills || []).filter((skill) => skill.enabled === true).map((skill) => skill.key);
}

export function skillIsOn(skills, key) {
  return (skills || []).some((skill) => skill.key === key && skill.enabled === true);
}

const SUBMIT_ROUTES = {
  smtp_email: 'smtp',
  imap_email: 'imap',
  interaction_bot: 'interaction-bot',
  advanced_commands: 'advanced-commands',
  web_get: 'web-get',
  internal_browser: 'internal-browser',
  global_hotkeys: 'global-hotkeys',
  task_scheduler: 'task-scheduler',
  startup_windows: 'startup-windows',
  scheme_links: 'scheme-links',
};
const DATA_SERVER_ENDPOINT = 'Gerenciada pela interface Servidor de dados do Quorvel.';
const JOB_ENDPOINT = "window.location.origin + '/__quorvel__/api/skills/jobs/' + job_id";

export function skillEndpoints(key) {
  if (key === 'data_server') return { submit: DATA_SERVER_ENDPOINT, poll: DATA_SERVER_ENDPOINT };
  const route = SUBMIT_ROUTES[key];
  if (!route) return { submit: 'Endpoint não definido.', poll: 'Endpoint de polling não definido.' };
  return {
    submit: `window.location.origin + '/__quorvel__/api/skills/current/${route}/submit'`,
    poll: JOB_ENDPOINT,
  };
}

// The logo address of a card, or '' for an app the list says has none (a list that
// does not say is asked as before). The app's own nonce follows the page's, so a
// replaced logo file gets a new address too.
export function cardLogoURL(serverURL, app, pageNonce) {
  if (app?.has_logo === false) return '';
  const own = trimText(app?.logo_nonce);
  return appLogoURL(serverURL, app?.id, own ? `${pageNonce ?? 0}-${own}` : pageNonce);
}

export function appLogoURL(serverURL, appID, nonce) {
  const base = trimText(serverURL);
  if (!base) return '';
  return `${base}/apps/${encodeURIComponent(appID ?? '')}/logo.png?v=${encodeURIComponent(String(nonce ?? 0))}`;
}
