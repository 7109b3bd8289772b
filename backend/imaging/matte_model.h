// The one inference interface of the background removal: a model file that turns a float
// tensor into another. OpenCV DNN answers it here; ONNX Runtime plugs in behind it where it
// exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorvel::backend::assets {

// A dense float tensor, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// A loaded model: its first input in, its first output out. Not re-entrant: callers
// serialise `run`.
class MatteModel {
 public:
  virtual ~MatteModel() = default;
  virtual Tensor run(const Tensor& input) = 0;
};

// Loads the ONNX model at `path` to run on the processor; throws std::runtime_error when it
// cannot be read or built.
std::unique_ptr<MatteModel> load_matte_model(const std::filesystem::path& path);

}  // namespace quorvel::backend::assets
