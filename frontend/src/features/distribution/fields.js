// Typing into the vendor fields and ticking the option cards.
import { DRAWN } from '../../page/page.js';

const TEXT_FIELDS = {
  distributionVendorName: 'vendor_name',
  distributionVendorSite: 'vendor_site_url',
  distributionSupport: 'support_channel',
};
const FLAG_FIELDS = {
  distributionWhiteLabel: 'white_label',
  distributionZip: 'generate_zip',
  distributionInstaller: 'generate_installer',
};

export function distributionFields(page, event) {
  const el = event.target;
  const s = page.state;
  if (s.view !== 'distribution' || !el || typeof el.id !== 'string') return false;
  if (event.type === 'input' && Object.hasOwn(TEXT_FIELDS, el.id)) {
    s.distributionOptions[TEXT_FIELDS[el.id]] = String(el.value ?? '');
    // The summary names the vendor as it is typed; the field itself keeps its caret.
    if (el.id === 'distributionVendorName') return true;
    return DRAWN;
  }
  if (event.type === 'change' && Object.hasOwn(FLAG_FIELDS, el.id)) {
    s.distributionOptions[FLAG_FIELDS[el.id]] = el.checked === true;
    return true;
  }
  return false;
}
