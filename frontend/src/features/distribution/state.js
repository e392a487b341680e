// The distribution view's keys of the state object and the options it proposes and sends.
export const TEXT_OPTIONS = ['vendor_name', 'vendor_site_url', 'support_channel'];
export const FLAG_OPTIONS = ['white_label', 'generate_zip', 'generate_installer'];

// The start state's stand-alone default of each vendor field.
const DEFAULT_FIELDS = {
  vendor_name: 'distribution_default_vendor_name',
  vendor_site_url: 'distribution_default_vendor_site_url',
  support_channel: 'distribution_default_support',
};

export function freshOptions() {
  return {
    vendor_name: '', vendor_site_url: '', support_channel: '', white_label: false, generate_zip: false, generate_installer: false,
  };
}

export function distributionState() {
  return {
    distributionOptions: freshOptions(), distributionResult: null, generatingDistribution: false, distributionResultShown: true,
  };
}

// The fresh values overlaid with what `defaults` carries of the right type; a vendor field
// the defaults lack altogether takes its stand-alone default from the start state.
export function proposedOptions(boot) {
  const b = boot && typeof boot === 'object' ? boot : {};
  const d = b.distribution_defaults && typeof b.distribution_defaults === 'object' && !Array.isArray(b.distribution_defaults)
    ? b.distribution_defaults : {};
  const options = freshOptions();
  for (const key of TEXT_OPTIONS) {
    if (Object.hasOwn(d, key)) {
      if (typeof d[key] === 'string') options[key] = d[key];
    } else if (typeof b[DEFAULT_FIELDS[key]] === 'string') {
      options[key] = b[DEFAULT_FIELDS[key]];
    }
  }
  for (const key of FLAG_OPTIONS) {
    if (typeof d[key] === 'boolean') options[key] = d[key];
  }
  return options;
}

// Exactly the six keys the builder takes, in its order.
export function sentOptions(options) {
  const o = options && typeof options === 'object' ? options : {};
  const sent = {};
  for (const key of TEXT_OPTIONS) sent[key] = typeof o[key] === 'string' ? o[key] : '';
  for (const key of FLAG_OPTIONS) sent[key] = o[key] === true;
  return sent;
}

// After a build the start state proposes what was just sent.
export function rememberDefaults(boot, sent) {
  if (!boot || typeof boot !== 'object') return;
  boot.distribution_defaults = { ...freshOptions(), ...sent };
  boot.distribution_default_vendor_name = sent.vendor_name;
  boot.distribution_default_vendor_site_url = sent.vendor_site_url;
  boot.distribution_default_support = sent.support_channel;
}
