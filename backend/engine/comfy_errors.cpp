#include "backend/engine/comfy_errors.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "backend/safe_message.h"
#include "common/text.h"

namespace quorvel::backend {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(text, p); });
}

}  // namespace

std::string translate_comfy_error(std::string_view raw) {
  const std::string_view text = trim_ascii(raw);
  const std::string l = lower_ascii(text);
  if (text.empty()) return "生成失败，请检查设置后重试";
  if (has_any(l, {"cuda out of memory", "out of memory", "allocation on device"}) ||
      (has(l, "cublas") && has(l, "alloc"))) {
    return "显存不足，请降低生成尺寸、关闭细节放大或释放显存后重试";
  }
  if (has_any(l, {"bad allocation", "cannot allocate memory", "hostbuffer.read_file_slice", "memoryerror"})) {
    return "系统内存不足，请关闭其他占用内存的程序或调小尺寸后重试";
  }
  if (has_any(l, {"filenotfounderror", "no such file"}) ||
      (has(l, "not found") && has_any(l, {".safetensors", ".gguf", ".pt", ".onnx", "model"}))) {
    return "找不到所需的模型文件，请前往「设置 → 模型管理」检查模型是否完整";
  }
  if (has_any(l, {"modulenotfounderror", "missing node", "missing the class_type"}) ||
      (has(l, "does not exist") && has(l, "node"))) {
    return "缺少运行所需的工作流组件，请检查 ComfyUI 插件是否完整";
  }
  if (has_any(l, {"shape", "size of tensor", "mat1 and mat2", "dimension"}) &&
      has_any(l, {"mismatch", "must match", "cannot be multiplied"})) {
    return "图片尺寸或模型参数不匹配，请调整尺寸或检查模型搭配后重试";
  }
  if (has_any(l, {"timed out", "timeout", "connection refused", "10061"})) {
    return "连接 ComfyUI 超时或服务已断开，请检查 ComfyUI 运行状态";
  }
  if (is_safe_user_message(text)) return std::string(text);
  const std::string line = "ComfyUI 执行异常（已脱敏）: " + std::string(utf8_prefix(text, 500)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return "生成过程中发生异常，请调小尺寸或检查设置后重试";
}

}  // namespace quorvel::backend
