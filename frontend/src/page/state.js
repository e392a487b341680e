// The one state object of the page: the keys the page itself reads, then the keys each
// feature adds. Nothing is kept in browser storage.
export function baseState() {
  return {
    boot: null,
    recentAI: null,
    apps: [],
    skillCatalog: [],
    appSkills: [],
    view: 'list',
    menu: null,
    currentApp: null,
    requirements: [],
    versions: [],
    backups: [],
    generalGuidelines: '',
    detailLoadSeq: 0,
    // The load each detail part last asked for, by part.
    detailPartSeq: {},
    modal: null,
    // The question of the page's own confirmation dialog, above any other dialog.
    confirm: null,
    toast: '',
    // Addresses of pictures that did not load, drawn no more.
    brokenImages: [],
    // Operations under way, by the button that started them.
    busy: [],
    loading: true,
    fatalError: '',
  };
}

export function createState(features = []) {
  const state = baseState();
  for (const feature of features) {
    if (feature.state) Object.assign(state, feature.state());
  }
  return state;
}

export function launchMode(state) {
  return String(state.boot?.launch_mode ?? '').trim();
}

export function launchAppID(state) {
  return String(state.boot?.launch_app_id ?? '').trim();
}

export function isViewerMode(state) {
  const mode = launchMode(state);
  return mode === 'app' || mode === 'distributed';
}

export function isAddressMode(state) {
  const mode = launchMode(state);
  return mode === 'internal-browser' || mode === 'remote-app';
}
