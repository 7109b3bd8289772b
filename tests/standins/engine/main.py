#!/usr/bin/env python3
"""Quorvel stand-in engine: a small test double of the ComfyUI image engine.

It answers the HTTP and WebSocket operations the Quorvel backend uses, "runs" a
submitted graph (progress, preview frames, real PNG files carrying the same
text chunks as engine output) and can be scripted to misbehave. It is a test
and demo aid, not an engine: every picture is a gradient with the first words
of the prompt and a "stand-in engine" label on it.

Run it with Debian's interpreter (aiohttp and Pillow come from Debian packages):

    /usr/bin/python3 main.py --listen 127.0.0.1 --port 18888 \\
        [--output-directory DIR] [--extra-model-paths-config FILE] \\
        [--base-directory DIR] [--input-directory DIR]

Folders, as the real engine lays them out: `input`, `temp` and
`models/<folder>` live under the base folder (this script's folder unless
--base-directory is given); the output folder defaults to `<base>/output`.
--extra-model-paths-config adds model roots (JSON, or the simple YAML form).
Other arguments are accepted and ignored.

Engine routes: GET /system_stats, GET /queue, POST /prompt, POST /upload/image,
GET /history, GET /history/<id>, POST /api/jobs/<id>/cancel, POST /interrupt,
POST /queue ({"delete": [ids]} or {"clear": true} for pending jobs), GET /view,
GET /ws?clientId=<id>, GET /internal/logs/raw, POST /free, GET /models,
GET /models/<folder>.

POST /prompt checks what the engine checks, with its error shapes: a prompt_id that is not a
lower-case UUID (invalid_prompt_id), a node without a class or of a class the engine lacks
(missing_node_type), no output node (prompt_no_outputs); then every node an output depends
on, through the catalogue (catalogue.py): required inputs, link output slots and types,
value conversions and bounds, list values and model files, the image loaders' files, and
dependency cycles. A graph some of whose outputs pass is queued with those and answered with
the others' node_errors, as the engine does.

GET /models/<folder> lists as the engine does: its own folders only the files with the
extensions it loads (.ckpt .pt .pt2 .bin .pth .safetensors .pkl .sft), models/unet within
diffusion_models and models/clip within text_encoders (/models/unet and /models/clip are not
folders: 404); every other folder below models/ stands for a plugin's folder.

Control routes for tests (never delayed, never hung, not counted):

    GET  /__standin/script    the current script, every field present
    POST /__standin/script    a JSON object merged into the script; null puts a
                              field back to its default; an unknown field or a
                              bad value answers 400 and changes nothing
    GET  /__standin/requests  {"METHOD /route": count} of engine requests, routes
                              as registered, e.g. "GET /history/{prompt_id}";
                              unknown paths are counted under their own path
    GET  /__standin/connections  {"opened": count} of connections that carried
                              engine requests
    GET  /__standin/sockets   {"clients": [ids]}: the client ids with a WebSocket open
    POST /__standin/drop-connections  closes every open connection that carried
                              engine requests, as an engine closing idle ones does
    POST /__standin/reset     script back to its start state, counts and history
                              cleared, queued jobs dropped, a running job
                              abandoned without a history entry (answered once
                              it has ended)

Script fields (defaults in DEFAULT_SCRIPT):

    startup_delay       seconds to wait before binding; only useful in the
                        start scenario (nothing listens before binding)
    system_stats_delay  seconds /system_stats waits before answering
    hang                true: engine routes accept the request and do not answer
                        while it stays true (WebSocket upgrades included)
    refuse_prompt       a node_errors object; while set, POST /prompt answers
                        400 with it
    fail_node           node id; a job reaching it ends with execution_error
    fail_message        exception_message of that failure
    fail_type           exception_type of that failure
    drop_ws             N: close the submitting client's WebSocket after the
                        job's Nth progress message (once per job)
    history_delay       seconds a finished job's history entry stays absent
    output_mode         "rgb" | "rgba_opaque" | "rgba_transparent"
    step_delay          seconds before each progress step
    steps               progress steps per sampling node; null: the node's own
                        `steps` input (at most 30), else 8
    hold_after          N: a sampling node stops after its Nth progress step and
                        goes on once the field is null again (a test sees the job
                        running however slow the machine, then releases it)
    preview_format      "jpeg" | "png" for preview frames (sent only when the
                        submission's extra_data asks for a preview_method)
    queue_busy          true (or a prompt id text): /queue reports a fake
                        running entry
    accept_node_errors  a node_errors object; while set, POST /prompt queues the
                        job and still answers it (as the engine does when only
                        some outputs failed validation)
    echo_prompt_id      a text; while set, POST /prompt answers this prompt_id
                        instead of the submitted one (the job runs under it)
    prompt_reply_delay  seconds POST /prompt waits after queuing the job
    comfyui_version     the version /system_stats reports
    hidden_models       model names ("flux/x.safetensors") left out of every
                        /models/<folder> list and of the lists a graph is checked
                        against: an engine that has not reloaded its lists
    strict_models       true: POST /prompt also refuses a loader input of any
                        class (plugins' loaders included) naming a model file
                        that is not in its folders' lists (value_not_in_list)

The environment variable QUORVEL_STANDIN_SCENARIO may name a JSON file; its
object is merged into the defaults at start and is what a reset returns to.
"""

import argparse
import asyncio
import collections
import json
import os
import random
import re
import signal
import struct
import sys
import time
import traceback
import uuid
import weakref
import zlib
from datetime import datetime, timezone
from io import BytesIO
from pathlib import Path

from aiohttp import WSCloseCode, web
from PIL import Image, ImageDraw, ImageFont, ImageOps
from PIL.PngImagePlugin import PngInfo

HERE = Path(__file__).resolve().parent

DEFAULT_SCRIPT = {
    "startup_delay": 0,
    "system_stats_delay": 0,
    "hang": False,
    "refuse_prompt": None,
    "fail_node": None,
    "fail_message": "Allocation on device 0 would exceed allowed memory. (out of memory)\n"
                    "Currently allocated     : 7.61 GiB\n"
                    "Requested               : 1.50 GiB\n"
                    "Device limit            : 8.00 GiB",
    "fail_type": "torch.OutOfMemoryError",
    "drop_ws": None,
    "history_delay": 0,
    "output_mode": "rgb",
    "step_delay": 0.1,
    "steps": None,
    "hold_after": None,
    "preview_format": "jpeg",
    "queue_busy": False,
    "accept_node_errors": None,
    "echo_prompt_id": None,
    "prompt_reply_delay": 0,
    "comfyui_version": "0.3.60",
    "hidden_models": [],
    "strict_models": False,
}
OUTPUT_MODES = ("rgb", "rgba_opaque", "rgba_transparent")
BUSY_PROMPT_ID = "00000000-0000-4000-8000-000000000000"

