// The one state object of the page. Nothing is kept in browser storage.
export function emptyDraft() {
  return { id: '', name: '', description: '' };
}

export function createState() {
  return {
    boot: null,
    recentAI: null,
    apps: [],
    skillCatalog: [],
    appSkills: [],
    appFilter: '',
    view: 'list',
    tab: 'dados',
    menu: null,
    currentApp: null,
    draft: emptyDraft(),
    requirements: [],
    requirementDrafts: [],
    versions: [],
    backups: [],
    modal: null,
    generalGuidelines: '',
    promptStage: 0,
    pendingPromptScroll: false,
    pendingRequirementScrollId: '',
    importSource: '',
    importFile: '',
    logoNonce: 0,
    detailLoadSeq: 0,
    productUpdate: null,
    toast: '',
    distributionOptions: {},
    distributionResult: null,
    generatingDistribution: false,
    // Screen-level fields that are not part of the catalogue itself.
    loading: true,
    fatalError: '',
  };
}

export function launchMode(state) {
  return String(state.boot?.launch_mode ?? '').trim();
}

export function launchAppID(state) {
  return String(state.boot?.launch_app_id ?? '').trim();
}
