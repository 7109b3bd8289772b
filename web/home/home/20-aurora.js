// The aurora behind the start page's hero: one WebGL 2 fragment shader drawing a glowing band
// that bends towards the pointer. Frames run only while the page is shown, the band is in
// view, the tab is visible and the context is alive; anything that fails leaves the static
// background (`is-fallback`).

const AURORA_VERTEX_SHADER = `#version 300 es
in vec2 aPosition;
void main() { gl_Position = vec4(aPosition, 0.0, 1.0); }
`;

const AURORA_FRAGMENT_SHADER = `#version 300 es
precision highp float;
uniform vec2 uResolution;
uniform float uTime;
uniform vec3 uStops[${AURORA_MAX_STOPS}];
uniform int uStopCount;
uniform float uAmplitude;
uniform float uBlend;
uniform float uHeight;
uniform float uScale;
uniform float uGlow;
uniform float uBrightness;
uniform int uLayers;
uniform float uFlip;
uniform vec3 uPointer;
uniform float uReveal;
uniform float uOpacity;
out vec4 fragColor;

vec3 permute(vec3 x) { return mod(((x * 34.0) + 1.0) * x, 289.0); }

float snoise(vec2 v) {
  const vec4 C = vec4(0.211324865405187, 0.366025403784439, -0.577350269189626, 0.024390243902439);
  vec2 i = floor(v + dot(v, C.yy));
  vec2 x0 = v - i + dot(i, C.xx);
  vec2 i1 = (x0.x > x0.y) ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
  vec4 x12 = x0.xyxy + C.xxzz;
  x12.xy -= i1;
  i = mod(i, 289.0);
  vec3 p = permute(permute(i.y + vec3(0.0, i1.y, 1.0)) + i.x + vec3(0.0, i1.x, 1.0));
  vec3 m = max(0.5 - vec3(dot(x0, x0), dot(x12.xy, x12.xy), dot(x12.zw, x12.zw)), 0.0);
  m = m * m;
  m = m * m;
  vec3 x = 2.0 * fract(p * C.www) - 1.0;
  vec3 h = abs(x) - 0.5;
  vec3 ox = floor(x + 0.5);
  vec3 a0 = x - ox;
  m *= 1.79284291400159 - 0.85373472095314 * (a0 * a0 + h * h);
  vec3 g;
  g.x = a0.x * x0.x + h.x * x0.y;
  g.yz = a0.yz * x12.xz + h.yz * x12.yw;
  return 130.0 * dot(m, g);
}

float smoother(float e0, float e1, float x) {
  float t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}

vec3 oklchToSrgb(vec3 lch) {
  float a = lch.y * cos(lch.z);
  float b = lch.y * sin(lch.z);
  float l_ = lch.x + 0.3963377774 * a + 0.2158037573 * b;
  float m_ = lch.x - 0.1055613458 * a - 0.0638541728 * b;
  float s_ = lch.x - 0.0894841775 * a - 1.2914855480 * b;
  float l = l_ * l_ * l_;
  float m = m_ * m_ * m_;
  float s = s_ * s_ * s_;
  vec3 lin = vec3(
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
  lin = clamp(lin, 0.0, 1.0);
  vec3 srgb = mix(lin * 12.92, 1.055 * pow(lin, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, lin));
  return clamp(srgb, 0.0, 1.0);
}

vec3 ramp(float t) {
  if (uStopCount < 2) return oklchToSrgb(uStops[0]);
  float pos = t * float(uStopCount - 1);
  int i = int(clamp(floor(pos), 0.0, float(uStopCount - 2)));
  float f = clamp(pos - float(i), 0.0, 1.0);
  f = f * f * (3.0 - 2.0 * f);
  return oklchToSrgb(mix(uStops[i], uStops[i + 1], f));
}

float hash(vec2 p) {
  vec2 q = fract(p * vec2(123.34, 456.21));
  q += dot(q, q + 45.32);
  return fract(q.x * q.y);
}

void main() {
  float W = uResolution.x;
  float H = uResolution.y;
  vec2 frag = gl_FragCoord.xy;
  float y = 1.0 - frag.y / H;
  if (uFlip > 0.5) y = 1.0 - y;
  float u = frag.x / W;
  float X = (frag.x - W * 0.5) / H;
  float dx = (X - uPointer.x) / 0.38;
  float reach = uPointer.z * exp(-dx * dx);
  float eased = 1.0 - pow(1.0 - uReveal, 3.0);
  vec3 glowColor = vec3(0.0);
  float cover = 0.0;
  for (int k = 0; k < ${AURORA_MAX_LAYERS}; k++) {
    if (k >= uLayers) break;
    float fk = float(k);
    float seed = 13.7 * fk;
    float pace = uTime * (1.0 - 0.18 * fk);
    float warp = snoise(vec2(0.45 * uScale * X + 0.02 * pace + seed, 0.05 * pace + seed));
    float wave = 0.72 * snoise(vec2(0.75 * uScale * X + 0.35 * warp - 0.03 * pace + seed, 0.07 * pace - seed))
      + 0.28 * snoise(vec2(1.6 * uScale * X + 0.5 * warp + 0.04 * pace - seed, 0.1 * pace + 0.5 * seed));
    float hem = uHeight + 0.07 * fk + 0.15 * uAmplitude * wave + 0.08 * reach * (k > 0 ? 0.4 : 1.0);
    hem = mix(-0.25, hem, eased);
    float soft = (0.04 + 0.16 * uBlend) * (1.0 + 0.9 * fk);
    float rise = hem - y;
    float body = pow(smoother(-soft - 0.14 * uGlow, 0.26 + 0.6 * soft, rise), 1.5 + 0.6 * uGlow);
    float lobes = 0.86 + 0.14 * snoise(vec2(0.9 * uScale * X - 0.025 * pace + seed, 0.3 * y + 0.04 * pace));
    float alpha = body * lobes * (k == 0 ? 1.0 : 0.32 / fk);
    alpha = clamp(alpha * (1.0 + 0.25 * reach * smoother(0.9, 0.0, abs(y - hem))), 0.0, 1.0);
    vec3 tint = ramp(u + 0.05 * sin(0.08 * pace + 2.3 * fk) + 0.1 * fk + 0.05 * max(rise, 0.0));
    glowColor = 1.0 - (1.0 - glowColor) * (1.0 - tint * alpha);
    cover = 1.0 - (1.0 - cover) * (1.0 - alpha);
  }
  float fade = smoother(0.0, 0.7, eased) * uOpacity;
  float strength = clamp(uBrightness, 0.0, 2.0);
  glowColor *= fade * min(strength, 1.0);
  cover *= fade * min(strength, 1.0);
  glowColor = 1.0 - pow(1.0 - glowColor, vec3(max(strength, 1.0)));
  float dither = (hash(frag) - 0.5) / 255.0;
  fragColor = vec4(glowColor + dither, clamp(cover + dither, 0.0, 1.0));
}
`;

