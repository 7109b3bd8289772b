#include "backend/http/error_rules.h"

#include <array>

#include "backend/safe_message.h"

namespace quorvel::backend {
namespace {

constexpr std::string_view kFailed = "操作失败";
constexpr std::string_view kBusy = "当前有生成任务正在运行，请稍后再试";
constexpr std::string_view kBadRequest = kDefaultSafeFallback;  // "请求参数无效"

// One row per rule, in the order of Failure: validation, busy, structure, file system, other.
using Rule = std::array<FailureReply, 5>;

constexpr Rule kOwn = {{
    {400, kBadRequest, true, false},
    {409, kBusy, true, false},
    {500, kFailed, false, false},
    {500, kFailed, false, false},
    {500, kFailed, false, false},
}};
constexpr Rule kShared = {{
    {400, kBadRequest, true, false},
    {409, kBusy, true, false},
    {400, kBadRequest, false, false},
    {400, "操作失败，请检查文件位置和权限", false, false},
    {502, kFailed, false, true},
}};
constexpr std::string_view kModelRead = "无法读取模型信息";
constexpr Rule kModelReadRule = {{
    {500, kModelRead, false, true},
    {409, kBusy, true, false},
    {500, kModelRead, false, true},
    {500, kModelRead, false, true},
    {500, kFailed, false, false},
}};
constexpr Rule kModelWrite = {{
    {400, kBadRequest, true, false},
    {409, kBusy, true, false},
    {400, kBadRequest, false, false},
    {400, "文件读取或写入失败，请检查权限和设置", false, false},
    {500, kFailed, false, false},
}};
constexpr std::string_view kUpdateFailed = "无法检查在线更新";
constexpr Rule kUpdate = {{
    {400, kBadRequest, true, false},
    {409, kBusy, true, false},
    {400, kBadRequest, false, false},
    {502, kUpdateFailed, true, false},
    {502, kUpdateFailed, true, false},
}};
constexpr std::string_view kSwitchFailed = "检查或切换 ComfyUI 版本失败，请稍后重试";
constexpr Rule kEngineSwitch = {{
    {400, kBadRequest, true, false},
    {409, kBusy, true, false},
    {400, kBadRequest, false, false},
    {502, kSwitchFailed, true, false},
    {502, kSwitchFailed, true, false},
}};
constexpr std::string_view kSyncFailed = "同步插件失败，请稍后重试";
constexpr Rule kComponents = {{
    {400, kBadRequest, true, false},
    {409, kBusy, true, false},
    {400, kBadRequest, false, false},
    {502, kSyncFailed, true, false},
    {502, kSyncFailed, true, false},
}};

const Rule& rule_of(Errors rule) {
  switch (rule) {
    case Errors::Own: return kOwn;
    case Errors::Shared: return kShared;
    case Errors::ModelRead: return kModelReadRule;
    case Errors::ModelWrite: return kModelWrite;
    case Errors::Update: return kUpdate;
    case Errors::EngineSwitch: return kEngineSwitch;
    case Errors::Components: return kComponents;
  }
  return kOwn;
}

}  // namespace

const FailureReply& failure_reply(Errors rule, Failure failure) {
  return rule_of(rule)[static_cast<size_t>(failure)];
}

}  // namespace quorvel::backend
