// Icons drawn for Quorvel in the MingCute manner (24 px grid, 2 px round strokes for line
// icons, solid shapes for fill icons): the names MingCute does not carry, the older stroke
// icons kept as a fallback for hand-written markup, and the asset library's heart.
const line = (d) => `<path fill="none" stroke="currentColor" stroke-linecap="round" stroke-linejoin="round" stroke-width="2" d="${d}"/>`;
const fine = (d) => `<path fill="none" stroke="currentColor" stroke-linecap="round" stroke-linejoin="round" stroke-width="1.8" d="${d}"/>`;
const solid = (d) => `<path fill="currentColor" fill-rule="evenodd" d="${d}"/>`;

// Names used as `ming-<name>` that the icon set lacks.
export const MISSING = {
  hd: line('M6 5h12a3 3 0 0 1 3 3v8a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3V8a3 3 0 0 1 3-3M7.5 9.5v5M11 9.5v5M7.5 12H11M14 9.5v5h1a2.5 2.5 0 0 0 0-5z'),
  'hd-fill': solid('M6 4h12a4 4 0 0 1 4 4v8a4 4 0 0 1-4 4H6a4 4 0 0 1-4-4V8a4 4 0 0 1 4-4M6.5 9v6h2v-2H10v2h2V9h-2v2H8.5V9zm7 0v6h2a3 3 0 0 0 0-6zm2 2v2a1 1 0 0 0 0-2z'),
  'image-edit': line('M20 11V7a3 3 0 0 0-3-3H7a3 3 0 0 0-3 3v10a3 3 0 0 0 3 3h4M4 16.5l4.3-4.3a1 1 0 0 1 1.4 0L13 15.5M15.5 7.5a1 1 0 1 0 0 2 1 1 0 0 0 0-2M19.6 13.4l1 1a1 1 0 0 1 0 1.4L16 20.4l-2.5.6.6-2.5 4.1-4.1a1 1 0 0 1 1.4 0'),
  'image-edit-fill': solid('M7 3h10a4 4 0 0 1 4 4v4.1a3 3 0 0 0-3.1.7L12.6 17.1a3 3 0 0 0-.8 1.4l-.6 2.5H7a4 4 0 0 1-4-4v-.2l4.6-4.6a1.5 1.5 0 0 1 2.1 0l2 2 .9-.9L9.4 10a3 3 0 0 0-4.2 0L3 12.2V7a4 4 0 0 1 4-4m8.5 3.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3') +
    solid('M19.3 13.2a1.5 1.5 0 0 1 2.1 0l.4.4a1.5 1.5 0 0 1 0 2.1l-4.9 4.9a1 1 0 0 1-.5.3l-2.6.6a.6.6 0 0 1-.7-.7l.6-2.6a1 1 0 0 1 .3-.5z'),
  'canvas-contrast': line('M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18') + solid('M12 4a8 8 0 0 1 0 16z'),
  'canvas-columns': line('M6 4h12a3 3 0 0 1 3 3v10a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3V7a3 3 0 0 1 3-3M12 4v16'),
  'canvas-eye': line('M21 12c0 2.5-4 6.5-9 6.5S3 14.5 3 12s4-6.5 9-6.5 9 4 9 6.5M12 2.5v2M12 19.5v2M12 9.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5')
    + solid('M12 9.5a2.5 2.5 0 0 0 0 5z'),
};

// The page's own outlined heart (stroke 1.5).
export const HEART = `<path fill="none" stroke="currentColor" stroke-linecap="round" stroke-linejoin="round" stroke-width="1.5" d="M12 19.5s-7.5-4.6-8.8-9.2C2.3 7.2 4.3 4.5 7.3 4.5c2 0 3.6 1.1 4.7 2.8 1.1-1.7 2.7-2.8 4.7-2.8 3 0 5 2.7 4.1 5.8-1.3 4.6-8.8 9.2-8.8 9.2"/>`;

// The older stroke icons (ids without a prefix); mingcute.js swaps their uses at load.
export const LEGACY = {
  spark: fine('M12 3.5l1.8 5.2 5.2 1.8-5.2 1.8-1.8 5.2-1.8-5.2-5.2-1.8 5.2-1.8zM18.5 16.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z'),
  image: fine('M6 4h12a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2M4 16l4.5-4.5 4 4 2.5-2.5 5 5M15 8.5a1 1 0 1 0 0 .01'),
  edit: fine('M13.5 5.5l5 5M4 20l1-4.5L15.5 5a2.1 2.1 0 0 1 3 0l.5.5a2.1 2.1 0 0 1 0 3L8.5 19z'),
  expand: fine('M9 4H4v5M15 4h5v5M9 20H4v-5M15 20h5v-5M4 4l5.5 5.5M20 4l-5.5 5.5M4 20l5.5-5.5M20 20l-5.5-5.5'),
  erase: fine('M8.5 19.5l-4-4a2 2 0 0 1 0-2.8l8.2-8.2a2 2 0 0 1 2.8 0l4 4a2 2 0 0 1 0 2.8l-8.5 8.5H8.5M10 8l6 6M8.5 19.5H20'),
  brush: fine('M19.5 4.5a1.7 1.7 0 0 0-2.4 0L10 11.6l2.4 2.4 7.1-7.1a1.7 1.7 0 0 0 0-2.4M10 11.6c-2.2 0-3.5 1.4-3.5 3.4 0 1.7-.9 2.9-2.5 3.5 1.1 1 2.6 1.5 4.2 1.5 3.1 0 4.2-2.4 4.2-4.6'),
  'icon-upload': fine('M12 15.5V4.5M7.5 9 12 4.5 16.5 9M4.5 15v2.5a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V15'),
  chev: fine('M9.5 6l6 6-6 6'),
  close: fine('M6.5 6.5l11 11M17.5 6.5l-11 11'),
  help: fine('M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 0 0 0-17M9.8 9.5a2.3 2.3 0 1 1 3.4 2c-.8.5-1.2 1-1.2 1.8v.4M12 16.7v.1'),
};
