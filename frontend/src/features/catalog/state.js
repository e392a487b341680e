// The catalogue screens' keys of the state object.
import { appWindowState } from './virtual.js';

export function emptyDraft() {
  return { id: '', name: '', description: '' };
}

export function catalogState() {
  return {
    appFilter: '',
    tab: 'dados',
    draft: emptyDraft(),
    requirementDrafts: [],
    promptStage: 0,
    pendingPromptScroll: false,
    pendingRequirementScrollId: '',
    importSource: '',
    importFile: '',
    logoNonce: 0,
    ...appWindowState(),
  };
}
