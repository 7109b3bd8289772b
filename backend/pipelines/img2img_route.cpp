/*
 * Serves the image-to-image route: it parses the body, where a character-library image can stand
 * in for the person, uploads each reference to the engine, builds a Flux graph around the uploaded
 * names and submits it as a tool job. submit_img2img keeps a fixed order: it parses, drops the
 * body, draws one seed, uploads, then builds the graph. The graph needs the uploaded names, and
 * the seed goes into both the graph and the settings record. The job's extras carry URLs for the
 * uploaded sources, with null for any reference that was not sent.
 */
#include "backend/pipelines/img2img_route.h"

#include "backend/library/character_reference.h"
#include "backend/errors.h"
#include "backend/http/route_table.h"
#include "backend/jobs/output_postprocess.h"
#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/flux_graph.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/settings_records.h"
#include "backend/workflows/template_nodes.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using edit_fields::link;

// This one family is passed both to run_tool_work and to submit_tool_job, so the work and its job
// are described the same way.
constexpr SubmitFamily kImageToImage{"", "图生图任务提交失败", "工作流校验失败", true};

}  // namespace

UploadedReferences upload_images(Img2ImgRequest& request) {
  // One image at a time: each is decoded into its upload bytes and its sent bytes let go before
  // the next; every one is sound before the first goes up.
  std::vector<NormalizedImage> prepared;
  // Every image is prepared before any upload, so a failure while preparing leaves nothing
  // uploaded. Entry i of prepared matches request.images[i].
  for (ReferenceImage& reference : request.images) prepared.push_back(prepared_reference(reference));
  UploadedReferences out;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const ReferenceImage& reference = request.images[i];
    std::string name = upload_tool_image(prepared[i]);
    // Swapping with an empty string frees the buffer, which clear() need not do, so only one
    // image's bytes stay held at a time.
    std::string().swap(prepared[i].bytes);
    // Any key other than person or hair is stored as the pose. If no image has the key person,
    // out.person stays an empty string. A repeated key keeps its last upload.
    if (reference.key == "person") out.person = std::move(name);
    else if (reference.key == "hair") out.hair = std::move(name);
    else out.pose = std::move(name);
  }
  return out;
}

json build_img2img_graph(const Img2ImgRequest& r, const UploadedReferences& uploaded, std::uint64_t seed,
                         const VramProfile& profile) {
  flux::FluxGraphRequest fr;
  fr.prompt = strip_reference_protocol(r.prompt);
  fr.width = r.width;
  fr.height = r.height;
  fr.batch = r.batch;
  fr.seed = seed;
  // References are appended only when present, so an index depends on which are sent: with person
  // and pose, pose sits at index 1.
  fr.images.push_back(uploaded.person);
  if (uploaded.hair) fr.images.push_back(*uploaded.hair);
  if (uploaded.pose) fr.images.push_back(*uploaded.pose);
  json g = flux::build_graph(fr);
  // Enhancement is applied to the built graph before the prompt and save inputs below are set.
  flux::apply_enhancement(g, r.enhance);
  namespace n = nodes::flux_klein;
  // This replaces whatever build_graph put in the prompt node's input, so model_prompt is the text
  // that reaches the node.
  g[std::string(n::kPrompt.node)]["inputs"][std::string(n::kPrompt.input)] = r.model_prompt;
  json& save = g[std::string(n::kSave)]["inputs"];
  save["filename_prefix"] = kImg2ImgPrefix;
  if (r.upscale) {
    // The save node's current image link is read here as the upscaler's input before the next line
    // points the save node at the upscaler's result. Swapping the two lines would make the
    // upscaler feed itself.
    add_seedvr2_nodes(g, save["images"], r.upscale_scale, profile);
    save["images"] = link(nodes::detail_upscale::kResult);
  }
  return g;
}

ToolReply submit_img2img(json request, const ServiceContext& service, const std::filesystem::path& output) {
  return run_tool_work(kImageToImage, kDefaultSafeFallback, [&]() -> ToolReply {
    // A body that is not a JSON object is answered with 400 before any parsing.
    if (!request.is_object()) return tool_error(400, kDefaultSafeFallback);
    // The character studio names a library image instead of sending the person again.
    Img2ImgRequest parsed = parse_request(request, assets::character_reference(request, output));
    // request is captured by reference, so this frees the caller's body for the rest of the work.
    request = json();  // the images' bytes are taken: the rest of the body can go
    // The seed is drawn once and used twice: as a number in the graph and as text in the record.
    const std::uint64_t seed = random_seed();
    const UploadedReferences uploaded = upload_images(parsed);

    Img2ImgRecord record;
    record.extra_prompt = parsed.prompt;
    record.seed = std::to_string(seed);
    record.upscale = parsed.upscale;
    record.upscale_scale = parsed.upscale_scale;
    record.aspect_ratio = parsed.size.aspect_ratio;
    record.size_mode = parsed.size.size_mode;
    record.megapixels = parsed.size.megapixels;
    record.size_pixels = parsed.size.size_pixels;
    record.min_edge = parsed.size.min_edge;
    record.max_edge = parsed.size.max_edge;
    record.width = parsed.size.width;
    record.height = parsed.size.height;
    record.enhance = parsed.enhance;
    record.batch = parsed.batch;
    record.hair_role = parsed.roles.hair;
    record.pose_role = parsed.roles.pose;
    // The record stores the uploaded engine names, not the request's images.
    record.person_source = uploaded.person;
    record.hair_source = uploaded.hair;
    record.pose_source = uploaded.pose;
    record.from_character = parsed.from_character;

    jobs::JobRequest job;
    job.graph = build_img2img_graph(parsed, uploaded, seed, vram_profile());
    job.settings = img2img_settings(record);
    job.previews = true;
    job.sampling_node = std::string(nodes::flux_klein::kSampler);
    // Per-image sampling nodes are listed only for batches above one.
    if (parsed.batch > 1) job.sampling_nodes = flux::sampling_nodes(parsed.batch);
    // Yields a URL for an uploaded name and JSON null for an absent reference.
    const auto url = [](const std::optional<std::string>& name) {
      return name ? nlohmann::ordered_json(source_url(*name)) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json extra;
    extra["source_url"] = source_url(uploaded.person);
    extra["clothing_url"] = nullptr;
    extra["pose_url"] = url(uploaded.pose);
    extra["hair_url"] = url(uploaded.hair);
    return submit_tool_job(service, std::move(job), kImageToImage, extra);
  });
}

namespace {

std::optional<Response> handle_img2img(Request& request, const ServiceContext& service) {
  // The output folder is read at request time and passed on, and the character reference is looked
  // up there.
  return answer_tool(request,
                     [&](json body) { return submit_img2img(std::move(body), service, jobs::active_output_folder()); });
}

const RouteDecl kImg2ImgRoutes[] = {
    {"POST /api/img2img", Guard::Json, kImg2ImgBodyLimit, Errors::Own, handle_img2img, false, false, kImg2ImgDataUrls,
     Places::Images},
};

}  // namespace

// Adds the table above to the service's routes.
void register_img2img_routes(ServiceContext& service) { service.add_routes(kImg2ImgRoutes); }

}  // namespace quorvel::backend::pipelines
