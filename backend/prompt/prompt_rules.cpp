#include "backend/prompt/prompt_rules.h"

#include <map>
#include <mutex>
#include <optional>

#include "backend/atomic_file.h"
#include "backend/errors.h"
#include "backend/http/request_values.h"
#include "backend/prompt/prompt_agent_defaults.h"
#include "backend/prompt/prompt_api.h"
#include "common/text.h"

namespace quorvel::backend::prompt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kRulesFileName = "prompt-agents.json";
constexpr std::size_t kMaxAgentChars = 12'000;

constexpr std::string_view kOutfitDefaultRule =
    "默认换装规则：用户未填写额外限制，请默认将图1人物身上与图2对应部位的原有衣物彻底去除，完整更换为图2实际展示的全部服装"
    "（若图2同时包含上衣与下装两件套或全身装，必须将图1原有的上衣和下装一并点明去除，并分别具体描述换上图2的上衣与下装；"
    "若图2仅展示单件上衣或单件下装，则仅替换对应单品并保留图1其余原有衣物）。";
constexpr std::string_view kCharacterRule =
    "只输出纯净的角色外观、上下身穿搭与画风质感描述（纯白或统一浅灰无影背景），不超过750字，严禁出现“头顶至脚尖”“全身入镜”"
    "“半身照”“三视图”“身体微侧”等景别或摆拍动作词，不添加未要求的手持包袋或道具。";

StrictReadMessages agent_messages() {
  StrictReadMessages m;
  m.busy = "提示词规则文件正被其他程序占用，请稍后重试";
  m.unreadable = "无法读取现有提示词规则，请稍后重试";
  m.damaged = "提示词规则文件已损坏，无法安全更新";
  m.non_object_is_empty = true;
  return m;
}

// The stored replacements that are still valid; unreadable files count as none.
std::map<std::string, std::string> replacements(const fs::path& config_dir) {
  std::map<std::string, std::string> out;
  std::optional<json> doc;
  try {
    doc = read_json_file(config_dir / kRulesFileName, false, agent_messages(), kRulesFileCap);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc || !doc->is_object()) return out;
  for (const auto& [id, text] : doc->items()) {
    if (!is_agent(id) || !text.is_string()) continue;
    const std::string trimmed = trim_text(text.get<std::string>());
    if (!trimmed.empty() && text_chars(trimmed) <= kMaxAgentChars) out[id] = trimmed;
  }
  return out;
}

}  // namespace

const std::string_view kCommonPreamble =
    "你是专业的图像创作提示词编辑。忠实保留用户指定的主体、数量、位置、颜色、文字、风格以及禁止事项，不要将示例当成用户要求。"
    "画面中文字必须原样保留，不添加签名、水印或未请求的文字。根据任务适度补充有用的视觉细节，避免空泛形容、重复堆词和相互矛盾的要求。"
    "只输出可直接用于当前功能的提示词，语言遵循 Agent 和用户要求，不要标题、解释、列表或引号，控制在1000字以内。";

const std::vector<AgentLabel>& agent_labels() {
  static const std::vector<AgentLabel> labels{
      {"create", "文生图"},        {"photography", "摄影风格"}, {"moss_layout", "画面布局"},
      {"character", "角色造型"},   {"reverse", "图片反推描述"}, {"img2img", "图生图"},
      {"outfit", "换装"},          {"head_swap", "头部替换"},   {"retouch", "万物精修"},
      {"edit", "智能编辑"},        {"expand", "画面扩展"},      {"repaint", "局部重绘"},
  };
  return labels;
}

bool is_agent(std::string_view id) {
  for (const AgentLabel& label : agent_labels()) {
    if (label.id == id) return true;
  }
  return false;
}

bool is_mode(std::string_view mode) { return mode != "photography" && is_agent(mode); }

std::string_view default_agent_text(std::string_view id) { return default_agent_description(id); }

ordered_json list_agents(const fs::path& config_dir) {
  const auto stored = replacements(config_dir);
  ordered_json agents = ordered_json::array();
  for (const AgentLabel& label : agent_labels()) {
    const std::string id(label.id);
    const std::string fallback(default_agent_text(id));
    agents.push_back(ordered_json{{"id", id},
                                  {"name", std::string(label.name)},
                                  {"description", stored.contains(id) ? stored.at(id) : fallback},
                                  {"default", fallback}});
  }
  return agents;
}

ordered_json save_agent(const fs::path& config_dir, const json& id, const json& text) {
  if (!id.is_string() || !is_agent(id.get<std::string>())) throw ValidationError("Agent 类型无效");
  if (!text.is_string() || trim_text(text.get<std::string>()).empty() ||
      text_chars(trim_text(text.get<std::string>())) > kMaxAgentChars) {
    throw ValidationError("Agent 描述不能为空，且不能超过 12000 字");
  }
  {
    std::lock_guard lock(module_lock());
    const fs::path path = config_dir / kRulesFileName;
    auto doc = read_json_file(path, true, agent_messages(), kRulesFileCap);
    json object = doc && doc->is_object() ? *doc : json::object();
    object[id.get<std::string>()] = trim_text(text.get<std::string>());
    write_json_atomic(path, object, 2);
  }
  return list_agents(config_dir);
}

std::string system_for(const fs::path& config_dir, std::string_view mode, bool photography) {
  if (!is_mode(mode)) throw ValidationError("优化类型无效");
  const std::string agent = mode == "create" && photography ? "photography" : std::string(mode);
  const auto stored = replacements(config_dir);
  const auto found = stored.find(agent);
  const std::string_view text = found != stored.end() ? std::string_view(found->second) : default_agent_text(agent);
  std::string out;
  out.reserve(kCommonPreamble.size() + 1 + text.size());
  out.append(kCommonPreamble).append("\n").append(text);
  return out;
}

std::string build(const fs::path& config_dir, std::string_view mode, std::string_view prompt,
                  const std::vector<std::string>& role_lines, bool photography) {
  std::vector<std::string> lines{system_for(config_dir, mode, photography)};
  if (!role_lines.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < role_lines.size(); ++i) joined += (i ? "；" : "") + role_lines[i];
    lines.push_back("参考图片：" + joined + "。");
  }
  const std::string wish = trim_text(prompt);
  if (mode == "reverse") {
    lines.emplace_back("请依据参考图片生成画面描述。");
  } else {
    lines.push_back(wish.empty() ? std::string("请根据图片内容和当前功能生成合适的提示词。") : "用户要求：" + wish);
  }
  if (mode == "moss_layout") {
    lines.emplace_back("只输出一句不超过80个字的区域说明，不要换行。");
  } else if (mode == "character") {
    lines.emplace_back(kCharacterRule);
  } else if (mode == "outfit" && wish.empty()) {
    lines.emplace_back(kOutfitDefaultRule);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace quorvel::backend::prompt
