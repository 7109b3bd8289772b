// POST /api/generate: a prompt to images with one of the four model families.
#pragma once

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::pipelines {

// Body limit of the route.
inline constexpr unsigned kGenerateBodyLimit = 32'768;

void register_generate_routes(ServiceContext& service);

}  // namespace quorvel::backend::pipelines