# The engine's own model folders: the folders below models/ each one reads and the file
# extensions it lists ("models/unet" and "models/clip" are read as diffusion_models and
# text_encoders, which is all those two names are to the engine). Folders plugins register
# (SEEDVR2, ultralytics, ...) are whatever folders sit below models/; they list PLUGIN_EXTENSIONS.
MODEL_EXTENSIONS = {".ckpt", ".pt", ".pt2", ".bin", ".pth", ".safetensors", ".pkl", ".sft"}
CORE_FOLDERS = {
    "checkpoints": (("checkpoints",), MODEL_EXTENSIONS),
    "configs": (("configs",), {".yaml"}),
    "loras": (("loras",), MODEL_EXTENSIONS),
    "vae": (("vae",), MODEL_EXTENSIONS),
    "text_encoders": (("text_encoders", "clip"), MODEL_EXTENSIONS),
    "diffusion_models": (("unet", "diffusion_models"), MODEL_EXTENSIONS),
    "clip_vision": (("clip_vision",), MODEL_EXTENSIONS),
    "style_models": (("style_models",), MODEL_EXTENSIONS),
    "embeddings": (("embeddings",), MODEL_EXTENSIONS),
    "diffusers": (("diffusers",), set()),  # model folders, not files: lists none here
    "vae_approx": (("vae_approx",), MODEL_EXTENSIONS),
    "controlnet": (("controlnet", "t2i_adapter"), MODEL_EXTENSIONS),
    "gligen": (("gligen",), MODEL_EXTENSIONS),
    "upscale_models": (("upscale_models",), MODEL_EXTENSIONS),
    "latent_upscale_models": (("latent_upscale_models",), MODEL_EXTENSIONS),
    "hypernetworks": (("hypernetworks",), MODEL_EXTENSIONS),
    "photomaker": (("photomaker",), MODEL_EXTENSIONS),
    "classifiers": (("classifiers",), {""}),
    "model_patches": (("model_patches",), MODEL_EXTENSIONS),
    "audio_encoders": (("audio_encoders",), MODEL_EXTENSIONS),
}
LEGACY_FOLDERS = {"unet": "diffusion_models", "clip": "text_encoders"}
PLUGIN_EXTENSIONS = MODEL_EXTENSIONS | {".gguf", ".onnx"}
# Loader inputs naming a model file, and the folders whose lists hold it (strict_models).
LOADER_INPUT_FOLDERS = {
    "unet_name": ("diffusion_models",),
    "clip_name": ("text_encoders",),
    "clip_name1": ("text_encoders",),
    "clip_name2": ("text_encoders",),
    "clip_name3": ("text_encoders",),
    "vae_name": ("vae",),
    "lora_name": ("loras",),
    "ckpt_name": ("checkpoints",),
    "model_name": ("upscale_models", "ultralytics", "sam2", "grounding-dino"),
    "model": ("SEEDVR2",),
}

# Node classes that take a while and report progress (samplers, tiled upscalers).
PROGRESS_CLASS = re.compile(r"KSampler(?!Select)|^SamplerCustom|UltimateSDUpscale|Upscaler$|Detailer")
LATENT_CLASSES = ("EmptyLatentImage", "EmptySD3LatentImage")
TEXT_INPUTS = ("text", "prompt", "value", "positive", "text_g", "instruction")

FONT_FILES = (
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
)

LOG_LINES = collections.deque(maxlen=2000)


def log(text):
    """Print to stdout (the backend appends it to the engine log) and keep it for /internal/logs/raw."""
    for line in str(text).splitlines() or [""]:
        print(line, flush=True)
        LOG_LINES.append({"t": datetime.now(timezone.utc).isoformat(), "m": line + "\n"})


# The node classes the engine knows (catalogue.py); a main.py copied alone checks no classes.
try:
    from catalogue import Catalogue
    CATALOGUE = Catalogue.load()
except (ImportError, OSError, ValueError) as exc:
    CATALOGUE = None
    log(f"stand-in: no node catalogue ({exc}); node classes are not checked")


def now_ms():
    return int(time.time() * 1000)


def json_error(status, payload):
    return web.json_response(payload, status=status)


def is_output_class(class_type):
    if CATALOGUE:
        return CATALOGUE.is_output(class_type)
    return class_type in ("SaveImage", "PreviewImage") or "SaveImage" in str(class_type)


def node_title(node):
    """The title a node carries in its `_meta`, or None."""
    meta = node.get("_meta") if isinstance(node, dict) else None
    title = meta.get("title") if isinstance(meta, dict) else None
    return title if isinstance(title, str) and title else None


def is_canonical_uuid(value):
    """Whether `value` is a UUID written as the engine wants it: lower-case hex with hyphens."""
    try:
        return isinstance(value, str) and str(uuid.UUID(value)) == value
    except ValueError:
        return False


def is_link(value):
    return isinstance(value, list) and len(value) == 2 and isinstance(value[0], (str, int)) \
        and isinstance(value[1], int) and not isinstance(value[1], bool)


def as_int(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)) and value > 0:
        return int(value)
    return None


# ---------------------------------------------------------------- model paths

