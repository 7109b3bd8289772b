// Appearance, notifications and about, and the sidebar tooltips.

function seBuildAppearanceTab() {
  const view = seView('appearance');
  const look = window.ZentiroAppearance;
  const swatches = seEl('div', { class: 'se-swatches', role: 'group', 'aria-label': '主题色' });
  const draw = () => {
    const current = look?.get?.().color;
    swatches.querySelectorAll('.se-swatch').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.color === current)));
  };
  for (const color of (look?.colors || [])) {
    const swatch = seEl('button', {
      type: 'button', class: 'se-swatch', 'data-color': color.id, 'aria-label': color.name, 'data-ui-tip': color.name, 'aria-pressed': 'false',
    });
    swatch.style.setProperty('--swatch', color.hex);
    swatch.addEventListener('click', () => { look.set({ color: color.id }); draw(); });
    swatches.append(swatch);
  }
  draw();
  // A colour picked in another tab.
  document.addEventListener('quorvel:appearance-change', draw);
  const home = seSwitch('settingsStartOnHome', '启动时打开起始页');
  const homeInput = home.querySelector('input');
  const readHome = () => { homeInput.checked = seLocal(SETTINGS_START_ON_HOME_KEY) !== '0'; };
  readHome();
  homeInput.addEventListener('change', () => seLocal(SETTINGS_START_ON_HOME_KEY, homeInput.checked ? '1' : '0'));
  const card = seCard('外观', '');
  card.append(seRow('主题色', '按钮和进度条的颜色', [swatches]), seRow('启动时打开起始页', '关闭后，直接进入文生图。', [home]));
  view.append(card);
  window.addEventListener('storage', (event) => { if (event.key === SETTINGS_START_ON_HOME_KEY || event.key === null) readHome(); });
}

function seBuildNotificationsTab() {
  const view = seView('notifications');
  const sound = seSwitch('settingsCompletionSound', '生成完成提示音');
  const input = sound.querySelector('input');
  const recovery = () => window.GenerationRecovery;
  const read = () => {
    try { input.checked = Boolean(recovery()?.soundEnabled?.()); } catch (_) { input.checked = false; }
  };
  read();
  input.addEventListener('change', () => { try { recovery()?.setSoundEnabled?.(input.checked); } catch (_) { /* no sound setting */ } });
  window.addEventListener('storage', (event) => { if (event.key === SETTINGS_SOUND_KEY || event.key === null) read(); });
  const card = seCard('提示音', '');
  card.append(seRow('生成完成提示音', '图片生成完成后播放提示音', [sound]));
  view.append(card);
}

function seBuildAboutTab() {
  const view = seView('about');
  const card = seEl('section', { class: 'se-card se-about' }, [
    seEl('div', { class: 'se-about-head' }, [
      seEl('img', { src: 'brand-icon.png', alt: '', width: 48, height: 48 }),
      seEl('div', {}, [seEl('h3', { class: 'se-card-title', text: '关于羽澄' }), seEl('p', { class: 'se-card-line', text: '你的本地图像创作工具' })]),
    ]),
    seEl('p', { text: '羽澄 Quorvel 把文生图、图生图、局部编辑、扩图、抠图和角色造型放进一个窗口，图片在你自己的电脑上生成和保存，不必上传到云端。' }),
    seEl('p', { text: '羽澄免费使用。工作台使用的模型来自公开发布的来源，各自的许可条款见「模型许可」。' }),
  ]);
  view.append(card);
}

// ---------------------------------------------------------------- sidebar tooltips

const seTips = { registered: new WeakSet(), all: [] };

function seHideTips() {
  for (const tip of seTips.all) { tip.hidden = true; tip.setAttribute('aria-hidden', 'true'); }
}

/** Gives a sidebar button a tooltip with its label (once per button). */
function registerSidebarTooltip(button, label) {
  const text = String(label || button?.getAttribute?.('title') || button?.getAttribute?.('aria-label') || '').trim();
  if (!button || !text || seTips.registered.has(button)) return;
  seTips.registered.add(button);
  button.removeAttribute('title');
  button.setAttribute('aria-label', text);
  const tip = seEl('div', { class: 'se-sidebar-tip', role: 'tooltip', 'aria-hidden': 'true', hidden: true, text });
  if (!seById('sidebarUtilityTooltip')) tip.id = 'sidebarUtilityTooltip';
  document.body.append(tip);
  seTips.all.push(tip);
  const show = () => {
    seHideTips();
    tip.hidden = false;
    tip.removeAttribute('aria-hidden');
    const place = settingsTooltipPlace(button.getBoundingClientRect(), tip.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight });
    tip.style.left = `${place.left}px`;
    tip.style.top = `${place.top}px`;
  };
  const hide = () => { tip.hidden = true; tip.setAttribute('aria-hidden', 'true'); };
  button.addEventListener('pointerenter', show);
  button.addEventListener('focus', () => { if (button.matches(':focus-visible')) show(); });
  button.addEventListener('pointerleave', hide);
  button.addEventListener('blur', hide);
  button.addEventListener('click', hide);
}

function seBindTooltips() {
  window.registerSidebarTooltip = registerSidebarTooltip;
  document.addEventListener('keydown', (event) => { if (event.key === 'Escape') seHideTips(); });
  seById('systemStatusToggle')?.addEventListener('pointerenter', seHideTips);
  document.querySelector('.sidebar')?.addEventListener('scroll', seHideTips, true);
  window.addEventListener('resize', seHideTips);
  for (const item of document.querySelectorAll('#nav .nav-item')) {
    registerSidebarTooltip(item, item.getAttribute('title') || item.getAttribute('aria-label') || item.textContent.trim());
  }
  const assets = seById('historyOpen');
  if (assets) registerSidebarTooltip(assets, '资产');
  if (se.navButton) registerSidebarTooltip(se.navButton, '设置');
}
