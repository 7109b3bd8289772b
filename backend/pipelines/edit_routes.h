// POST /api/expand and the masked-edit routes POST /api/remove, /api/edit, /api/repaint: the
// canvas's editing modes, each answering {prompt_id, tool_settings, source_url}.
#pragma once

#include <string_view>

#include "backend/pipelines/submission_replies.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::pipelines {

// One family's replies: the submission's messages and the one for an unreadable file.
struct EditFamily {
  SubmitFamily submit;
  std::string_view file_error;
};
inline constexpr EditFamily kOutpaintFamily{{"ComfyUI 拒绝了扩图任务", "扩图任务提交失败", "扩图工作流校验失败", false},
                                            "无法读取图片"};
inline constexpr EditFamily kMaskedEditFamily{{"ComfyUI 拒绝了任务", "任务提交失败", "工作流校验失败", false},
                                              "无法读取图片或蒙版"};

void register_edit_routes(ServiceContext& service);

}  // namespace quorvel::backend::pipelines
