// The image-to-image page's description box as a mention editor over its reference slots.

function otBindMention(t) {
  const box = t.controls && t.controls.text;
  if (!box || typeof bindMentionPrompt !== 'function') return;
  const refresh = bindMentionPrompt(box, () => t.slots
    .map((slot, index) => ({ slot: index + 1, label: slot.label, thumb: t.urls[slot.id] || '', filled: Boolean(t.files[slot.id]) }))
    .filter((ref) => ref.filled));
  t.mentionRefresh = refresh;
}