const AURORA_UNIFORMS = ['uResolution', 'uTime', 'uStops', 'uStopCount', 'uAmplitude', 'uBlend', 'uHeight', 'uScale',
  'uGlow', 'uBrightness', 'uLayers', 'uFlip', 'uPointer', 'uReveal', 'uOpacity'];

/** A CSS colour as [r, g, b] in 0..1, read by painting it into a 1 × 1 canvas. */
function auroraParseColor(color) {
  let context = null;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    context = canvas.getContext('2d', { willReadFrequently: true });
  } catch (_) {
    context = null;
  }
  if (!context) return [0.48, 1, 0.4];
  context.fillStyle = '#000';
  context.fillStyle = color;
  context.fillRect(0, 0, 1, 1);
  const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
  return [r / 255, g / 255, b / 255];
}

const auroraReducedMotion = () => {
  try { return window.matchMedia('(prefers-reduced-motion: reduce)').matches; } catch (_) { return false; }
};

/**
 * Mounts the aurora on `container` / `canvas`; returns { setActive(on), resize() }. Without
 * WebGL 2 or with a shader that does not build, the container shows its static background.
 */
function mountAuroraBackground(container, canvas, options = {}) {
  const inert = Object.freeze({ setActive() {}, resize() {}, frames: () => 0 });
  const fallBack = () => {
    container?.classList?.add('is-fallback');
    return inert;
  };
  if (!container || !canvas) return fallBack();
  const o = auroraOptions(options);
  let gl = null;
  try {
    gl = canvas.getContext('webgl2', { alpha: true, premultipliedAlpha: true, antialias: false, depth: false, stencil: false });
  } catch (_) {
    gl = null;
  }
  if (!gl) return fallBack();

  const stops = auroraStopsToOklch(o.colorStops.map(auroraParseColor));
  const stopData = new Float32Array(AURORA_MAX_STOPS * 3);
  stops.forEach((s, i) => stopData.set(s, i * 3));

  let resources = null;
  function createResources() {
    const compile = (type, source) => {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, source);
      gl.compileShader(shader);
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
        gl.deleteShader(shader);
        return null;
      }
      return shader;
    };
    const vertex = compile(gl.VERTEX_SHADER, AURORA_VERTEX_SHADER);
    const fragment = compile(gl.FRAGMENT_SHADER, AURORA_FRAGMENT_SHADER);
    if (!vertex || !fragment) return null;
    const program = gl.createProgram();
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.bindAttribLocation(program, 0, 'aPosition');
    gl.linkProgram(program);
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      gl.deleteProgram(program);
      return null;
    }
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    const uniforms = {};
    for (const name of AURORA_UNIFORMS) uniforms[name] = gl.getUniformLocation(program, name);
    return { program, buffer, vao, uniforms };
  }
  resources = createResources();
  if (!resources) return fallBack();

  const reduced = auroraReducedMotion();
  const state = {
    clock: 0, px: 0, py: 0.5, reach: 0, reveal: o.intro && !reduced ? 0 : 1,
    active: false, inView: true, lost: false, pointer: null, inside: false,
  };
  let frame = 0;
  let last = null;
  let frames = 0;

  function draw() {
    if (!resources || state.lost) return;
    const { uniforms: u } = resources;
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.useProgram(resources.program);
    gl.bindVertexArray(resources.vao);
    gl.uniform2f(u.uResolution, canvas.width, canvas.height);
    gl.uniform1f(u.uTime, state.clock);
    gl.uniform3fv(u.uStops, stopData);
    gl.uniform1i(u.uStopCount, stops.length);
    gl.uniform1f(u.uAmplitude, o.amplitude);
    gl.uniform1f(u.uBlend, o.blend);
    gl.uniform1f(u.uHeight, o.height);
    gl.uniform1f(u.uScale, o.scale);
    gl.uniform1f(u.uGlow, o.glow);
    gl.uniform1f(u.uBrightness, o.brightness);
    gl.uniform1i(u.uLayers, o.layers);
    gl.uniform1f(u.uFlip, o.direction === 'bottom' ? 1 : 0);
    gl.uniform3f(u.uPointer, state.px, state.py, state.reach);
    gl.uniform1f(u.uReveal, state.reveal);
    gl.uniform1f(u.uOpacity, o.opacity);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    frames += 1;
  }

  const running = () => state.active && state.inView && !state.lost && document.visibilityState !== 'hidden';

  function tick(now) {
    frame = 0;
    if (!running()) { last = null; return; }
    const dt = auroraFrameDelta(now, last);
    last = now;
    if (auroraReducedMotion()) {
      state.reveal = 1;
      draw();
      return;
    }
    state.clock += dt * o.speed;
    const engaged = o.mouseInteraction && state.inside && state.pointer;
    ({ px: state.px, py: state.py, reach: state.reach } = auroraPointerStep(state, dt, engaged ? state.pointer : null));
    state.reveal = Math.min(1, state.reveal + dt / AURORA_INTRO_SECONDS);
    draw();
    frame = requestAnimationFrame(tick);
  }

  function wake() {
    if (frame || !running()) return;
    frame = requestAnimationFrame(tick);
  }
  function sleep() {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    last = null;
  }

  function resize() {
    if (state.lost) return;
    const size = auroraCanvasSize(container.clientWidth, container.clientHeight, window.devicePixelRatio);
    if (canvas.width !== size.width) canvas.width = size.width;
    if (canvas.height !== size.height) canvas.height = size.height;
    if (state.active) {
      draw();
      wake();
    }
  }

  function pointerTarget(event, rect) {
    const height = rect.height || 1;
    const x = (event.clientX - rect.left - rect.width / 2) / height;
    let y = (event.clientY - rect.top) / height;
    if (o.direction === 'bottom') y = 1 - y;
    return { x, y };
  }
  function onPointerMove(event) {
    if (!state.active || !state.inView) return;
    const rect = container.getBoundingClientRect();
    const inside = event.clientX >= rect.left && event.clientX <= rect.right && event.clientY >= rect.top && event.clientY <= rect.bottom;
    state.pointer = pointerTarget(event, rect);
    if (inside && !state.inside) {
      state.px = state.pointer.x;
      state.py = state.pointer.y;
    }
    state.inside = inside;
  }
  function onDocumentOut(event) {
    if (!event.relatedTarget) state.inside = false;
  }
  function onVisibility() {
    last = null;
    if (document.visibilityState === 'hidden') sleep();
    else wake();
  }

  canvas.addEventListener('webglcontextlost', (event) => {
    event.preventDefault();
    state.lost = true;
    resources = null;
    sleep();
  });
  canvas.addEventListener('webglcontextrestored', () => {
    state.lost = false;
    resources = createResources();
    if (!resources) {
      container.classList.add('is-fallback');
      state.active = false;
      return;
    }
    resize();
  });

  let viewObserver = null;
  if (typeof IntersectionObserver === 'function') {
    viewObserver = new IntersectionObserver((entries) => {
      const entry = entries[entries.length - 1];
      state.inView = entry.isIntersecting;
      if (state.inView) { last = null; wake(); } else sleep();
    }, { root: container.closest('.home-page'), threshold: 0.01 });
  }
  const sizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(() => { if (state.active) resize(); }) : null;

  function setActive(on) {
    const next = Boolean(on);
    if (next === state.active) return;
    state.active = next;
    if (next) {
      document.addEventListener('visibilitychange', onVisibility);
      window.addEventListener('pointermove', onPointerMove, { passive: true });
      document.addEventListener('mouseout', onDocumentOut, { passive: true });
      viewObserver?.observe(container);
      sizeObserver?.observe(container);
      last = null;
      requestAnimationFrame(() => { if (state.active) resize(); });
    } else {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('pointermove', onPointerMove);
      document.removeEventListener('mouseout', onDocumentOut);
      viewObserver?.disconnect();
      sizeObserver?.disconnect();
      state.inside = false;
      sleep();
    }
  }

  return Object.freeze({ setActive, resize, frames: () => frames });
}