def _yaml_scalar(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        return text[1:-1]
    if text.lower() in ("true", "yes"):
        return True
    if text.lower() in ("false", "no"):
        return False
    return text


def parse_simple_yaml(text):
    """Two-level mapping with optional `|` blocks: all that model-path files use."""
    doc, section, block_key, block_indent = {}, None, None, 0
    for raw in text.splitlines():
        stripped = raw.strip()
        indent = len(raw) - len(raw.lstrip())
        if block_key is not None:
            if not stripped:
                continue
            if indent > block_indent:
                section[block_key] += stripped + "\n"
                continue
            block_key = None
        if not stripped or stripped.startswith("#"):
            continue
        key, sep, value = stripped.partition(":")
        if not sep:
            continue
        key = _yaml_scalar(key)
        value = re.sub(r"\s+#.*$", "", value).strip()
        if indent == 0:
            section = doc.setdefault(key, {})
        elif section is not None:
            if value in ("|", "|-", "|+", ">", ">-"):
                section[key], block_key, block_indent = "", key, indent
            else:
                section[key] = _yaml_scalar(value)
    return doc


def read_model_paths(config_file):
    """Folder name -> extra roots, in the order the engine searches them."""
    config_file = Path(config_file)
    text = config_file.read_text(encoding="utf-8")
    try:
        doc = json.loads(text)  # the backend writes JSON, which is valid YAML too
    except ValueError:
        doc = parse_simple_yaml(text)
    roots = {}
    for section in (doc or {}).values():
        if not isinstance(section, dict):
            continue
        base = section.get("base_path")
        base = Path(os.path.expandvars(os.path.expanduser(str(base)))) if base else config_file.parent
        if not base.is_absolute():
            base = config_file.parent / base
        first = section.get("is_default") in (True, "true", "True")
        for folder, value in section.items():
            if folder in ("base_path", "is_default") or not isinstance(value, str):
                continue
            for line in value.splitlines():
                line = line.strip()
                if line:
                    path = base / os.path.expandvars(os.path.expanduser(line))
                    entries = roots.setdefault(folder, [])
                    entries.insert(0, path) if first else entries.append(path)
    return roots


# ---------------------------------------------------------------- pictures

def load_font(size, text):
    wants_cjk = any(ord(ch) > 0x2E7F for ch in text)
    for path in FONT_FILES:
        if (wants_cjk or "dejavu" in path) and os.path.exists(path):
            try:
                return ImageFont.truetype(path, size)
            except OSError:
                continue
    return ImageFont.load_default()


# Characters of scripts written without spaces (CJK ideographs, kana, Hangul, full-width forms):
# a line may break before any of them.
CJK_CHAR = "\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef"
WRAP_UNITS = re.compile(f"[{CJK_CHAR}]|[^\\s{CJK_CHAR}]+|\\s+")


def wrap_text(draw, text, font, limit):
    """Lines of at most `limit` pixels: breaks at spaces, and between characters of scripts
    without spaces; a single word wider than the limit keeps its own line."""
    lines, line, space = [], "", False
    for unit in WRAP_UNITS.findall(text):
        if unit.isspace():
            space = True
            continue
        candidate = line + (" " if space and line else "") + unit
        space = False
        if not line or draw.textlength(candidate, font=font) <= limit:
            line = candidate
        else:
            lines.append(line)
            line = unit
    if line:
        lines.append(line)
    return lines


def render_picture(width, height, words, mode, index=0):
    """An honest placeholder: gradient, the prompt's first words, a stand-in label."""
    rnd = random.Random(zlib.crc32(f"{words}|{index}".encode("utf-8")))
    top = tuple(rnd.randrange(30, 150) for _ in range(3))
    bottom = tuple(rnd.randrange(110, 240) for _ in range(3))
    img = ImageOps.colorize(Image.linear_gradient("L").resize((width, height)), top, bottom)
    draw = ImageDraw.Draw(img)
    margin = max(4, min(width, height) // 16)
    font = load_font(max(10, min(width, height) // 12), words)
    y = margin
    for line in wrap_text(draw, words, font, width - 2 * margin)[:4]:
        draw.text((margin, y), line, font=font, fill=(255, 255, 255))
        box = draw.textbbox((margin, y), line, font=font)
        y = box[3] + margin // 2
    label_font = load_font(max(8, min(width, height) // 24), "")
    label = "stand-in engine"
    box = draw.textbbox((0, 0), label, font=label_font)
    draw.text((width - margin - (box[2] - box[0]), height - margin - (box[3] - box[1])), label,
              font=label_font, fill=(255, 255, 255))
    if mode == "rgba_opaque":
        img.putalpha(255)
    elif mode == "rgba_transparent":
        # An opaque card with a clear border and corners: what a cut-out result looks like.
        mask = Image.new("L", (width, height), 0)
        inset = margin // 2
        ImageDraw.Draw(mask).rounded_rectangle((inset, inset, width - 1 - inset, height - 1 - inset),
                                               radius=margin, fill=255)
        img.putalpha(mask)
    return img


def preview_frame(width, height, words, step, steps, fmt):
    """Binary preview message: event type 1 (preview image), format (1 JPEG, 2 PNG), image bytes."""
    small = render_picture(max(16, width // 8), max(16, height // 8), words, "rgb")
    small = Image.blend(Image.new("RGB", small.size, (60, 60, 60)), small, step / steps)
    out = BytesIO()
    if fmt == "png":
        small.save(out, "PNG")
        return struct.pack(">II", 1, 2) + out.getvalue()
    small.save(out, "JPEG", quality=80)
    return struct.pack(">II", 1, 1) + out.getvalue()


# ---------------------------------------------------------------- jobs

class Job:
    def __init__(self, number, prompt_id, graph, extra, client_id, outputs, order):
        self.number = number
        self.prompt_id = prompt_id
        self.graph = graph
        self.extra = extra
        self.client_id = client_id
        self.outputs = outputs  # output node ids
        self.order = order  # node ids to execute, dependencies first
        self.interrupt = asyncio.Event()
        self.abandoned = False
        self.current_node = None
        self.progress_sent = 0
        self.dropped = False

    def queue_item(self):
        return [self.number, self.prompt_id, self.graph, self.extra, self.outputs]


class ScriptedError(Exception):
    def __init__(self, message, type_name):
        super().__init__(message)
        self.type_name = type_name


class Engine:
    def __init__(self, args, start_script):
        self.start_script = start_script
        self.script = dict(start_script)
        self.base = Path(args.base_directory).resolve() if args.base_directory else HERE
        self.output_dir = Path(args.output_directory or self.base / "output").resolve()
        self.input_dir = Path(args.input_directory or self.base / "input").resolve()
        self.temp_dir = (self.base / "temp").resolve()
        self.models_dir = self.base / "models"
        self.extra_models = {}
        for group in args.extra_model_paths_config or []:
            for config_file in group:
                try:
                    for folder, paths in read_model_paths(config_file).items():
                        self.extra_models.setdefault(LEGACY_FOLDERS.get(folder, folder), []).extend(paths)
                    log(f"Adding extra search paths from {config_file}")
                except (OSError, ValueError) as exc:
                    log(f"Could not read extra model paths {config_file}: {exc}")
        for folder in (self.output_dir, self.input_dir, self.temp_dir, self.models_dir):
            folder.mkdir(parents=True, exist_ok=True)
        self.requests = collections.Counter()
        # Connections that carried engine requests: the open ones, and how many ever opened.
        self.connections = weakref.WeakSet()
        self.connection_count = 0
        self.history = {}  # prompt id -> (visible from, entry)
        self.pending = []
        self.running = None
        self.wakeup = asyncio.Event()
        self.stopping = asyncio.Event()
        self.sockets = {}  # client id -> set of WebSocketResponse
        self.closing = set()  # close tasks still running
        self.number = 0
        self.models_loaded = False

    # ---- messages

    def _targets(self, client_id):
        if client_id is None:  # a submission without a client id is announced to everyone
            return [ws for group in self.sockets.values() for ws in group]
        return list(self.sockets.get(client_id, ()))

    async def send(self, client_id, type_, data):
        text = json.dumps({"type": type_, "data": data})
        for ws in self._targets(client_id):
            try:
                await ws.send_str(text)
            except Exception:  # a socket closing under us is the client's business
                pass

    async def send_bytes(self, client_id, payload):
        for ws in self._targets(client_id):
            try:
                await ws.send_bytes(payload)
            except Exception:
                pass

    def status_data(self, sid=None):
        data = {"status": {"exec_info": {"queue_remaining": len(self.pending) + (1 if self.running else 0)}}}
        if sid is not None:
            data["sid"] = sid
        return data

    async def broadcast_status(self):
        for client_id in list(self.sockets):
            await self.send(client_id, "status", self.status_data())

    def close_later(self, ws):
        task = asyncio.create_task(asyncio.wait_for(ws.close(code=WSCloseCode.GOING_AWAY), 2))
        self.closing.add(task)
        task.add_done_callback(self.closing.discard)
        return task

    async def pause(self, seconds, job=None):
        """Sleep; True when the job was interrupted (or the engine is stopping) meanwhile."""
        event = job.interrupt if job else self.stopping
        if not seconds or float(seconds) <= 0:
            return event.is_set() or self.stopping.is_set()
        try:
            await asyncio.wait_for(event.wait(), float(seconds))
            return True
        except asyncio.TimeoutError:
            return self.stopping.is_set()

    # ---- graph reading

    def upstream(self, graph, start):
        """Node ids feeding `start`, nearest first (breadth-first), `start` included."""
        seen, queue = [start], collections.deque([start])
        while queue:
            for value in graph[queue.popleft()]["inputs"].values():
                if is_link(value) and str(value[0]) in graph and str(value[0]) not in seen:
                    seen.append(str(value[0]))
                    queue.append(str(value[0]))
        return seen

    def execution_order(self, graph, outputs):
        order = []

        def visit(node_id, path):
            if node_id in order or node_id in path:
                return
            for value in graph[node_id]["inputs"].values():
                if is_link(value):
                    visit(str(value[0]), path | {node_id})
            order.append(node_id)

        for node_id in outputs:
            visit(node_id, frozenset())
        return order

    def picture_facts(self, graph, output_node):
        """(width, height, batch, words) for the pictures of one output node."""
        nodes = self.upstream(graph, output_node)
        width = height = None
        batch = 1
        for node_id in nodes:
            node = graph[node_id]
            w, h = as_int(node["inputs"].get("width")), as_int(node["inputs"].get("height"))
            if node["class_type"] in LATENT_CLASSES or (w and h):
                width, height = w or 512, h or 512
                batch = min(as_int(node["inputs"].get("batch_size")) or 1, 8)
                break
        if width is None:
            for node_id in nodes:
                if graph[node_id]["class_type"] == "LoadImage":
                    size = self.input_image_size(graph[node_id]["inputs"].get("image"))
                    if size:
                        width, height = size
                        break
        exact = CATALOGUE.result_size(graph, output_node, self.input_image_size) if CATALOGUE else None
        if exact:
            width, height, batch = exact[0], exact[1], min(exact[2], 8)
        width, height = min(width or 512, 8192), min(height or 512, 8192)
        words = ""
        for node_id in nodes:
            for key in TEXT_INPUTS:
                value = graph[node_id]["inputs"].get(key)
                if isinstance(value, str) and value.strip():
                    words = " ".join(value.split()[:12])
                    break
            if words:
                break
        return width, height, batch, words or "(no prompt)"

    def input_image_size(self, name):
        if not isinstance(name, str):
            return None
        name = re.sub(r"\s*\[(input|output|temp)\]$", "", name)
        path = (self.input_dir / name).resolve()
        if not path.is_relative_to(self.input_dir):
            return None
        try:
            with Image.open(path) as img:
                return img.size
        except (OSError, ValueError):
            return None

    def validate(self, graph):
        """(order, outputs, node_errors) of the outputs that pass, or an error reply shaped like
        the engine's. As the engine does, a graph some of whose outputs pass is queued with
        those outputs and answered with the others' node_errors."""
        for node_id, node in graph.items():
            if not isinstance(node, dict) or "class_type" not in node:
                title = node_title(node)
                return self.prompt_error(
                    "missing_node_type",
                    f"Node '{title or f'ID #{node_id}'}' has no class_type. "
                    "The workflow may be corrupted or a custom node is missing.",
                    f"Node ID '#{node_id}'",
                    {"node_id": node_id, "class_type": None, "node_title": title or f"ID #{node_id}"})
            if not isinstance(node.get("inputs"), dict):
                return self.prompt_error("invalid_prompt",
                                         "Cannot execute because a node is missing the inputs property.",
                                         f"Node ID '#{node_id}'")
            if CATALOGUE and not CATALOGUE.knows(node["class_type"]):
                title = node_title(node) or str(node["class_type"])
                return self.prompt_error(
                    "missing_node_type", f"Node '{title}' not found. The custom node may not be installed.",
                    f"Node ID '#{node_id}'",
                    {"node_id": node_id, "class_type": node["class_type"], "node_title": title})
        outputs = [node_id for node_id, node in graph.items() if is_output_class(node["class_type"])]
        if not outputs:
            return self.prompt_error("prompt_no_outputs", "Prompt has no outputs", "")

        validated = {}  # node id -> list of errors ([] when valid, None while it is being checked)
        failed = set()
        node_errors, good, reasons = {}, [], []
        for output in outputs:
            if self.validate_node(graph, output, validated, failed, []):
                good.append(output)
                continue
            reasons.extend(f"{e['message']}: {e['details']}" for e in validated.get(output) or [])
            for node_id, errors in validated.items():
                if node_id in failed and errors:
                    entry = node_errors.setdefault(node_id, {"errors": errors, "dependent_outputs": [],
                                                             "class_type": graph[node_id]["class_type"]})
                    entry["dependent_outputs"].append(output)
        for node_id, entry in node_errors.items():
            for err in entry["errors"]:
                log(f"* {entry['class_type']} {node_id}:\n  - {err['message']}: {err['details']}")
        if not good:
            return json_error(400, {"error": {"type": "prompt_outputs_failed_validation",
                                              "message": "Prompt outputs failed validation",
                                              "details": "\n".join(reasons), "extra_info": {}},
                                    "node_errors": node_errors})
        return self.execution_order(graph, good), good, node_errors

    def validate_node(self, graph, node_id, validated, failed, path):
        """Checks one node and, through its links, everything it depends on, as the engine
        does; True when all of it passes. A node that depends on itself is a cycle: each node
        on it is refused with dependency_cycle."""
        if node_id in path:
            cycle = path[path.index(node_id):]
            shown = " -> ".join(f"{n} ({graph[n]['class_type']})" for n in cycle + [node_id])
            for member in cycle:
                validated[member] = [{"type": "dependency_cycle", "message": "Dependency cycle detected",
                                      "details": shown,
                                      "extra_info": {"node_id": member, "cycle_nodes": list(cycle)}}]
                failed.add(member)
            return False
        if node_id in validated and validated[node_id] is not None:
            return node_id not in failed
        node = graph[node_id]
        class_type = node["class_type"]
        inputs = node["inputs"]
        errors, valid = [], True
        declared = CATALOGUE.inputs(class_type) if CATALOGUE else {}
        required = CATALOGUE.required(class_type) if CATALOGUE else []
        validated[node_id] = None
        for name in list(declared) + [n for n in inputs if n not in declared]:
            if name not in inputs:
                if name in required:
                    errors.append({"type": "required_input_missing", "message": "Required input is missing",
                                   "details": name, "extra_info": {"input_name": name}})
                continue
            value = inputs[name]
            if isinstance(value, list) and not is_link(value):
                errors.append({"type": "bad_linked_input",
                               "message": "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                               "details": name, "extra_info": {"input_name": name, "received_value": value}})
                continue
            if is_link(value):
                source = str(value[0])
                fault = self.link_fault(graph, name, value)
                if fault:
                    errors.append(fault)
                    continue
                if CATALOGUE:
                    received = CATALOGUE.outputs(graph[source]["class_type"])[value[1]]
                    mismatch = CATALOGUE.link_error(class_type, name, received, value)
                    if mismatch:
                        errors.append(mismatch)
                        continue
                if not self.validate_node(graph, source, validated, failed, path + [node_id]):
                    valid = False
                    if node_id in failed:  # it is on a cycle found below
                        return False
                continue
            if CATALOGUE:
                error = CATALOGUE.value_error(class_type, name, value, self.model_names, self.input_file_exists)
                if error:
                    errors.append(error)
        if self.script["strict_models"]:
            errors.extend(self.loader_errors(node, errors))
        validated[node_id] = errors
        if errors or not valid:
            failed.add(node_id)
            return False
        return True

    @staticmethod
    def link_fault(graph, name, link):
        """The engine's exception text for a link to a node or output slot that is not there. The
        graph's node ids are texts, so a link naming its node by a number finds none."""
        source = graph.get(link[0]) if isinstance(link[0], str) else None
        if source is not None:
            outputs = CATALOGUE.outputs(source["class_type"]) if CATALOGUE else None
            if outputs is None or 0 <= link[1] < len(outputs):
                return None
            message, kind = "tuple index out of range", "IndexError"
        else:
            message, kind = str(KeyError(link[0])), "KeyError"
        return {"type": "exception_during_inner_validation", "message": "Exception when validating inner node",
                "details": message,
                "extra_info": {"input_name": name, "exception_message": message, "exception_type": kind,
                               "traceback": ["  File \"execution.py\", in validate_inputs\n"],
                               "linked_node": link}}

    def loader_errors(self, node, found):
        """strict_models: every loader input naming a model file must be in its folders'
        lists, whatever the class (inputs already refused are skipped)."""
        checked = {e.get("extra_info", {}).get("input_name") for e in found}
        declared = CATALOGUE.inputs(node["class_type"]) if CATALOGUE else {}
        errors = []
        for name, folders in LOADER_INPUT_FOLDERS.items():
            value = node["inputs"].get(name)
            if name in checked or "models" in declared.get(name, {}) or not isinstance(value, str) \
                    or Path(value).suffix.lower() not in PLUGIN_EXTENSIONS:
                continue
            offered = sorted({n for folder in folders for n in self.model_names(folder)})
            if value not in offered:
                shown = str(offered) if len(offered) <= 20 else f"(list of length {len(offered)})"
                errors.append({"type": "value_not_in_list", "message": "Value not in list",
                               "details": f"{name}: '{value}' not in {shown}",
                               "extra_info": {"input_name": name, "input_config": [offered] if len(offered) <= 20
                                              else None, "received_value": value}})
        return errors

    def input_file_exists(self, value):
        """A loader's image check: the named file must be in the input folder."""
        name = re.sub(r"\s*\[(input|output|temp)\]$", "", str(value))
        path = (self.input_dir / name).resolve()
        return path.is_relative_to(self.input_dir) and path.is_file()

    @staticmethod
    def prompt_error(type_, message, details, extra_info=None):
        log(f"invalid prompt: {message} {details}".rstrip())
        return json_error(400, {"error": {"type": type_, "message": message, "details": details,
                                          "extra_info": extra_info or {}}, "node_errors": {}})

    # ---- running

    async def worker(self):
        while True:
            while not self.pending:
                self.wakeup.clear()
                await self.wakeup.wait()
            job = self.pending.pop(0)
            self.running = job
            try:
                await self.run(job)
            except Exception:  # keep serving after a bug in the stand-in itself
                log(traceback.format_exc())
            finally:
                self.running = None
            await self.broadcast_status()

    async def run(self, job):
        pid, started = job.prompt_id, time.monotonic()
        messages, outputs, executed = [], {}, []

        async def emit(type_, data, record=False):
            if record:
                messages.append([type_, data])
            await self.send(job.client_id, type_, data)

        await emit("execution_start", {"prompt_id": pid, "timestamp": now_ms()}, record=True)
        await emit("execution_cached", {"nodes": [], "prompt_id": pid, "timestamp": now_ms()}, record=True)
        for node_id in job.order:
            node = job.graph[node_id]
            class_type = str(node["class_type"])
            if job.interrupt.is_set():
                return await self.interrupted(job, node_id, executed, messages, outputs, emit)
            job.current_node = node_id
            await emit("executing", {"node": node_id, "display_node": node_id, "prompt_id": pid})
            try:
                if self.script["fail_node"] is not None and str(self.script["fail_node"]) == node_id:
                    raise ScriptedError(str(self.script["fail_message"]), str(self.script["fail_type"]))
                if PROGRESS_CLASS.search(class_type) or as_int(node["inputs"].get("steps")):
                    if not await self.sample(job, node_id, emit):
                        return await self.interrupted(job, node_id, executed, messages, outputs, emit)
                    self.models_loaded = True
                elif is_output_class(class_type):
                    # Encoding a large PNG takes a moment; keep the sockets and routes answering.
                    images = await asyncio.to_thread(self.save_images, job, node_id)
                    outputs[node_id] = {"images": images}
                    await emit("executed", {"node": node_id, "display_node": node_id,
                                            "output": {"images": images}, "prompt_id": pid})
            except Exception as exc:
                return await self.failed(job, node_id, exc, executed, messages, outputs, emit)
            executed.append(node_id)
        job.current_node = None
        await emit("executing", {"node": None, "prompt_id": pid})
        await emit("execution_success", {"prompt_id": pid, "timestamp": now_ms()}, record=True)
        log(f"Prompt executed in {time.monotonic() - started:.2f} seconds")
        self.record(job, "success", True, messages, outputs, delay=self.script["history_delay"])

    async def sample(self, job, node_id, emit):
        steps = as_int(self.script["steps"]) or min(as_int(job.graph[node_id]["inputs"].get("steps")) or 8, 30)
        previews = job.extra.get("preview_method") not in (None, "none")
        width, height, _, words = self.picture_facts(job.graph, job.outputs[0])
        for step in range(1, steps + 1):
            while self.script["hold_after"] is not None and step > self.script["hold_after"]:
                if await self.pause(0.05, job):
                    return False
            if await self.pause(self.script["step_delay"], job):
                return False
            await emit("progress", {"value": step, "max": steps, "prompt_id": job.prompt_id, "node": node_id})
            if previews:
                frame = preview_frame(width, height, words, step, steps, self.script["preview_format"])
                await self.send_bytes(job.client_id, frame)
            job.progress_sent += 1
            drop_after = as_int(self.script["drop_ws"])
            if drop_after and job.progress_sent >= drop_after and not job.dropped:
                job.dropped = True  # once per job, so a reconnecting client can follow the rest
                log(f"stand-in: dropping WebSocket of client {job.client_id} (scripted)")
                # Forget the sockets first so nothing more reaches them, then close in the background.
                for ws in self.sockets.pop(job.client_id, set()):
                    self.close_later(ws)
        return True

    def save_images(self, job, node_id):
        inputs = job.graph[node_id]["inputs"]
        temp = job.graph[node_id]["class_type"] == "PreviewImage"
        root = self.temp_dir if temp else self.output_dir
        prefix = ("ComfyUI_temp_" + "".join(random.choices("abcdefghijklmnopqrstuvwxyz", k=5))) if temp \
            else str(inputs.get("filename_prefix") or "ComfyUI")
        subfolder, _, name = prefix.replace("\\", "/").rpartition("/")
        folder = (root / subfolder).resolve()
        if not folder.is_relative_to(root) or not name:
            raise ValueError(f"Saving image outside the output folder is not allowed. "
                             f"full_output_folder: {folder}, output_dir: {root}")
        folder.mkdir(parents=True, exist_ok=True)
        pattern = re.compile(re.escape(name) + r"_(\d+)_")
        counter = 1 + max((int(m.group(1)) for m in (pattern.match(p.name) for p in folder.iterdir()) if m),
                          default=0)
        width, height, batch, words = self.picture_facts(job.graph, node_id)
        info = PngInfo()
        info.add_text("prompt", json.dumps(job.graph))
        for key, value in (job.extra.get("extra_pnginfo") or {}).items():
            info.add_text(key, json.dumps(value))
        images = []
        for index in range(batch):
            filename = f"{name}_{counter:05}_.png"
            picture = render_picture(width, height, words, self.script["output_mode"], index)
            picture.save(folder / filename, pnginfo=info, compress_level=1 if temp else 4)
            images.append({"filename": filename, "subfolder": subfolder, "type": "temp" if temp else "output"})
            counter += 1
        return images

    async def failed(self, job, node_id, exc, executed, messages, outputs, emit):
        if isinstance(exc, ScriptedError):
            type_name = exc.type_name
            tb = ["  File \"execution.py\", line 496, in execute\n",
                  "  File \"execution.py\", line 315, in get_output_data\n",
                  "  File \"nodes.py\", line 1525, in sample\n"]
        else:
            type_name = type(exc).__module__.replace("builtins", "").strip(".")
            type_name = f"{type_name}.{type(exc).__qualname__}".strip(".")
            tb = traceback.format_tb(exc.__traceback__)
        node = job.graph[node_id]
        data = {"prompt_id": job.prompt_id, "node_id": node_id, "node_type": node["class_type"],
                "executed": list(executed), "exception_message": str(exc), "exception_type": type_name,
                "traceback": tb, "current_inputs": {k: [v] for k, v in node["inputs"].items()},
                "current_outputs": {}, "timestamp": now_ms()}
        log("!!! Exception during processing !!! " + str(exc))
        await emit("execution_error", data, record=True)
        await emit("executing", {"node": None, "prompt_id": job.prompt_id})
        self.record(job, "error", False, messages, outputs)

    async def interrupted(self, job, node_id, executed, messages, outputs, emit):
        data = {"prompt_id": job.prompt_id, "node_id": node_id, "node_type": job.graph[node_id]["class_type"],
                "executed": list(executed), "timestamp": now_ms()}
        log("Processing interrupted")
        await emit("execution_interrupted", data, record=True)
        await emit("executing", {"node": None, "prompt_id": job.prompt_id})
        self.record(job, "error", False, messages, outputs)

    def record(self, job, status_str, completed, messages, outputs, delay=0):
        if job.abandoned:
            return
        entry = {"prompt": job.queue_item(), "outputs": outputs,
                 "status": {"status_str": status_str, "completed": completed, "messages": messages},
                 "meta": {n: {"node_id": n, "display_node": n, "parent_node": None, "real_node_id": n}
                          for n in outputs}}
        self.history[job.prompt_id] = (time.monotonic() + float(delay or 0), entry)

    def visible_history(self):
        now = time.monotonic()
        return {pid: entry for pid, (since, entry) in self.history.items() if since <= now}

    def cancel(self, prompt_id):
        """Interrupt the running job or drop a pending one; True when something was cancelled."""
        if self.running is not None and self.running.prompt_id == prompt_id:
            self.running.interrupt.set()
            return True
        for job in self.pending:
            if job.prompt_id == prompt_id:
                self.pending.remove(job)
                log(f"removed queued prompt {prompt_id}")
                return True
        return False

    def model_names(self, folder):
        """The engine's list of one model folder: files below its folders (and the extra roots
        named for it) with its extensions, "/" between sub-folders, sorted, without duplicates
        and without the scripted hidden_models. Only ".git" folders are skipped."""
        if folder in CORE_FOLDERS:
            subfolders, extensions = CORE_FOLDERS[folder]
        else:
            subfolders, extensions = (folder,), PLUGIN_EXTENSIONS
        names = set()
        for root in [self.models_dir / sub for sub in subfolders] + self.extra_models.get(folder, []):
            if not root.is_dir():
                continue
            for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
                dirnames[:] = sorted(d for d in dirnames if d != ".git")
                for filename in filenames:
                    if os.path.splitext(filename)[1].lower() in extensions:
                        names.add((Path(dirpath) / filename).relative_to(root).as_posix())
        return sorted(names - set(self.script["hidden_models"]))

    def known_model_folders(self):
        folders = set(CORE_FOLDERS) | set(self.extra_models)
        if self.models_dir.is_dir():
            read = {sub for subs, _ in CORE_FOLDERS.values() for sub in subs}
            folders |= {p.name for p in self.models_dir.iterdir() if p.is_dir() and p.name not in read}
        return sorted(folders)


# ---------------------------------------------------------------- routes

def build_app(engine):
    routes = web.RouteTableDef()

    @web.middleware
    async def gate(request, handler):
        if request.path.startswith("/__standin/"):
            return await handler(request)
        resource = request.match_info.route.resource
        engine.requests[f"{request.method} {resource.canonical if resource else request.path}"] += 1
        transport = request.transport
        if transport is not None and transport not in engine.connections:
            engine.connections.add(transport)
            engine.connection_count += 1
        while engine.script["hang"] and not engine.stopping.is_set():
            await asyncio.sleep(0.05)
        return await handler(request)

    @routes.get("/system_stats")
    async def system_stats(request):
        if await engine.pause(engine.script["system_stats_delay"]):
            raise web.HTTPServiceUnavailable()
        total = 8 * 1024 ** 3
        free = total - (5 * 1024 ** 3 if engine.models_loaded else 300 * 1024 ** 2)
        return web.json_response({
            "system": {"os": os.name, "ram_total": 16 * 1024 ** 3, "ram_free": 12 * 1024 ** 3,
                       "comfyui_version": str(engine.script["comfyui_version"]),
                       "python_version": sys.version, "pytorch_version": "none (stand-in engine)",
                       "embedded_python": False, "argv": sys.argv},
            "devices": [{"name": "stand-in device (no GPU)", "type": "cpu", "index": 0,
                         "vram_total": total, "vram_free": free,
                         "torch_vram_total": total, "torch_vram_free": free}],
        })

    @routes.get("/queue")
    async def queue(request):
        running = [engine.running.queue_item()] if engine.running else []
        busy = engine.script["queue_busy"]
        if busy:
            running.append([-1, busy if isinstance(busy, str) else BUSY_PROMPT_ID, {}, {}, []])
        return web.json_response({"queue_running": running,
                                  "queue_pending": [job.queue_item() for job in engine.pending]})

    @routes.post("/prompt")
    async def prompt(request):
        try:
            body = await request.json()
        except ValueError:
            return engine.prompt_error("invalid_prompt", "Invalid JSON body", "")
        graph = body.get("prompt") if isinstance(body, dict) else None
        if not isinstance(graph, dict):
            return engine.prompt_error("no_prompt", "No prompt provided", "No prompt provided")
        if engine.script["refuse_prompt"] is not None:
            log("stand-in: refusing prompt (scripted)")
            return json_error(400, {"error": {"type": "prompt_outputs_failed_validation",
                                              "message": "Prompt outputs failed validation",
                                              "details": "", "extra_info": {}},
                                    "node_errors": engine.script["refuse_prompt"]})
        given_id = body.get("prompt_id")
        if given_id is not None and not is_canonical_uuid(given_id):
            return engine.prompt_error("invalid_prompt_id", "prompt_id must be a valid UUID", str(given_id))
        checked = engine.validate(graph)
        if isinstance(checked, web.Response):
            return checked
        order, outputs, node_errors = checked
        prompt_id = str(engine.script["echo_prompt_id"] or given_id or uuid.uuid4())
        extra = body.get("extra_data") if isinstance(body.get("extra_data"), dict) else {}
        client_id = body.get("client_id")
        if client_id is not None:
            extra = {**extra, "client_id": client_id}
        number = engine.number
        engine.number += 1
        engine.pending.append(Job(number, prompt_id, graph, extra, client_id, outputs, order))
        engine.wakeup.set()
        log("got prompt")
        await engine.broadcast_status()
        await engine.pause(engine.script["prompt_reply_delay"])
        return web.json_response({"prompt_id": prompt_id, "number": number,
                                  "node_errors": engine.script["accept_node_errors"] or node_errors})

    @routes.post("/queue")
    async def queue_change(request):
        try:
            body = await request.json()
        except ValueError:
            body = {}
        if not isinstance(body, dict):
            body = {}
        if body.get("clear"):
            engine.pending.clear()
            log("cleared the queue")
        for prompt_id in body.get("delete") or []:
            for job in list(engine.pending):
                if job.prompt_id == str(prompt_id):
                    engine.pending.remove(job)
                    log(f"deleted queued prompt {prompt_id}")
        return web.Response(status=200)

    @routes.get("/view")
    async def view(request):
        kind = request.query.get("type") or "output"
        root = {"input": engine.input_dir, "temp": engine.temp_dir}.get(kind, engine.output_dir)
        name = request.query.get("filename") or ""
        subfolder = request.query.get("subfolder") or ""
        if not name or "/" in name or "\\" in name or name in (".", ".."):
            return web.Response(status=400)
        path = (root / subfolder / name).resolve()
        if not path.is_relative_to(root) or not path.is_file():
            return web.Response(status=404)
        types = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp"}
        return web.Response(body=path.read_bytes(),
                            content_type=types.get(path.suffix.lower(), "application/octet-stream"))

    @routes.post("/upload/image")
    async def upload_image(request):
        form = await request.post()
        image = form.get("image")
        if not isinstance(image, web.FileField) or not image.filename:
            return web.Response(status=400)
        kind = form.get("type") or "input"
        root = {"temp": engine.temp_dir, "output": engine.output_dir}.get(kind, engine.input_dir)
        kind = kind if kind in ("temp", "output") else "input"
        subfolder = str(form.get("subfolder") or "")
        folder = (root / os.path.normpath(subfolder)).resolve() if subfolder else root
        filename = os.path.basename(image.filename.replace("\\", "/"))
        if not folder.is_relative_to(root) or filename in ("", ".", ".."):
            return web.Response(status=400)
        data = image.file.read()
        folder.mkdir(parents=True, exist_ok=True)
        if str(form.get("overwrite", "")).lower() not in ("true", "1"):
            # Same bytes again: keep the existing file; other bytes: "name (n).ext".
            stem, ext, n = Path(filename).stem, Path(filename).suffix, 1
            while (folder / filename).exists() and (folder / filename).read_bytes() != data:
                filename = f"{stem} ({n}){ext}"
                n += 1
        (folder / filename).write_bytes(data)
        return web.json_response({"name": filename, "subfolder": subfolder, "type": kind})

    @routes.get("/history")
    async def history_all(request):
        entries = engine.visible_history()
        limit = request.query.get("max_items")
        if limit and limit.isdigit():
            entries = dict(list(entries.items())[-int(limit):])
        return web.json_response(entries)

    @routes.get("/history/{prompt_id}")
    async def history_one(request):
        prompt_id = request.match_info["prompt_id"]
        entry = engine.visible_history().get(prompt_id)
        return web.json_response({prompt_id: entry} if entry else {})

    @routes.post("/api/jobs/{prompt_id}/cancel")
    async def cancel_job(request):
        prompt_id = request.match_info["prompt_id"]
        cancelled = engine.cancel(prompt_id)
        return web.json_response({"cancelled": cancelled, "prompt_id": prompt_id})

    @routes.post("/interrupt")
    async def interrupt(request):
        try:
            body = await request.json() if request.can_read_body else {}
        except ValueError:
            body = {}
        wanted = body.get("prompt_id") if isinstance(body, dict) else None
        running = engine.running
        if running is not None and wanted in (None, running.prompt_id):
            engine.cancel(running.prompt_id)
        return web.Response(status=200)

    @routes.get("/ws")
    async def websocket(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        sid = request.query.get("clientId") or uuid.uuid4().hex
        engine.sockets.setdefault(sid, set()).add(ws)
        try:
            await ws.send_str(json.dumps({"type": "status", "data": engine.status_data(sid)}))
            job = engine.running
            if job is not None and job.client_id == sid and job.current_node is not None:
                # A client that reconnects mid-job learns where the job is.
                await ws.send_str(json.dumps({"type": "executing", "data": {
                    "node": job.current_node, "display_node": job.current_node, "prompt_id": job.prompt_id}}))
            async for _ in ws:
                pass  # clients have nothing to say that the stand-in needs
        finally:
            engine.sockets.get(sid, set()).discard(ws)
            if not engine.sockets.get(sid):
                engine.sockets.pop(sid, None)
        return ws

    @routes.get("/internal/logs/raw")
    async def logs_raw(request):
        return web.json_response({"entries": list(LOG_LINES), "size": {"cols": 120, "rows": 40}})

    @routes.post("/free")
    async def free(request):
        try:
            body = await request.json() if request.can_read_body else {}
        except ValueError:
            body = {}
        if isinstance(body, dict) and (body.get("unload_models") or body.get("free_memory")):
            engine.models_loaded = False
            log("stand-in: models unloaded, memory freed")
        return web.Response(status=200)

    @routes.get("/models")
    async def model_folders(request):
        return web.json_response(engine.known_model_folders())

    @routes.get("/models/{folder}")
    async def models(request):
        folder = request.match_info["folder"]
        if folder not in engine.known_model_folders():
            return web.Response(status=404)
        return web.json_response(engine.model_names(folder))

    # ---- control routes

    @routes.get("/__standin/script")
    async def get_script(request):
        return web.json_response(engine.script)

    @routes.post("/__standin/script")
    async def set_script(request):
        try:
            changes = await request.json()
        except ValueError:
            return json_error(400, {"error": "body is not JSON"})
        if not isinstance(changes, dict):
            return json_error(400, {"error": "body must be a JSON object"})
        unknown = sorted(set(changes) - set(DEFAULT_SCRIPT))
        if unknown:
            return json_error(400, {"error": f"unknown script fields: {', '.join(unknown)}"})
        merged = {**engine.script, **{k: (DEFAULT_SCRIPT[k] if v is None else v) for k, v in changes.items()}}
        if merged["output_mode"] not in OUTPUT_MODES:
            return json_error(400, {"error": f"output_mode must be one of {', '.join(OUTPUT_MODES)}"})
        if merged["preview_format"] not in ("jpeg", "png"):
            return json_error(400, {"error": "preview_format must be jpeg or png"})
        for field in ("refuse_prompt", "accept_node_errors"):
            if merged[field] is not None and not isinstance(merged[field], dict):
                return json_error(400, {"error": f"{field} must be a node_errors object"})
        if not isinstance(merged["hidden_models"], list) or not all(isinstance(n, str) for n in merged["hidden_models"]):
            return json_error(400, {"error": "hidden_models must be a list of names"})
        if merged["hold_after"] is not None and (isinstance(merged["hold_after"], bool)
                                                 or not isinstance(merged["hold_after"], int) or merged["hold_after"] < 0):
            return json_error(400, {"error": "hold_after must be a whole number of steps, at least 0"})
        if not isinstance(merged["strict_models"], bool):
            return json_error(400, {"error": "strict_models must be true or false"})
        engine.script = merged
        log(f"stand-in: script now {json.dumps(changes)}")
        return web.json_response(engine.script)

    @routes.get("/__standin/requests")
    async def get_requests(request):
        return web.json_response(dict(engine.requests))

    @routes.get("/__standin/connections")
    async def get_connections(request):
        return web.json_response({"opened": engine.connection_count})

    @routes.get("/__standin/sockets")
    async def get_sockets(request):
        return web.json_response({"clients": sorted(engine.sockets)})

    @routes.post("/__standin/drop-connections")
    async def drop_connections(request):
        dropped = 0
        for transport in list(engine.connections):
            if transport is not request.transport and not transport.is_closing():
                transport.close()
                dropped += 1
        return web.json_response({"dropped": dropped})

    @routes.post("/__standin/reset")
    async def reset(request):
        engine.script = dict(engine.start_script)
        engine.requests.clear()
        engine.connection_count = 0
        engine.history.clear()
        engine.pending.clear()
        abandoned = engine.running
        if abandoned is not None:
            abandoned.abandoned = True
            abandoned.interrupt.set()
            # It ends at its next step, or once a picture being written is written: until then
            # /queue would still show it, so the reset answers after it.
            while engine.running is abandoned:
                await asyncio.sleep(0.02)
        engine.number = 0
        engine.models_loaded = False
        log("stand-in: reset")
        return web.json_response(engine.script)

    async def start_worker(app):
        app["worker"] = asyncio.create_task(engine.worker())

    async def close_sockets(app):
        tasks = [engine.close_later(ws) for group in list(engine.sockets.values()) for ws in group]
        await asyncio.gather(*tasks, *engine.closing, return_exceptions=True)

    async def stop_worker(app):
        app["worker"].cancel()

    # Uploads can be large pictures; the default 1 MiB body limit is too small.
    app = web.Application(middlewares=[gate], client_max_size=256 * 1024 ** 2)
    app.add_routes(routes)
    app.on_startup.append(start_worker)
    app.on_shutdown.append(close_sockets)
    app.on_cleanup.append(stop_worker)
    return app


# ---------------------------------------------------------------- start and stop

def parse_args(argv):
    parser = argparse.ArgumentParser(description="Quorvel stand-in image engine (test double)")
    parser.add_argument("--listen", nargs="?", const="0.0.0.0", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8188)
    parser.add_argument("--output-directory")
    parser.add_argument("--input-directory")
    parser.add_argument("--base-directory")
    parser.add_argument("--extra-model-paths-config", nargs="+", action="append")
    args, ignored = parser.parse_known_args(argv)
    return args, ignored


def load_start_script():
    script = dict(DEFAULT_SCRIPT)
    scenario = os.environ.get("QUORVEL_STANDIN_SCENARIO")
    if scenario:
        data = json.loads(Path(scenario).read_text(encoding="utf-8"))
        if not isinstance(data, dict) or set(data) - set(DEFAULT_SCRIPT):
            raise ValueError(f"scenario {scenario}: expected an object with fields of {sorted(DEFAULT_SCRIPT)}")
        script.update({k: v for k, v in data.items() if v is not None})
    return script


async def serve(args, ignored):
    try:
        start_script = load_start_script()
    except (OSError, ValueError) as exc:
        log(f"stand-in engine: cannot read scenario: {exc}")
        return 2
    engine = Engine(args, start_script)
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, engine.stopping.set)

    log(f"Quorvel stand-in engine (not ComfyUI; placeholder pictures) starting, pid {os.getpid()}")
    if ignored:
        log(f"ignoring arguments: {' '.join(ignored)}")
    log(f"base folder {engine.base}; output {engine.output_dir}; input {engine.input_dir}")
    if start_script["startup_delay"]:
        log(f"stand-in: waiting {start_script['startup_delay']} s before listening (scripted)")
        if await engine.pause(start_script["startup_delay"]):
            return 0

    runner = web.AppRunner(build_app(engine), access_log=None)
    await runner.setup()
    hosts = [h.strip() for h in str(args.listen).split(",") if h.strip()]
    try:
        for host in hosts:
            await web.TCPSite(runner, host, args.port, shutdown_timeout=2.0).start()
    except OSError as exc:
        log(f"stand-in engine: cannot listen on {args.listen}:{args.port}: {exc}")
        await runner.cleanup()
        return 1
    log("Starting server")
    log(f"To see the GUI go to: http://{hosts[0]}:{args.port}")
    await engine.stopping.wait()
    log("stand-in engine: stopping")
    await runner.cleanup()
    log("stand-in engine: stopped")
    return 0


def main():
    args, ignored = parse_args(sys.argv[1:])
    sys.exit(asyncio.run(serve(args, ignored)))


if __name__ == "__main__":
    main()
