// The cut-out editor without elements: the erase/restore painter over RGBA pixel arrays with
// its undo boxes, the stroke history rule, pruning of the kept results, the serial storage
// queue and the automatic save loop. Node loads this part alone.

const CutoutLogic = (function () {
  const MAX_RESULTS = 10;
  const UNDO_DEPTH = 50;
  const MIN_STEP = 0.2;
  const MAX_PIXELS = 40000000;
  const BRUSH_MIN = 5;
  const BRUSH_MAX = 200;
  const BRUSH_DEFAULT = 40;

  const clampBrush = (size) => Math.max(BRUSH_MIN, Math.min(BRUSH_MAX, Math.round(Number(size) || BRUSH_DEFAULT)));

  /** The box of segment a→b padded by radius + 2, clipped to the image; null when empty. */
  function segmentBox(a, b, radius, width, height) {
    const pad = radius + 2;
    const x0 = Math.max(0, Math.floor(Math.min(a.x, b.x) - pad));
    const y0 = Math.max(0, Math.floor(Math.min(a.y, b.y) - pad));
    const x1 = Math.min(width, Math.ceil(Math.max(a.x, b.x) + pad));
    const y1 = Math.min(height, Math.ceil(Math.max(a.y, b.y) + pad));
    if (x1 <= x0 || y1 <= y0) return null;
    return { x0, y0, x1, y1 };
  }

  const unionBox = (a, b) => (!a ? b : !b ? a : {
    x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1),
  });

  /**
   * Coverage of a round-capped line of `radius` from a to b at a pixel centre: 1 inside, 0
   * outside, a one-pixel soft edge between (the same in every browser, so a replay repaints
   * the same bits).
   */
  function coverage(px, py, a, b, radius) {
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const len2 = dx * dx + dy * dy;
    let t = len2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0;
    t = Math.max(0, Math.min(1, t));
    const qx = a.x + t * dx - px;
    const qy = a.y + t * dy - py;
    const d = Math.sqrt(qx * qx + qy * qy);
    return Math.max(0, Math.min(1, radius + 0.5 - d));
  }

  /**
   * Paints segment a→b of a stroke into `target` (RGBA, `width` × `height`): erase lowers alpha
   * by the coverage m; restore raises it towards the source's alpha and takes the source's
   * colour where alpha changes. Answers the changed box or null.
   */
  function paintSegment(target, source, width, height, mode, size, a, b) {
    const radius = size / 2;
    const box = segmentBox(a, b, radius, width, height);
    if (!box) return null;
    let changed = null;
    for (let y = box.y0; y < box.y1; y += 1) {
      for (let x = box.x0; x < box.x1; x += 1) {
        const m = coverage(x + 0.5, y + 0.5, a, b, radius);
        if (m <= 0) continue;
        const i = (y * width + x) * 4;
        const alpha = target[i + 3];
        let next;
        if (mode === 'restore') next = Math.round(alpha + Math.max(0, source[i + 3] - alpha) * m);
        else next = Math.round(alpha * (1 - m));
        if (next === alpha) continue;
        target[i + 3] = next;
        if (mode === 'restore') { target[i] = source[i]; target[i + 1] = source[i + 1]; target[i + 2] = source[i + 2]; }
        if (!changed) changed = { x0: x, y0: y, x1: x + 1, y1: y + 1 };
        else {
          if (x < changed.x0) changed.x0 = x;
          if (x + 1 > changed.x1) changed.x1 = x + 1;
          if (y < changed.y0) changed.y0 = y;
          if (y + 1 > changed.y1) changed.y1 = y + 1;
        }
      }
    }
    return changed;
  }

  /** Whether a pointer sample is far enough from the last point to paint (≥ 0.2 px). */
  const farEnough = (last, point) => Math.hypot(point.x - last.x, point.y - last.y) >= MIN_STEP;

  /** Paints a whole stroke (a dot at its first point, then each segment); the changed box. */
  function paintStroke(target, source, width, height, stroke) {
    const points = stroke.points || [];
    if (!points.length) return null;
    let box = paintSegment(target, source, width, height, stroke.mode, stroke.size, points[0], points[0]);
    for (let i = 1; i < points.length; i += 1) {
      box = unionBox(box, paintSegment(target, source, width, height, stroke.mode, stroke.size, points[i - 1], points[i]));
    }
    return box;
  }

  /** Every pixel a stroke can touch. */
  function strokeBox(stroke, width, height) {
    const points = stroke.points || [];
    let box = null;
    for (let i = 0; i < points.length; i += 1) box = unionBox(box, segmentBox(points[Math.max(0, i - 1)], points[i], stroke.size / 2, width, height));
    return box;
  }

  function copyBox(pixels, width, box) {
    const w = box.x1 - box.x0;
    const out = new Uint8ClampedArray(w * (box.y1 - box.y0) * 4);
    for (let y = box.y0; y < box.y1; y += 1) {
      out.set(pixels.subarray((y * width + box.x0) * 4, (y * width + box.x1) * 4), (y - box.y0) * w * 4);
    }
    return out;
  }

  function putBox(pixels, width, box, data) {
    const w = box.x1 - box.x0;
    for (let y = box.y0; y < box.y1; y += 1) {
      pixels.set(data.subarray((y - box.y0) * w * 4, (y - box.y0 + 1) * w * 4), (y * width + box.x0) * 4);
    }
  }

  /**
   * The brush over one result: `pixels` is what is shown, `initial` the cut-out and `source`
   * the source image (all RGBA of one size). Strokes beyond `position` are the redo tail.
   * Undo restores the box saved before a stroke instead of replaying all strokes; `shadow`
   * holds the image as it was before the stroke being drawn.
   */
  function createBrush({ width, height, initial, source, strokes = [], position = strokes.length }) {
    const pixels = new Uint8ClampedArray(initial);
    const b = { width, height, pixels, source, strokes: strokes.map(cleanStroke), position: Math.max(0, Math.min(position, strokes.length)), saved: new Map() };
    const floor = () => Math.max(0, b.strokes.length - UNDO_DEPTH);
    // Paints stroke i, keeping the box it covers as it was before when it can be undone.
    const apply = (i) => {
      const stroke = b.strokes[i];
      if (i >= floor()) {
        const box = strokeBox(stroke, width, height);
        if (box) b.saved.set(stroke, { box, before: copyBox(pixels, width, box) });
      }
      return paintStroke(pixels, source, width, height, stroke);
    };
    for (let i = 0; i < b.position; i += 1) apply(i);
    b.shadow = new Uint8ClampedArray(pixels);
    let live = null;

    return {
      get pixels() { return pixels; },
      get strokes() { return b.strokes; },
      get position() { return b.position; },
      get drawing() { return Boolean(live); },
      canUndo: () => b.position > floor(),
      canRedo: () => b.position < b.strokes.length,
      /** Starts a stroke and paints its first dot; the changed box. */
      begin(mode, size, point) {
        live = { mode: mode === 'restore' ? 'restore' : 'erase', size, points: [{ x: point.x, y: point.y }], box: null, changed: false };
        const box = paintSegment(pixels, source, width, height, live.mode, size, point, point);
        live.box = unionBox(live.box, segmentBox(point, point, size / 2, width, height));
        if (box) live.changed = true;
        return box;
      },
      /** Adds a point (skipped when too near the last); the changed box. */
      extend(point) {
        if (!live) return null;
        const last = live.points[live.points.length - 1];
        if (!farEnough(last, point)) return null;
        live.points.push({ x: point.x, y: point.y });
        live.box = unionBox(live.box, segmentBox(last, point, live.size / 2, width, height));
        const box = paintSegment(pixels, source, width, height, live.mode, live.size, last, point);
        if (box) live.changed = true;
        return box;
      },
      /** Ends the stroke; true when it changed something (and was recorded). */
      end() {
        const stroke = live;
        live = null;
        if (!stroke || !stroke.changed) return false;
        for (let i = b.position; i < b.strokes.length; i += 1) b.saved.delete(b.strokes[i]);
        b.strokes.length = b.position;
        const record = { mode: stroke.mode, size: stroke.size, points: stroke.points };
        b.strokes.push(record);
        b.position = b.strokes.length;
        if (stroke.box) {
          b.saved.set(record, { box: stroke.box, before: copyBox(b.shadow, width, stroke.box) });
          putBox(b.shadow, width, stroke.box, copyBox(pixels, width, stroke.box));
        }
        // Only the undoable strokes keep their boxes.
        const keepFrom = floor();
        for (let i = 0; i < keepFrom; i += 1) b.saved.delete(b.strokes[i]);
        return true;
      },
      /** One step back; the changed box or null. */
      undo() {
        if (!(b.position > floor())) return null;
        const stroke = b.strokes[b.position - 1];
        const saved = b.saved.get(stroke);
        b.position -= 1;
        if (!saved) {
          pixels.set(initial);
          for (let i = 0; i < b.position; i += 1) paintStroke(pixels, source, width, height, b.strokes[i]);
          b.shadow.set(pixels);
          return { x0: 0, y0: 0, x1: width, y1: height };
        }
        putBox(pixels, width, saved.box, saved.before);
        putBox(b.shadow, width, saved.box, saved.before);
        return saved.box;
      },
      /** One step forward (repaints that stroke); the changed box or null. */
      redo() {
        if (!(b.position < b.strokes.length)) return null;
        const stroke = b.strokes[b.position];
        apply(b.position);
        b.position += 1;
        const saved = b.saved.get(stroke);
        if (saved) putBox(b.shadow, width, saved.box, copyBox(pixels, width, saved.box));
        return saved ? saved.box : null;
      },
      /** Drops every stroke. */
      clear() {
        b.strokes = [];
        b.position = 0;
        b.saved.clear();
        pixels.set(initial);
        b.shadow.set(pixels);
      },
      /** The stored form: { strokes, position } or null without strokes. */
      repair: () => (b.strokes.length ? { strokes: b.strokes.map(cleanStroke), position: b.position } : null),
    };
  }

  function cleanStroke(stroke) {
    return {
      mode: stroke && stroke.mode === 'restore' ? 'restore' : 'erase',
      size: Number(stroke && stroke.size) || BRUSH_DEFAULT,
      points: Array.isArray(stroke && stroke.points) ? stroke.points.map((p) => ({ x: Number(p.x) || 0, y: Number(p.y) || 0 })) : [],
    };
  }

  /** A stored repair made safe: { strokes, position } or null. */
  function readRepair(repair) {
    if (!repair || !Array.isArray(repair.strokes) || !repair.strokes.length) return null;
    const strokes = repair.strokes.map(cleanStroke);
    const position = Math.max(0, Math.min(strokes.length, Math.round(Number(repair.position))));
    return { strokes, position: Number.isFinite(position) ? position : strokes.length };
  }

  const appliedStrokes = (item) => Boolean(item && item.repair && item.repair.position > 0);

  /**
   * Removes the oldest unselected results (the very first when all are selected) until at
   * most `max` are left; answers the removed ones (the list is changed in place).
   */
  function pruneResults(results, selectedId, max = MAX_RESULTS) {
    const removed = [];
    while (results.length > max) {
      let index = results.findIndex((item) => item.id !== selectedId);
      if (index < 0) index = 0;
      removed.push(...results.splice(index, 1));
    }
    return removed;
  }

  /** Writes run one after another in the order issued; a failed write does not stop the queue. */
  function createWriteQueue() {
    let tail = Promise.resolve();
    let pending = 0;
    return {
      get pending() { return pending; },
      push(write) {
        pending += 1;
        const run = tail.then(write);
        tail = run.then(() => {}, () => {}).finally(() => { pending -= 1; });
        return run;
      },
      idle: () => tail,
    };
  }

  /**
   * The automatic save of one item, always of its newest blob: `post(blob, filename)` answers
   * the saved name, `remove(filename)` deletes an output, `persist(item)` stores the item,
   * `live(item)` says whether it is still listed. Resolves the output name or null.
   */
  function saveAsset(item, blob, { post, remove, persist, live, onError }) {
    if (!live(item)) return Promise.resolve(null);
    item.pendingAssetBlob = blob;
    if (item.assetSaving) return item.assetSaving;
    const loop = (async () => {
      let name = null;
      try {
        while (item.pendingAssetBlob) {
          const next = item.pendingAssetBlob;
          item.pendingAssetBlob = null;
          const saved = await post(next, item.assetFilename || null);
          if (!live(item)) {
            // Removed while saving: the output it just made goes too.
            if (saved) await remove(saved).catch(() => {});
            return null;
          }
          item.assetFilename = saved;
          item.assetSaved = true;
          name = saved;
          await persist(item);
        }
        return name;
      } catch (error) {
        item.pendingAssetBlob = null;
        onError?.(error, item);
        return null;
      } finally {
        item.assetSaving = null;
      }
    })();
    item.assetSaving = loop;
    return loop;
  }

  /** A stored record as it is read back: null unless it has its file and blob. */
  function readRecord(record) {
    if (!record || typeof record.id !== 'string' || !record.file || !record.blob) return null;
    return {
      id: record.id,
      created: Number(record.created) || 0,
      blob: record.blob,
      file: record.file,
      repair: readRepair(record.repair),
      thumb: typeof record.thumb === 'string' ? record.thumb : '',
      assetSaved: Boolean(record.assetSaved),
      assetFilename: typeof record.assetFilename === 'string' ? record.assetFilename : null,
    };
  }

  /** The record written to storage (no in-memory fields). */
  const recordOf = (item) => ({
    id: item.id, created: item.created, blob: item.blob, file: item.file, repair: item.repair ? readRepair(item.repair) : null,
    thumb: item.thumb || '', assetSaved: Boolean(item.assetSaved), assetFilename: item.assetFilename || null,
  });

  return Object.freeze({
    MAX_RESULTS, UNDO_DEPTH, MIN_STEP, MAX_PIXELS, BRUSH_MIN, BRUSH_MAX, BRUSH_DEFAULT,
    clampBrush, segmentBox, strokeBox, coverage, paintSegment, paintStroke, farEnough, createBrush, readRepair, appliedStrokes,
    pruneResults, createWriteQueue, saveAsset, readRecord, recordOf,
  });
})();
if (typeof window !== 'undefined') window.CutoutLogic = CutoutLogic;
