// The asset library's place in the canvas script. Until the library lands it only knows how
// to leave the library page, which every page opener calls.

/** Leaves the asset library page (nothing to do when it is not open). */
function closeAssets() {
  const main = document.querySelector('.main');
  if (main) main.classList.remove('assets-active');
  const page = $('assetsPage');
  if (page) page.hidden = true;
  const button = $('historyOpen');
  if (button) {
    button.classList.remove('active');
    button.removeAttribute('aria-current');
  }
}
