/*
 * Checks translate_comfy_error against a table of raw engine error texts and the message each must
 * become. Blank text gets a generic failure message, different memory errors share one message,
 * text already in the user's language passes through unchanged, and an unmatched error gets a
 * separate fallback message.
 */
#include "backend/engine/comfy_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::backend {
namespace {

TEST(ComfyErrors, TranslationTable) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"  ", "生成失败，请检查设置后重试"},
      {"torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB", "显存不足，请降低生成尺寸、关闭细节放大或释放显存后重试"},
      {"CUBLAS_STATUS_ALLOC_FAILED", "显存不足，请降低生成尺寸、关闭细节放大或释放显存后重试"},
      {"RuntimeError: bad allocation", "系统内存不足，请关闭其他占用内存的程序或调小尺寸后重试"},
      {"Model file flux1-dev.safetensors not found", "找不到所需的模型文件，请前往「设置 → 模型管理」检查模型是否完整"},
      {"FileNotFoundError: x", "找不到所需的模型文件，请前往「设置 → 模型管理」检查模型是否完整"},
      {"Node 'Foo' does not exist", "缺少运行所需的工作流组件，请检查 ComfyUI 插件是否完整"},
      {"mat1 and mat2 shapes cannot be multiplied (1x2 and 3x4)", "图片尺寸或模型参数不匹配，请调整尺寸或检查模型搭配后重试"},
      {"[Errno 111] Connection refused", "连接 ComfyUI 超时或服务已断开，请检查 ComfyUI 运行状态"},
      {"提示词过长，请缩短后重试", "提示词过长，请缩短后重试"},
      {"ValueError: weird internal state", "生成过程中发生异常，请调小尺寸或检查设置后重试"},
  };
  // Each failure prints the input text, so a broken row can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(translate_comfy_error(c.text), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::backend
