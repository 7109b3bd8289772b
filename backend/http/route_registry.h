// Route handlers by name. The router owns the route tables (order, guards, body
// limits); each route group registers the behaviour of its rows here at start.
// A row whose handler is not registered falls through exactly like an unknown path.
#pragma once

#include <string>
#include <string_view>

#include "backend/http/message.h"

namespace quorvel::backend {

// Keys are "METHOD /path" as written in the route tables (backend/http/router.cpp); "<id>"
// stands for a job id (36 of [a-f0-9-]) and a trailing "*" for any rest of the path.
// The router applies each row's guard (and reads its JSON body into Request::json) before
// the handler runs. Keys, in dispatch order:
//   GET:  /api/projects, /api/character-boards; system group: /api/model-center,
//         /api/model-candidates, /api/model-downloads, /api/diagnostic-bundle, /api/update/status,
//         /api/update/online-status, /api/comfy-update/status, /api/runtime-components/status,
//         /api/lan-access, /api/download-settings; /api/history/trash/image,
//         /api/history/trash/thumbnail, /api/history/trash; (sidecar names: 404);
//         /api/prompt-enhance/<id>, /api/system-status, /api/desktop-info, /api/comfy-status,
//         /api/comfy-logs, /api/prompt-agents, /api/prompt-settings, /api/settings,
//         /api/tool-capabilities, /api/body-swap/materials, /api/body-swap/material-image,
//         /api/history, /api/jobs/<id>/preview, /api/jobs/*, /api/thumbnail, /api/source,
//         /api/image; then static files.
//   POST: /api/projects, /api/character-boards (origin + JSON guard, body 256 KiB);
//         /api/comfy-free-memory (JSON guard without type); /api/model-aliases,
//         /api/model-downloads, /api/lan-access (origin, body 16 KiB); /api/update/check,
//         /api/update/install, /api/update/cancel, /api/comfy-update/check,
//         /api/comfy-update/apply, /api/comfy-update/reset, /api/runtime-components/sync,
//         /api/runtime-components/reset (origin); /api/history/annotations,
//         /api/history/trash/restore, /api/history/trash/empty (origin, 16 KiB);
//         /api/color-save, /api/cutout-save, /api/character-board-save, /api/background-removal
//         (origin; raw body read by the handler through Request::read_body);
//         /api/paste-web-image (origin, 8 KiB); /api/prompt-enhance (origin, 80 MiB);
//         /api/save-download (local listener only, origin; body read by the handler);
//         shared settings group (origin, body required, shared error mapping):
//         /api/prompt-agents (64 KiB), /api/prompt-settings, /api/prompt-models,
//         /api/prompt-test, /api/settings, /api/download-settings, /api/comfy-control,
//         /api/choose-folder, /api/browse-folders, /api/comfy-installation,
//         /api/open-settings-folder, /api/cache/clean, /api/assets/clean, /api/uploads/clean
//         (16 KiB); /api/assets/archive (origin, 256 KiB); JSON guard, body read by the handler
//         (read_json_body): /api/retouch, /api/restore, /api/upscale, /api/img2img,
//         /api/outfit, /api/head_swap; /api/jobs/<id>/cancel (JSON guard without type, no
//         body); /api/expand, /api/remove, /api/edit, /api/repaint, /api/generate.
//   DELETE: /api/history.
void register_route(std::string key, RouteHandler handler);

// The handler registered under `key`, or an empty function.
RouteHandler find_route(std::string_view key);

// Shutdown steps other parts add to the parent watchdog (e.g. stopping an owned
// engine); run once, in registration order, each failure ignored.
void register_shutdown_step(std::string name, std::function<void()> step);
void run_shutdown_steps();

}  // namespace quorvel::backend
