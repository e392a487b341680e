// Pure rules of the catalogue screens: filters, card texts, skill lists.
import { trimText } from './escape.js';

export const DESCRIPTION_PREVIEW_LIMIT = 250;
export const NO_DESCRIPTION = 'Sem descrição breve';

function lower(value) {
  return String(value ?? '').toLowerCase();
}

// An app's searched text, lowered.
function searchText(app) {
  return lower(`${app.name ?? ''} ${app.id ?? ''} ${app.description ?? ''}`);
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

// A list's searched texts, lowered once, and what the last few filter texts found in
// it (by position): a keystroke only compares, over what a shorter text found when it
// lengthens that text, and a text typed again (a backspace) is found at once. Lists
// are replaced, never changed in place, so a list is its own key.
const FOUND_KEPT = 16;
const searchIndexes = new WeakMap();

function searchIndex(apps) {
  let index = searchIndexes.get(apps);
  if (!index || index.texts.length !== apps.length) {
    index = { texts: apps.map(searchText), found: new Map() };
    searchIndexes.set(apps, index);
  }
  return index;
}

// Lowers a list's searched texts before the first keystroke, which would otherwise wait
// for all of them (30 ms for 10,000 apps).
export function prepareAppFilter(apps) {
  if (apps?.length) searchIndex(apps);
}

function narrowest(found, needle) {
  let best = null;
  for (const [text, hit] of found) {
    if ((!best || hit.positions.length < best.positions.length) && needle.includes(text)) best = hit;
  }
  return best;
}

// The apps the filter finds, in list order. The array returned may be the one an
// earlier call returned for the same text: it is read, never changed.
export function filterApps(apps, filter) {
  const list = apps || [];
  const needle = filterNeedle(filter);
  if (!needle) return [...list];
  const { texts, found } = searchIndex(list);
  let hit = found.get(needle);
  if (hit) {
    found.delete(needle);
  } else {
    const within = narrowest(found, needle);
    const positions = [];
    if (within) {
      for (const i of within.positions) if (texts[i].includes(needle)) positions.push(i);
    } else {
      for (let i = 0; i < texts.length; i += 1) if (texts[i].includes(needle)) positions.push(i);
    }
    hit = { positions, apps: positions.map((i) => list[i]) };
    if (found.size >= FOUND_KEPT) found.delete(found.keys().next().value);
  }
  found.set(needle, hit);
  return hit.apps;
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

// The data server's skill, which the catalogue, viewer and versions screens treat apart.
export const DATA_SERVER_SKILL = 'data_server';
const DATA_SERVER_ENDPOINT = 'Gerenciada pela interface Servidor de dados do Quorvel.';
const JOB_ENDPOINT = "window.location.origin + '/__quorvel__/api/skills/jobs/' + job_id";

// The routes come with the skills' list (ListSkills).
export function skillEndpoints(skill) {
  if (skill?.key === DATA_SERVER_SKILL) return { submit: DATA_SERVER_ENDPOINT, poll: DATA_SERVER_ENDPOINT };
  const route = trimText(skill?.route);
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
