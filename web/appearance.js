// Accent colour of the workbench: read from local storage and applied to <html> before
// any style sheet loads, so no page is painted in the wrong accent; a colour picked in another
// tab is applied here too ("quorvel:appearance-change" on document). Publishes ZentiroAppearance.
(function () {
  'use strict';

  const STORAGE_KEY = 'zentiro.appearance.v1';
  const DEFAULT_COLOR = 'green';
  // id, colour and name in the order of the swatches on the settings page.
  const COLORS = Object.freeze([
    Object.freeze({ id: 'green', hex: '#74ff52', name: '默认绿' }),
    Object.freeze({ id: 'blue', hex: '#78a6ff', name: '蓝色' }),
    Object.freeze({ id: 'teal', hex: '#68d6bd', name: '青绿色' }),
    Object.freeze({ id: 'yellow', hex: '#ffd667', name: '黄色' }),
    Object.freeze({ id: 'pink', hex: '#ff91bb', name: '粉色' }),
    Object.freeze({ id: 'orange', hex: '#ffac81', name: '橙色' }),
    Object.freeze({ id: 'purple', hex: '#bc9aff', name: '紫色' }),
  ]);
  // The default green has hand-tuned companions; the others are mixed from the colour.
  const GREEN_TOKENS = Object.freeze({
    '--accent': '#74ff52',
    '--accent-hover': '#61e943',
    '--accent-text': '#b2ffa1',
    '--accent-surface': '#1f331e',
    '--accent-surface-hover': '#284426',
  });

  function find(id) {
    return COLORS.find((color) => color.id === id) || null;
  }

  function tokensFor(id) {
    const color = find(id);
    if (!color || color.id === DEFAULT_COLOR) return GREEN_TOKENS;
    const hex = color.hex;
    return {
      '--accent': hex,
      '--accent-hover': `color-mix(in srgb, ${hex} 85%, white)`,
      '--accent-text': `color-mix(in srgb, ${hex} 65%, white)`,
      '--accent-surface': `color-mix(in srgb, ${hex} 14%, #121216)`,
      '--accent-surface-hover': `color-mix(in srgb, ${hex} 23%, #121216)`,
    };
  }

  // Shared by the open tabs: a colour picked in one is applied in the others.
  const storedRecord = window.QuorvelStoredRecord.open(STORAGE_KEY, { collect: () => ({ color: state.color }) });

  // An unreadable store falls back to the default accent.
  const colorOf = (value) => (value && typeof value === 'object' && find(value.color) ? value.color : DEFAULT_COLOR);

  function apply(id) {
    const root = typeof document !== 'undefined' ? document.documentElement : null;
    if (!root) return;
    root.removeAttribute('data-theme');
    const tokens = tokensFor(id);
    for (const name of Object.keys(tokens)) root.style.setProperty(name, tokens[name]);
  }

  const state = { color: DEFAULT_COLOR };
  state.color = colorOf(storedRecord.read());
  apply(state.color);
  storedRecord.watch((value) => {
    const id = colorOf(value);
    if (id === state.color) return;
    state.color = id;
    apply(id);
    document.dispatchEvent(new Event('quorvel:appearance-change'));
  });

  window.ZentiroAppearance = Object.freeze({
    colors: COLORS,
    get() {
      return { color: state.color };
    },
    set(record) {
      const id = record && typeof record === 'object' ? record.color : undefined;
      if (!find(id)) return;
      state.color = id;
      try {
        storedRecord.write({ color: id });
      } catch (_) {
        // The accent still applies for this page when the store refuses the write.
      }
      apply(id);
    },
  });
})();
