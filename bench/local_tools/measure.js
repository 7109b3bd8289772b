// The local tools' in-page measurements, the same in headless Chromium and the WebKitGTK view.
// The body of an async function: `MODE` is set before it ("ours" or "bare"). A frame gap is
// the time between two animation frames; the longest gap is the longest the main thread was
// held. Answers one object of figures in milliseconds.
const IMAGE = 'bench-20mp.png';
const FRAMES = 90;
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))]; };
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

/** Runs `work` while recording animation-frame gaps; its time and the longest gap. */
async function watched(work) {
  let last = performance.now();
  let longest = 0;
  let on = true;
  const tick = (now) => { longest = Math.max(longest, now - last); last = now; if (on) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const start = performance.now();
  await work();
  const total = performance.now() - start;
  await nextFrame();
  on = false;
  longest = Math.max(longest, performance.now() - last);
  return { total, longest };
}

/** p95 of the frame intervals while `step(i)` runs once per frame. */
async function frames(step) {
  const times = [];
  for (let i = 0; i < FRAMES; i += 1) {
    step(i);
    times.push(await nextFrame());
  }
  const gaps = times.slice(1).map((t, i) => t - times[i]).slice(10);
  return p95(gaps);
}

const blob = await (await fetch(IMAGE)).blob();
const out = { mode: MODE };

if (MODE === 'ours') {
  try { localStorage.setItem('zentiro.start-on-home.v1', '0'); } catch (_) { /* none */ }
  const file = new File([blob], 'bench.png', { type: 'image/png' });
  if (!(await window.quorvelImageTools.color.receive(file))) throw new Error('the image did not load');
  await nextFrame();
  const slider = document.getElementById('color-exposure');
  out.sliderP95 = await frames((i) => {
    slider.value = String(((i * 7) % 100) - 50);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const save = await watched(() => ceFullPng());
  out.saveTotal = save.total;
  out.saveLongest = save.longest;

  // Brush: a 20 MP cut-out painted through the page's brush and canvas path.
  const w = ce.width;
  const h = ce.height;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none' });
  ctx.drawImage(bitmap, 0, 0);
  const source = ctx.getImageData(0, 0, w, h).data;
  const brush = CutoutLogic.createBrush({ width: w, height: h, initial: source, source });
  const data = new ImageData(brush.pixels, w, h);
  const put = (box) => { if (box) ctx.putImageData(data, 0, 0, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0); };
  const segments = [];
  let strokeMs = 0;
  for (let s = 0; s < 60; s += 1) {
    const y = 200 + s * 50;
    const t0 = performance.now();
    put(brush.begin(s % 3 === 2 ? 'restore' : 'erase', 120, { x: 300, y }));
    for (let x = 300; x < w - 300; x += 60) {
      const a = performance.now();
      put(brush.extend({ x, y: y + Math.sin(x / 300) * 40 }));
      segments.push(performance.now() - a);
    }
    brush.end();
    strokeMs = performance.now() - t0;
  }
  out.brushSegmentP95 = p95(segments);
  out.brushStrokeMs = strokeMs;
  const undo = performance.now();
  put(brush.undo());
  out.brushUndoMs = performance.now() - undo;
  const after = await watched(async () => { await ltCanvasPng(canvas); });
  out.brushExportLongest = after.longest;
} else {
  // The bare page: the same shader at the preview size each frame, then a full draw + toBlob.
  const canvas = document.getElementById('bare');
  const gl = canvas.getContext('webgl', { alpha: true, premultipliedAlpha: false, preserveDrawingBuffer: true });
  const bitmap = await createImageBitmap(blob, { imageOrientation: 'flipY', premultiplyAlpha: 'none' });
  const compile = (type, text) => { const s = gl.createShader(type); gl.shaderSource(s, text); gl.compileShader(s); return s; };
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl.VERTEX_SHADER, window.BARE_VERTEX));
  gl.attachShader(program, compile(gl.FRAGMENT_SHADER, window.BARE_FRAGMENT));
  gl.linkProgram(program);
  gl.useProgram(program);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
  const position = gl.getAttribLocation(program, 'position');
  gl.enableVertexAttribArray(position);
  gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
  gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
  for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
  for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, gl.LINEAR);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
  const exposure = gl.getUniformLocation(program, 'exposure');
  gl.uniform2f(gl.getUniformLocation(program, 'texel'), 1 / bitmap.width, 1 / bitmap.height);
  const draw = (w, h, value) => {
    canvas.width = w;
    canvas.height = h;
    gl.viewport(0, 0, w, h);
    gl.uniform1f(exposure, value);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
  };
  const scale = Math.min(1, 2048 / Math.max(bitmap.width, bitmap.height));
  const pw = Math.round(bitmap.width * scale);
  const ph = Math.round(bitmap.height * scale);
  draw(pw, ph, 0);
  out.sliderP95 = await frames((i) => draw(pw, ph, (((i * 7) % 100) - 50) / 100));
  const save = await watched(async () => {
    draw(bitmap.width, bitmap.height, 0.1);
    await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  });
  out.saveTotal = save.total;
  out.saveLongest = save.longest;
}
return out;
