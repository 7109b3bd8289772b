// The collage of extension assets: sections by category, cards cover-fitted above captions.

const CH_FONT = '"PingFang SC", "Microsoft YaHei", "Noto Sans SC", system-ui, sans-serif';

function chRoundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
}

function chFitText(ctx, text, max) {
  let t = text;
  while (t.length > 1 && ctx.measureText(t).width > max) t = t.slice(0, -1);
  return t === text ? t : `${t.slice(0, -1)}…`;
}

/** The collage PNG of the given items ({ shot, record }); at least two are needed. */
async function chComposeShotsCollage(entries) {
  if (entries.length < 2) throw new Error('至少需要 2 张扩展资产才能拼图');
  const items = entries.map((e) => ({ ...e, category: CL.shotCategory(e.shot) }));
  const layout = CL.collageLayout(items);
  const images = await Promise.all(items.map((it) => chLoadImage(it.record.url)));
  const byItem = new Map(items.map((it, i) => [it, images[i]]));
  const C = CL.CHARACTER_COLLAGE;
  const { canvas, ctx } = chCanvasOf(layout.width, layout.height);
  ctx.fillStyle = '#f6f7f9';
  ctx.fillRect(0, 0, layout.width, layout.height);
  for (const sec of layout.sections) {
    ctx.fillStyle = '#18181b';
    chRoundRect(ctx, C.padX, sec.top + 9, 5, 24, 2.5);
    ctx.fill();
    ctx.font = `600 26px ${CH_FONT}`;
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    const labelX = C.padX + 15;
    const lineY = sec.top + 21;
    ctx.fillText(sec.label, labelX, lineY);
    const labelW = ctx.measureText(sec.label).width;
    ctx.font = `500 17px ${CH_FONT}`;
    const pill = `${sec.items.length} 张`;
    const pillW = ctx.measureText(pill).width + 20;
    const pillX = labelX + labelW + 14;
    ctx.fillStyle = '#e4e4e7';
    chRoundRect(ctx, pillX, lineY - 13, pillW, 26, 13);
    ctx.fill();
    ctx.fillStyle = '#52525b';
    ctx.fillText(pill, pillX + 10, lineY);
    const ruleX = pillX + pillW + 24;
    const right = C.padX + C.content;
    if (ruleX < right - 20) {
      ctx.strokeStyle = '#e4e4e7';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(ruleX, lineY);
      ctx.lineTo(right, lineY);
      ctx.stroke();
    }
    for (const cell of sec.cells) {
      const image = byItem.get(cell.item);
      ctx.save();
      chRoundRect(ctx, cell.x, cell.y, cell.w, cell.h, C.radius);
      ctx.fillStyle = '#ffffff';
      ctx.fill();
      ctx.clip();
      const scale = Math.max(cell.w / image.naturalWidth, cell.imageH / image.naturalHeight);
      const sw = cell.w / scale;
      const sh = cell.imageH / scale;
      ctx.drawImage(image, (image.naturalWidth - sw) / 2, (image.naturalHeight - sh) / 2, sw, sh, cell.x, cell.y, cell.w, cell.imageH);
      ctx.fillStyle = '#f0f1f4';
      ctx.fillRect(cell.x, cell.y + cell.imageH, cell.w, 1);
      ctx.restore();
      ctx.strokeStyle = '#e2e5ec';
      ctx.lineWidth = 1.5;
      chRoundRect(ctx, cell.x, cell.y, cell.w, cell.h, C.radius);
      ctx.stroke();
      ctx.font = `500 18px ${CH_FONT}`;
      ctx.fillStyle = '#27272a';
      ctx.textAlign = 'center';
      const caption = CL.characterCut(cell.item.shot.title || '扩展资产', 18);
      ctx.fillText(chFitText(ctx, caption, cell.w - 20), cell.x + cell.w / 2, cell.y + cell.imageH + C.caption / 2);
      ctx.textAlign = 'left';
    }
  }
  return chPng(canvas, '拼图导出失败');
}

function chCollageEntries() {
  if (chRun.selectedBoard) return chPreviewShots().map(({ shot, image }) => ({ shot, record: CL.bestRecord(image) })).filter((e) => e.record);
  return CL.sortShots(chState.shots).map((shot) => ({ shot, record: CL.bestRecord(chState.images[shot.id]) })).filter((e) => e.record);
}

async function chExportCollage() {
  if (chRun.busy) { chToast('图片正在生成中，请等待生成结束'); return; }
  if (chRun.exporting) return;
  const entries = chCollageEntries();
  if (entries.length < 2) { chToast('至少需要 2 张扩展资产才能拼图'); return; }
  chRun.exporting = true;
  chRender();
  try {
    chDownload(await chComposeShotsCollage(entries), '角色扩展拼图.png', '角色扩展拼图已导出');
  } catch (error) {
    chToast(error?.message || '拼图导出失败，请重试');
  } finally {
    chRun.exporting = false;
    chRender();
  }
}
